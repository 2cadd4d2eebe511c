// What the gun lights and the fans show: which colour channels of each gun's
// light run, and the compare value each fan channel outputs. Drawn from the
// timer channels (gun 1: TIM3 channels 1, 2, 3 = blue, green, red; gun 2:
// TIM4 channels 2, 3, 4; fan 1 and fan 2: TIM2 channels 2 and 3).
#pragma once

#include <cstdint>
#include <string>

#include "core/time.h"

namespace sim {

class Timer;

class Lights {
 public:
  enum Colour : uint8_t { Blue = 1, Green = 2, Red = 4 };

  Lights();
  // Power-on: both lights dark, both fans off; nothing is reported.
  void defaults();
  // The chip reset has stopped every channel: report it now.
  void after_reset();
  void channel_changed(const Timer &t, int ch);

  // Running colours of gun 1 or 2 (a Colour mask) and as the trace names them.
  uint8_t colours(int gun) const { return running_[gun - 1]; }
  static std::string colour_name(uint8_t mask);
  // Compare value fan 1 or 2 outputs, -1 while its channel does not run.
  int fan(int n) const { return fan_[n - 1]; }

 private:
  static void fire(void *ctx);
  void show(int gun, Time t);

  uint8_t running_[2] = {0, 0};
  uint8_t shown_[2] = {0, 0};
  Time dark_since_[2] = {0, 0};
  int fan_[2] = {-1, -1};
  // Last run state and compare reported per timer channel (TIM2..TIM5).
  bool ch_running_[4][4] = {};
  uint32_t ch_compare_[4][4] = {};
  int timer_;
};

Lights &lights();

}  // namespace sim
