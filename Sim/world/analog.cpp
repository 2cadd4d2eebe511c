// Placeholder until the converter model lands.
#include "analog.h"

namespace sim {

AnalogInputs &analog() {
  static AnalogInputs a;
  return a;
}

void AnalogInputs::set_code(int input, uint16_t code) {
  if (input >= 1 && input <= 5) code_[input] = code > 4095 ? 4095 : code;
}
void AnalogInputs::set_volts(int input, double volts) {
  double c = volts / 3.3 * 4095.0 + 0.5;
  if (c < 0) c = 0;
  if (c > 4095) c = 4095;
  set_code(input, static_cast<uint16_t>(c));
}
uint16_t AnalogInputs::code(int input) const { return input >= 1 && input <= 5 ? code_[input] : 0; }
void AnalogInputs::set_noise(uint32_t amplitude, uint64_t seed) {
  noise_ = amplitude;
  rng_ = seed;
}
uint16_t AnalogInputs::sample(int input) { return code(input); }

}  // namespace sim
