// Port: the five temperature inputs' lines as the converter samples them:
// each input's level (a 12-bit code), optional noise from a seeded generator
// and a ripple (a repeating series of codes). The world sets them
// (Sim/world/analog.h, by label and in volts); the converter samples them
// inline, on its hot path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "board_pins.h"

namespace sim {

class AnalogInputs;

class AnalogLines {
 public:
  // The code a conversion of that input yields now (with noise, if any).
  uint16_t sample(int input) {
    if (input < 1 || input > 5) return 0;
    if (noise_ == 0 && !cycling_) return code_[input];
    Run r(*this);
    return r.sample(input);
  }
  // Conversions one after another, as many sample() calls: the generator's
  // state stays in a local (a register) while they run, and goes back at the
  // end. Nothing else may sample or change the inputs meanwhile.
  class Run {
   public:
    explicit Run(AnalogLines &a)
        : a_(a), rng_(a.rng_), noise_(a.noise_), span_(2ULL * a.noise_ + 1ULL), cycling_(a.cycling_) {}
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;
    ~Run() { a_.rng_ = rng_; }
    // input 1..5.
    [[gnu::always_inline]] uint16_t sample(int input) {
      uint16_t base = a_.code_[input];
      if (cycling_ && a_.cycle_len_[input] != 0) {
        base = a_.cycle_[input][a_.cycle_at_[input]];
        a_.cycle_at_[input] = (a_.cycle_at_[input] + 1) % a_.cycle_len_[input];
      }
      if (noise_ == 0) return base;
      return noisy(base);
    }
    // input 1..5, with noise_only().
    [[gnu::always_inline]] uint16_t sample_noisy(int input) { return noisy(a_.code_[input]); }
    // sample_noisy() of the inputs [first, last) in turn, stored as
    // half-words one after another from `at`; the last code.
    [[gnu::always_inline]] uint16_t noisy_halfwords(const int *first, const int *last, unsigned char *__restrict at) {
      uint16_t code = 0;
      // Two or three a call: unrolled, the set-up costs more than the loop.
#pragma GCC unroll 1
      for (; first != last; ++first, at += sizeof code) {
        code = sample_noisy(*first);
        std::memcpy(at, &code, sizeof code);
      }
      return code;
    }

   private:
    [[gnu::always_inline]] uint16_t noisy(uint16_t base) {
      // splitmix64: the state only steps by a constant, so one sample's
      // mixing does not hold up the next one's.
      rng_ += 0x9E3779B97F4A7C15ULL;
      uint64_t z = rng_;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      z ^= z >> 31;
      // Top 32 bits scaled to the span: no division per sample.
      const int64_t delta = static_cast<int64_t>(((z >> 32) * span_) >> 32) - static_cast<int64_t>(noise_);
      int64_t v = static_cast<int64_t>(base) + delta;
      // One test while in range, the rule.
      if (static_cast<uint64_t>(v) > 4095U) v = v < 0 ? 0 : 4095;
      return static_cast<uint16_t>(v);
    }
    AnalogLines &a_;
    uint64_t rng_;
    const uint64_t noise_;
    const uint64_t span_;
    const bool cycling_;
  };
  // Noise on and no ripple: each conversion is the level and a draw.
  bool noise_only() const { return noise_ != 0 && !cycling_; }
  // No noise and no ripple: every conversion of an input takes its level.
  bool steady() const { return noise_ == 0 && !cycling_; }
  // Steps at every change of a level, a ripple or the noise: a converter may
  // keep the codes it took for as long as it reads the same.
  uint32_t version() const { return version_; }
  // Every input's pin is on one port (board_pins.h): input n is temp<n>.
  static constexpr uint32_t kPort = BOARD_PORT_INDEX(temp1);
  static constexpr uint8_t kPins[5] = {BOARD_PIN_NUMBER(temp1), BOARD_PIN_NUMBER(temp2), BOARD_PIN_NUMBER(temp3),
                                       BOARD_PIN_NUMBER(temp4), BOARD_PIN_NUMBER(temp5)};
  static_assert(BOARD_SAME_PORT(temp1, temp2) && BOARD_SAME_PORT(temp1, temp3) && BOARD_SAME_PORT(temp1, temp4) &&
                    BOARD_SAME_PORT(temp1, temp5),
                "the inputs share a port");
  // Input number wired to a pin (port 0 = A), 0 for none.
  static int input_at(uint32_t port, uint32_t pin) {
    if (port != kPort) return 0;
    for (size_t i = 0; i < sizeof kPins; ++i) {
      if (kPins[i] == pin) return static_cast<int>(i) + 1;
    }
    return 0;
  }
  static uint32_t pin_of(int input) { return kPins[input - 1]; }
 private:
  friend class AnalogInputs;  // the world's side, which sets the lines
  static constexpr size_t kMaxCycle = 64;
  uint16_t code_[6] = {};
  uint16_t cycle_[6][kMaxCycle] = {};
  size_t cycle_len_[6] = {};
  size_t cycle_at_[6] = {};
  bool cycling_ = false;
  uint32_t noise_ = 0;
  uint64_t rng_ = 0;
  uint32_t version_ = 0;
};

// Defined by the world (analog.cpp), which saves it with the board.
extern AnalogLines g_analog_lines;
inline AnalogLines &analog_lines() { return g_analog_lines; }

}  // namespace sim
