// The board's wiring: which pin carries which label, taken from the
// board's pin description (board_pins.h), and which pins the board's buses
// are wired to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sim {

enum class PinRole { Contactor, PlainOutput, FieldInput, Analog, Fan, Light };

struct PinLabel {
  const char *label;
  uint8_t port;  // 0 = A ... 7 = H
  uint8_t pin;
  PinRole role;
  uint8_t healthy;  // field inputs: the level they rest at
};

const PinLabel *pin_labels(size_t *count);
const PinLabel *find_label(std::string_view label);
// The label of a plain output or field input on that pin, or nullptr.
const PinLabel *label_at(uint8_t port, uint8_t pin);
// Board signals that reach the world through a pin muxed to a peripheral.
enum class Signal : uint8_t { Can1Rx, Can1Tx, Can2Rx, Can2Tx, MonitorRx };
// True while the board's pin for `s` is in alternate-function mode with that
// peripheral's function, on a clocked port: otherwise the transceiver or the
// monitor's line is not connected to the peripheral.
bool signal_routed(Signal s);
// The board's pin of `s`; false if the chip cannot put `s` on that pin.
bool signal_pin(Signal s, uint8_t *port, uint8_t *pin);

}  // namespace sim
