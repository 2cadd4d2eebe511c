// What the gun lights and the fans show: which colours of each gun's light
// run, and the compare value each fan's pin outputs. A light's or a fan's pin
// (main.h) shows the timer channel its multiplexer connects it to: in
// alternate-function mode, with the function the chip gives that pin a timer
// channel on (TIM2 AF1, TIM3 to TIM5 AF2), on a clocked port. Any other
// set-up leaves the light dark and the fan stopped.
#pragma once

#include <cstdint>
#include <string>

#include "core/time.h"

namespace sim {


class Lights {
 public:
  enum Colour : uint8_t { Blue = 1, Green = 2, Red = 4 };

  Lights();
  // Power-on: both lights dark, both fans off; nothing is reported.
  void defaults();
  // The chip reset has stopped every channel: report it now.
  void after_reset();
  void channel_changed(int timer, int ch);
  // Pins of a port changed mode or alternate function.
  void pins_changed(int port, uint16_t pins);

  // Running colours of gun 1 or 2 (a Colour mask) and as the trace names them.
  uint8_t colours(int gun) const { return running_[gun - 1]; }
  static std::string colour_name(uint8_t mask);
  // Compare value fan 1 or 2 outputs, -1 while its channel does not run.
  int fan(int n) const { return fan_[n - 1]; }

 private:
  // A light colour or a fan, on its labelled pin, and the timer channel the
  // pin shows now (timer 0: none).
  struct Output {
    const char *label;
    uint8_t gun;  // 1 or 2 for a light colour, 0 for a fan
    uint8_t what;  // the Colour, or the fan's number
    uint8_t port = 0, pin = 0;
    uint8_t timer = 0, ch = 0;
  };
  static void fire(void *ctx);
  void show(int gun, Time t);
  void route(Output &o);
  void update(const Output &o);

  uint8_t running_[2] = {0, 0};
  uint8_t shown_[2] = {0, 0};
  Time dark_since_[2] = {0, 0};
  int fan_[2] = {-1, -1};
  // Last run state and compare reported per timer channel (TIM2..TIM5).
  bool ch_running_[4][4] = {};
  uint32_t ch_compare_[4][4] = {};
  Output outputs_[8];
  int timer_;
};

Lights &lights();

}  // namespace sim
