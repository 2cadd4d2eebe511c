#include "tim.h"

#include "board_hal_def.h"
#include "board_hal_rcc.h"
#include "board_hal_tim.h"
#include "core/kernel.h"
#include "rcc.h"

namespace sim {

Timer::ChannelHook Timer::hook_ = nullptr;

namespace {
Timer *all_timers() {
  // TIM2 and TIM5 have 32-bit counters, TIM3 and TIM4 16-bit ones.
  static Timer timers[4] = {{2, TIM2_IRQn, true}, {3, TIM3_IRQn, false}, {4, TIM4_IRQn, false}, {5, TIM5_IRQn, true}};
  static const bool listening = [] {
    rcc().on_change([] {
      Timer *ts = all_timers();
      for (int i = 0; i < 4; ++i) ts[i].clock_changed();
    });
    return true;
  }();
  (void)listening;
  return timers;
}

const BHAL_ClockGate kGate[4] = {BHAL_CLK_TIM2, BHAL_CLK_TIM3, BHAL_CLK_TIM4, BHAL_CLK_TIM5};

ResetHook tim_reset(
    [] {
      Timer *ts = all_timers();
      for (int i = 0; i < 4; ++i) ts[i].reset();
    },
    6);
}  // namespace

Timer *timer(int number) { return number >= 2 && number <= 5 ? &all_timers()[number - 2] : nullptr; }

Timer *timer_at(const void *instance) {
  switch (reinterpret_cast<uintptr_t>(instance)) {
    case BHAL_TIM2_BASE:
      return timer(2);
    case BHAL_TIM3_BASE:
      return timer(3);
    case BHAL_TIM4_BASE:
      return timer(4);
    case BHAL_TIM5_BASE:
      return timer(5);
    default:
      return nullptr;
  }
}

Timer::Timer(int number, int irqn, bool wide) : number_(number), irqn_(irqn), wide_(wide) {
  timer_ = kernel().add_timer(&Timer::fire, this, number == 2);
}

void Timer::reset() {
  // Channels that drove their pin stop doing so; the world hears of it.
  bool was_running[4];
  for (int ch = 0; ch < 4; ++ch) was_running[ch] = running(ch);
  kernel().cancel(timer_);
  psc_ = psc_active_ = 0;
  arr_ = arr_preload_ = wide_ ? 0xFFFFFFFFU : 0xFFFFU;
  arpe_ = false;
  cen_ = false;
  dier_ = sr_ = ccer_ = 0;
  for (int ch = 0; ch < 4; ++ch) {
    mode_[ch] = 0;
    pol_low_[ch] = false;
    ocpe_[ch] = false;
    ccr_[ch] = shadow_[ch] = 0;
  }
  transfer_pending_ = false;
  anchor_t_ = kernel().now();
  anchor_pos_ = frozen_pos_ = period_start_pos_ = 0;
  updates_ = 0;
  total_updates_ = 0;
  hz_ = rcc().tim_apb1_hz();
  upc_ = units_per_cycle(hz_);
  for (int ch = 0; ch < 4; ++ch) {
    if (was_running[ch]) tell(ch);
  }
}

bool Timer::clocked() const { return rcc().gated_on(kGate[number_ - 2]); }

Time Timer::period() const { return units_for(period_cycles()); }

uint64_t Timer::cycles_in(Time d) const {
  if (d <= 0 || hz_ == 0) return 0;
  if (upc_ != 0) return static_cast<uint64_t>(d / upc_);
  return static_cast<uint64_t>((static_cast<__int128>(d) * hz_) / kUnitsPerSecond);
}

Time Timer::units_for(uint64_t cycles) const {
  if (hz_ == 0) return kNever;
  if (upc_ != 0) return static_cast<Time>(cycles) * upc_;
  // Rounded up: the cycle has been counted by the instant returned.
  const __int128 num = static_cast<__int128>(cycles) * kUnitsPerSecond;
  return static_cast<Time>((num + static_cast<__int128>(hz_) - 1) / static_cast<__int128>(hz_));
}

uint64_t Timer::total_pos() const { return anchor_pos_ + cycles_in(kernel().now() - anchor_t_); }

uint64_t Timer::pos_now() const {
  if (!cen_) return frozen_pos_;
  return total_pos() % period_cycles();
}

uint32_t Timer::cnt() const { return static_cast<uint32_t>(pos_now() / (static_cast<uint64_t>(psc_active_) + 1U)); }

Time Timer::next_update() const {
  if (!cen_ || hz_ == 0) return kNever;
  const uint64_t p = period_cycles();
  const uint64_t n = total_pos() / p + 1U;
  return anchor_t_ + units_for(n * p - anchor_pos_);
}

void Timer::anchor(uint64_t pos) {
  anchor_t_ = kernel().now();
  anchor_pos_ = pos;
  updates_ = 0;
}

uint32_t Timer::match_mask(uint64_t from_pos) const {
  // CCxIF rises when CNT reaches CCRx; a value above ARR is never reached.
  uint32_t m = 0;
  const uint64_t step = static_cast<uint64_t>(psc_active_) + 1U;
  for (int ch = 0; ch < 4; ++ch) {
    const uint32_t c = shadow_[ch];
    if (c <= arr_ && static_cast<uint64_t>(c) * step >= from_pos) m |= kCcif(ch);
  }
  return m;
}

// Flags of updates that passed while no event was scheduled (nothing waited
// for them, so only the flags are owed).
void Timer::catch_up() {
  if (!cen_ || kernel().due(timer_) != kNever) return;
  const uint64_t n = total_pos() / period_cycles();
  if (n <= updates_) return;
  const uint64_t missed = n - updates_;
  sr_ |= kUif | match_mask(missed > 1 ? 0 : period_start_pos_);
  period_start_pos_ = 0;
  updates_ = n;
  total_updates_ += missed;
}

bool Timer::wants_event() const { return dier_ != 0 || transfer_pending_; }

void Timer::reschedule() {
  Kernel &k = kernel();
  if (!cen_ || !wants_event() || hz_ == 0) {
    catch_up();
    k.cancel(timer_);
    return;
  }
  catch_up();
  const Time at = anchor_t_ + units_for((updates_ + 1U) * period_cycles() - anchor_pos_);
  if (k.due(timer_) != at) k.schedule(timer_, at);
}

void Timer::fire(void *ctx) { static_cast<Timer *>(ctx)->on_update(); }

void Timer::on_update() {
  ++updates_;
  ++total_updates_;
  sr_ |= kUif | match_mask(period_start_pos_);
  period_start_pos_ = 0;
  if (transfer_pending_) transfer();
  if ((sr_ & dier_) != 0) kernel().set_pending(irqn_);
  if (wants_event()) {
    kernel().schedule(timer_, anchor_t_ + units_for((updates_ + 1U) * period_cycles() - anchor_pos_));
  }
}

// The update event: preloaded values reach the counter and the channels.
void Timer::transfer() {
  transfer_pending_ = false;
  if (psc_active_ != psc_ || arr_ != arr_preload_) {
    psc_active_ = psc_;
    arr_ = arr_preload_;
    if (cen_) anchor(0);
  }
  for (int ch = 0; ch < 4; ++ch) {
    if (shadow_[ch] != ccr_[ch]) {
      shadow_[ch] = ccr_[ch];
      tell(ch);
    }
  }
}

void Timer::write_psc(uint32_t psc) {
  if (!clocked()) return;
  psc_ = psc & 0xFFFFU;
  if (psc_ != psc_active_) {
    transfer_pending_ = true;
    reschedule();
  }
}

void Timer::write_arr(uint32_t arr) {
  if (!clocked()) return;
  const uint32_t v = wide_ ? arr : (arr & 0xFFFFU);
  arr_preload_ = v;
  if (v == arr_) return;
  if (arpe_) {
    transfer_pending_ = true;
    reschedule();
    return;
  }
  // Without preload the new limit applies at once. A limit below the count
  // reached would make the chip count on to its maximum; set-up writes it
  // while the counter stands.
  catch_up();
  const uint64_t pos = pos_now();
  arr_ = v;
  const uint64_t p = period_cycles();
  if (cen_) {
    anchor(pos % p);
    reschedule();
  } else {
    frozen_pos_ = pos % p;
  }
}

void Timer::generate_update() {
  if (!clocked()) return;
  catch_up();
  psc_active_ = psc_;
  if (cen_) {
    anchor(0);
  } else {
    frozen_pos_ = 0;
  }
  period_start_pos_ = 0;
  transfer();
  sr_ |= kUif;
  if ((sr_ & dier_) != 0) kernel().set_pending(irqn_);
  reschedule();
}

void Timer::set_counter_enabled(bool on) {
  if (!clocked() || on == cen_) return;
  if (on) {
    cen_ = true;
    anchor(frozen_pos_);
    period_start_pos_ = frozen_pos_;
  } else {
    catch_up();
    frozen_pos_ = pos_now();
    cen_ = false;
  }
  reschedule();
  for (int ch = 0; ch < 4; ++ch) {
    if (channel_enabled(ch)) tell(ch);
  }
}

void Timer::set_dier(uint32_t dier) {
  if (!clocked()) return;
  catch_up();
  dier_ = dier & 0x1FU;
  if ((sr_ & dier_) != 0) kernel().set_pending(irqn_);
  reschedule();
}

uint32_t Timer::sr() {
  catch_up();
  return sr_;
}

void Timer::clear_flags(uint32_t mask) {
  catch_up();
  sr_ &= ~mask;
}

void Timer::set_oc_mode(int ch, uint32_t mode, bool polarity_low) {
  if (!clocked()) return;
  mode_[ch] = mode & 7U;
  pol_low_[ch] = polarity_low;
}

void Timer::set_oc_preload(int ch, bool on) {
  if (!clocked()) return;
  ocpe_[ch] = on;
}

void Timer::set_channel_enabled(int ch, bool on) {
  if (!clocked() || on == channel_enabled(ch)) return;
  if (on) {
    ccer_ |= 1U << ch;
  } else {
    ccer_ &= ~(1U << ch);
  }
  if (cen_) tell(ch);
}

void Timer::write_ccr(int ch, uint32_t v) {
  if (!clocked()) return;
  const uint32_t value = wide_ ? v : (v & 0xFFFFU);
  ccr_[ch] = value;
  if (shadow_[ch] == value) return;
  if (!ocpe_[ch]) {
    shadow_[ch] = value;
    tell(ch);
    return;
  }
  if (!transfer_pending_) {
    transfer_pending_ = true;
    reschedule();
  }
}

bool Timer::output(int ch) const {
  if (!channel_enabled(ch)) return false;
  const uint32_t c = cnt();
  bool ref;
  switch (mode_[ch]) {
    case TIM_OCMODE_PWM1:
      ref = c < shadow_[ch];
      break;
    case TIM_OCMODE_PWM2:
      ref = c >= shadow_[ch];
      break;
    case 5:  // forced active
      ref = true;
      break;
    default:  // frozen or forced inactive: the reference stays low
      ref = false;
      break;
  }
  return ref != pol_low_[ch];
}

void Timer::clock_changed() {
  const uint64_t hz = rcc().tim_apb1_hz();
  if (hz == hz_) return;
  if (cen_) {
    // The cycles counted so far stand; the rest run at the new rate.
    catch_up();
    const uint64_t pos = pos_now();
    hz_ = hz;
    upc_ = units_per_cycle(hz_);
    anchor(pos);
    reschedule();
  } else {
    hz_ = hz;
    upc_ = units_per_cycle(hz_);
  }
}

}  // namespace sim
