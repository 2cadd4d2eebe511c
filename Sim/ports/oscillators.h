// Port: the oscillators outside the chip's clock model, as the board has
// them. The world sets them; the clock model and the watchdog read them.
#pragma once

#include <cstdint>

namespace sim {

struct Oscillators {
  bool hse_present = true;  // the crystal oscillates
  bool lsi_present = true;
  uint64_t hse_hz = 12'000'000;
  uint64_t lsi_hz = 32'000;
};

// The board's (world.cpp).
const Oscillators &oscillators();

}  // namespace sim
