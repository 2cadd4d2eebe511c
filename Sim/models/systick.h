// SysTick: a 24-bit down-counter on the core clock. Its period follows HCLK
// at every change of the clock tree.
#pragma once

#include <cstdint>

#include "core/time.h"
#include "fields/systick.h"

namespace sim {

class SysTick {
 public:
  SysTick();
  void reset();
  // LOAD, and CTRL's enable and interrupt bits; the counter restarts.
  void configure(uint32_t load, bool enable, bool tickint);
  uint32_t load() const { return load_; }
  bool enabled() const { return enabled_; }
  Time period() const { return period_; }
  void clock_changed();

  // The registers (CTRL, LOAD, VAL, CALIB at 0xE000E010).
  uint32_t read_ctrl();
  void write_ctrl(uint32_t v);
  void write_load(uint32_t v) { load_ = v & stm32f407::systick::load::RELOAD.mask(); }
  uint32_t read_val() const;
  // For a core that lets time jump to the next event while it polls: after a
  // read of VAL, the next read sees at least one more count. Jumping from
  // wrap to wrap, a loop would read the same value each time and never end.
  void wake_at_next_count();
  // Any write clears the counter (and COUNTFLAG); it reloads on the next
  // clock, so a full period follows.
  void write_val();

 private:
  static void fire(void *ctx);
  Time compute_period() const;
  uint32_t load_ = 0;
  bool enabled_ = false;
  bool tickint_ = false;
  bool core_clock_ = false;  // CLKSOURCE: the core clock, else HCLK / 8
  bool countflag_ = false;
  Time period_ = 0;
  uint64_t hclk_ = 0;
  int timer_;
  int sample_;
};

SysTick &systick();

}  // namespace sim
