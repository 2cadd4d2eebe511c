#include "systick.h"

#include "board_hal_def.h"
#include "core/kernel.h"
#include "rcc.h"

namespace sim {

SysTick &systick() {
  static SysTick s;
  return s;
}

static ResetHook systick_reset([] { systick().reset(); }, 5);

SysTick::SysTick() {
  timer_ = kernel().add_timer(&SysTick::fire, this);
  rcc().on_change([] { systick().clock_changed(); });
}

void SysTick::reset() {
  kernel().cancel(timer_);
  load_ = 0;
  enabled_ = tickint_ = false;
  period_ = 0;
  hclk_ = rcc().hclk_hz();
}

Time SysTick::compute_period() const { return cycles_to_units(static_cast<uint64_t>(load_) + 1U, rcc().hclk_hz()); }

void SysTick::configure(uint32_t load, bool enable, bool tickint) {
  load_ = load & 0xFFFFFFU;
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
    const uint64_t left_cycles = static_cast<uint64_t>(
        (static_cast<__int128>(due - k.now()) * static_cast<__int128>(hclk_) + kUnitsPerSecond - 1) /
        kUnitsPerSecond);
    hclk_ = hclk;
    period_ = compute_period();
    k.schedule(timer_, k.now() + cycles_to_units(left_cycles, hclk));
  } else {
    hclk_ = hclk;
    period_ = compute_period();
  }
}

void SysTick::fire(void *ctx) {
  auto *s = static_cast<SysTick *>(ctx);
  Kernel &k = kernel();
  if (s->tickint_) k.set_pending(SysTick_IRQn);
  k.schedule(s->timer_, k.now() + s->period_);
}

}  // namespace sim
