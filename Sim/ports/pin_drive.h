// Port: what drives the chip's pins from outside, and the names the board
// gives its outputs. The world answers; GPIO reads the levels into IDR and
// reports output changes by label.
#pragma once

#include <cstdint>

namespace sim {

struct PinDrive {
  // Level driven onto each pin from outside, per port (A..H) and pin;
  // `driven` marks the pins something drives at all.
  uint16_t level[8] = {};
  uint16_t driven[8] = {};
};

// The board's (world.cpp).
const PinDrive &pin_drive();
// The label of a contactor or plain output on that pin (port 0 = A), or
// nullptr: the outputs whose changes are reported (wiring.cpp).
const char *output_label(uint8_t port, uint8_t pin);

}  // namespace sim
