// The five temperature inputs temp1..temp5 (board_pins.h), as 12-bit codes. They
// keep their levels across chip resets; power-on puts every input at 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ports/analog_lines.h"

namespace sim {

class AnalogInputs {
 public:
  void defaults();
  // input 1..5; code 0..4095 (larger codes clip).
  void set_code(int input, uint16_t code);
  // Volts 0..3.3, converted to the nearest code (4095 at most).
  void set_volts(int input, double volts);
  // Optional noise of +-amplitude codes from a seeded generator; 0 turns it off.
  void set_noise(uint32_t amplitude, uint64_t seed);
  // A repeating series of codes: each conversion of the input takes the
  // next one (a ripple on the input; count 0 goes back to the steady code).
  void set_cycle(int input, const uint16_t *codes, size_t count);
  // The code a conversion of that input yields now (with noise, if any).
  uint16_t sample(int input) { return analog_lines().sample(input); }
  // Input number of a label (`temp1`..`temp5`), 0 for none.
  static int input_of(std::string_view label);
  static uint16_t code_of_volts(double volts);

 private:
  void report(int input);
};

// The lines themselves are the converter's port (ports/analog_lines.h).
extern AnalogInputs g_analog;
inline AnalogInputs &analog() { return g_analog; }

}  // namespace sim
