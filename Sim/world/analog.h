// The five temperature inputs temp1..temp5 (PC0..PC4), as 12-bit codes.
#pragma once

#include <cstdint>

namespace sim {

class AnalogInputs {
 public:
  // input 1..5; code 0..4095.
  void set_code(int input, uint16_t code);
  // Volts 0..3.3, converted to the nearest code (4095 at most).
  void set_volts(int input, double volts);
  uint16_t code(int input) const;
  // Optional noise of +-amplitude codes from a seeded generator; 0 turns it off.
  void set_noise(uint32_t amplitude, uint64_t seed);
  // The code a conversion of that input yields now (with noise, if any).
  uint16_t sample(int input);

 private:
  uint16_t code_[6] = {};
  uint32_t noise_ = 0;
  uint64_t rng_ = 0;
};

AnalogInputs &analog();

}  // namespace sim
