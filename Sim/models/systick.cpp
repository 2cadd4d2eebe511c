/*
 * Models the down-counter as a deadline rather than by counting: a kernel timer stands at the next
 * wrap, and the value read is the time left until then in counter cycles. Each wrap raises
 * COUNTFLAG, pends the exception if that is enabled and schedules the next wrap one period on.
 * Starting the counter or writing VAL sets a new deadline. A change of HCLK moves it so that the
 * cycles left stay the same.
 */
#include "systick.h"

#include "stm32f407.h"
#include "core/kernel.h"
#include "core/snapshot.h"
#include "rcc.h"

namespace sim {

SysTick &systick() {
  static SysTick s;
  return s;
}

static ResetHook systick_reset([] { systick().reset(); }, 5);
static const SnapshotObject snap_systick(systick());

SysTick::SysTick() {
  timer_ = kernel().add_timer(&SysTick::fire, this);
  // The handler is empty: the event exists to give simulated time a point to stop at.
  sample_ = kernel().add_timer([](void *) {}, nullptr);
  // Looks the object up when the clock changes, not now, since systick() is still constructing it.
  rcc().on_change([] { systick().clock_changed(); });
}

void SysTick::reset() {
  kernel().cancel(timer_);
  kernel().cancel(sample_);
  load_ = 0;
  enabled_ = tickint_ = false;
  core_clock_ = false;
  countflag_ = false;
  period_ = 0;
  hclk_ = rcc().hclk_hz();
}

// The counter's clock: the core clock, or the external reference of HCLK / 8.
static uint64_t counter_hz(bool core_clock) { return core_clock ? rcc().hclk_hz() : rcc().hclk_hz() / 8U; }

Time SysTick::compute_period() const {
  // The counter passes through LOAD + 1 values: 167999 at 168 MHz is 1 ms.
  return cycles_to_units(static_cast<uint64_t>(load_) + 1U, counter_hz(core_clock_));
}

void SysTick::configure(uint32_t load, bool enable, bool tickint) {
  core_clock_ = true;
  load_ = load & stm32f407::systick::load::RELOAD.mask();
  enabled_ = enable;
  tickint_ = tickint;
  hclk_ = rcc().hclk_hz();
  period_ = compute_period();
  Kernel &k = kernel();
  if (enabled_ && period_ > 0 && period_ != kNever) {
    k.schedule(timer_, k.now() + period_);
  } else {
    k.cancel(timer_);
  }
}

void SysTick::clock_changed() {
  const uint64_t hclk = rcc().hclk_hz();
  if (hclk == hclk_) return;
  Kernel &k = kernel();
  const Time due = k.due(timer_);
  if (enabled_ && due != kNever && hclk_ != 0 && hclk != 0) {
    // The cycles still to count run at the new rate.
    const uint64_t old_hz = core_clock_ ? hclk_ : hclk_ / 8U;
    // Rounded up, so a cycle under way counts as left; 128 bits hold the product. With 0.5 ms left
    // at 16 MHz, 8000 cycles remain, about 47.6 us at 168 MHz.
    const uint64_t left_cycles = static_cast<uint64_t>(
        (static_cast<__int128>(due - k.now()) * static_cast<__int128>(old_hz) + kUnitsPerSecond - 1) /
        kUnitsPerSecond);
    hclk_ = hclk;
    period_ = compute_period();
    k.schedule(timer_, k.now() + cycles_to_units(left_cycles, counter_hz(core_clock_)));
  } else {
    hclk_ = hclk;
    period_ = compute_period();
  }
}

uint32_t SysTick::read_ctrl() {
  namespace ctrl = stm32f407::systick::ctrl;
  const uint32_t v = (enabled_ ? ctrl::ENABLE.mask() : 0U) | (tickint_ ? ctrl::TICKINT.mask() : 0U) |
                     (core_clock_ ? ctrl::CLKSOURCE.mask() : 0U) | (countflag_ ? ctrl::COUNTFLAG.mask() : 0U);
  countflag_ = false;  // read to clear
  return v;
}

void SysTick::write_ctrl(uint32_t v) {
  namespace ctrl = stm32f407::systick::ctrl;
  const bool enable = ctrl::ENABLE.set_in(v);
  const bool was = enabled_;
  tickint_ = ctrl::TICKINT.set_in(v);
  core_clock_ = ctrl::CLKSOURCE.set_in(v);
  enabled_ = enable;
  hclk_ = rcc().hclk_hz();
  period_ = compute_period();
  Kernel &k = kernel();
  // A counter already running keeps its deadline, so changing TICKINT alone does not restart it.
  if (!enable) {
    k.cancel(timer_);
  } else if (!was && period_ > 0 && period_ != kNever) {
    k.schedule(timer_, k.now() + period_);
  }
}

void SysTick::wake_at_next_count() {
  Kernel &k = kernel();
  if (!enabled_ || k.due(timer_) == kNever) return;
  const Time next_count = k.now() + cycles_to_units(1U, counter_hz(core_clock_));
  // A sample still ahead and no later than the next count is kept.
  if (k.due(sample_) <= k.now() || k.due(sample_) > next_count) k.schedule(sample_, next_count);
}

uint32_t SysTick::read_val() const {
  Kernel &k = kernel();
  const Time due = k.due(timer_);
  if (!enabled_ || due == kNever) return 0;
  const uint64_t hz = counter_hz(core_clock_);
  const uint64_t left = static_cast<uint64_t>(
      (static_cast<__int128>(due - k.now()) * static_cast<__int128>(hz) + kUnitsPerSecond - 1) / kUnitsPerSecond);
  const uint64_t reload = static_cast<uint64_t>(load_) + 1U;
  // A full period left reads as 0: with LOAD 9, ten cycles left give 0 and nine give 9.
  return static_cast<uint32_t>(left % reload);
}

void SysTick::write_val() {
  countflag_ = false;
  Kernel &k = kernel();
  if (enabled_ && period_ > 0 && period_ != kNever) k.schedule(timer_, k.now() + period_);
}

void SysTick::fire(void *ctx) {
  auto *s = static_cast<SysTick *>(ctx);
  Kernel &k = kernel();
  // Raised with or without TICKINT, for firmware that polls.
  s->countflag_ = true;
  if (s->tickint_) k.set_pending(SysTick_IRQn);
  k.schedule(s->timer_, k.now() + s->period_);
}

}  // namespace sim
