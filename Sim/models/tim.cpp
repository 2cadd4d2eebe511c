/*
 * Models four general-purpose timers without stepping them. The position, in timer clock cycles,
 * follows from an anchor instant and the position held there; the count is that position divided
 * by the prescaler. A kernel event is scheduled at the update only while an enabled interrupt or a
 * waiting preload needs it. Otherwise passed updates are counted, and their flags raised, when
 * something next looks. Code that changes the time base must therefore catch up first, then
 * anchor, then reschedule. Register accesses arrive at read() and write(), which take the frequent
 * ones directly and pass the rest to the full decoders.
 */
#include "tim.h"

#include <cstddef>

#include "core/kernel.h"
#include "core/snapshot.h"
#include "rcc.h"
#include "stm32f407.h"
#include "fields/tim.h"
#include "stm32f407_regs.h"

namespace sim {

// One hook shared by all the timers, null at the start.
Timer::ChannelHook Timer::hook_ = nullptr;

namespace {
namespace f = stm32f407::tim;
using stm32f407::mask_of;
// DIER's interrupt enables: the update, the channels' and the trigger's.
constexpr uint32_t kDierIrqs =
    mask_of(f::dier::UIE, f::dier::CCIE(0), f::dier::CCIE(1), f::dier::CCIE(2), f::dier::CCIE(3), f::dier::TIE);
// An update cannot raise the trigger flag, so TIE alone is no reason to schedule an event.
constexpr uint32_t kDierUpdateAndChannels = kDierIrqs & ~f::dier::TIE.mask();

Timer *all_timers() {
  // TIM2 and TIM5 have 32-bit counters, TIM3 and TIM4 16-bit ones.
  static Timer timers[4] = {{2, TIM2_IRQn, true}, {3, TIM3_IRQn, false}, {4, TIM4_IRQn, false}, {5, TIM5_IRQn, true}};
  // Registers one listener, on the first call. The callback comes back into all_timers(), so it
  // must not run before this initialisation has finished.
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

const uint32_t kGate[4] = {BHAL_GATE_TIM2, BHAL_GATE_TIM3, BHAL_GATE_TIM4, BHAL_GATE_TIM5};
const uint32_t kBase[4] = {BHAL_TIM2_BASE, BHAL_TIM3_BASE, BHAL_TIM4_BASE, BHAL_TIM5_BASE};

// On the bus before the firmware's first access.
struct Early {
  Early() { (void)all_timers(); }
} early SIM_EARLY(4);

const bool timers_saved = [] {
  Timer *ts = all_timers();
  for (int i = 0; i < 4; ++i) snapshot_object(ts[i]);
  return true;
}();

ResetHook tim_reset(
    [] {
      Timer *ts = all_timers();
      for (int i = 0; i < 4; ++i) ts[i].reset();
    },
    6);
}  // namespace

// Numbers 2 to 5 map to indexes 0 to 3; any other number gives null.
Timer *timer(int number) { return number >= 2 && number <= 5 ? &all_timers()[number - 2] : nullptr; }

Timer *timer_at(const void *instance) {
  // The pointer is compared as an address and not dereferenced.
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

Timer::Timer(int number, int irqn, bool wide)
    : number_(number), irqn_(irqn), wide_(wide), ccr_bits_(wide ? 0xFFFFFFFFU : 0xFFFFU), gate_(kGate[number - 2]) {
  timer_ = kernel().add_timer(&Timer::fire, this, number == 2);
  arr_ = arr_preload_ = wide_ ? 0xFFFFFFFFU : 0xFFFFU;
  bus_map(static_cast<uint32_t>(kBase[number - 2]), 0x400U, this, gate_);
}

void Timer::reset() {
  // Channels that drove their pin stop doing so; the world hears of it.
  bool was_running[4];
  // Noted before anything is cleared. The channels are told at the very end, when the whole state
  // has been reset.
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
    capture_[ch] = false;
    ccr_[ch] = shadow_[ch] = 0;
  }
  // Depends on the compare shadows, the limit and the active prescaler, so it has to follow their
  // reset. With all shadows at 0, all four channels match.
  full_match_ = match_mask(0);
  transfer_pending_ = false;
  urs_ = dir_ = false;
  cr1_ = cr2_ = smcr_ = dier_reg_ = ccer_reg_ = dcr_ = or_ = 0;
  ccmr_[0] = ccmr_[1] = 0;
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

// Reads the timer's gate bit in the RCC enable word. The set-up methods test it first, so their
// writes have no effect while the clock is off.
bool Timer::clocked() const { return ((*rcc_enable_word(BHAL_GATE_OFFSET(gate_)) >> BHAL_GATE_BIT(gate_)) & 1U) != 0U; }

Time Timer::period() const { return units_for(period_cycles()); }

// Counts completed cycles, rounding down. When a cycle is a whole number of units, one 64-bit
// division does; otherwise the product needs 128 bits.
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

// Runs on past the end of the period, so dividing it by the period gives the updates since the
// anchor. Anchored at 300, 900 cycles later with a period of 1000, it is 1200: one update passed,
// position 200.
uint64_t Timer::total_pos() const { return anchor_pos_ + cycles_in(kernel().now() - anchor_t_); }

uint64_t Timer::pos_now() const {
  if (!cen_) return frozen_pos_;
  return total_pos() % period_cycles();
}

uint32_t Timer::cnt() const {
  // Position 250 with an active prescaler of 99 is count 2; counting down with ARR 9, it reads 7.
  const uint32_t up = static_cast<uint32_t>(pos_now() / (static_cast<uint64_t>(psc_active_) + 1U));
  return dir_ ? arr_ - up : up;
}

Time Timer::next_update() const {
  if (!cen_ || hz_ == 0) return kNever;
  const uint64_t p = period_cycles();
  // The first update strictly after now. At a total of 1200 with a period of 1000 that is the
  // second one, 2000 - 300 = 1700 cycles after an anchor at 300.
  const uint64_t n = total_pos() / p + 1U;
  return anchor_t_ + units_for(n * p - anchor_pos_);
}

// Starts the update count again from zero. Updates not yet counted by then would lose their flags,
// hence the catch-up before a running timer is anchored.
void Timer::anchor(uint64_t pos) {
  anchor_t_ = kernel().now();
  anchor_pos_ = pos;
  updates_ = 0;
}

// Leaves out compare values the count had already gone past when it started at from_pos. With no
// prescaling and a start at 500, CCR 300 gives no flag and CCR 700 does.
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
inline bool Timer::unwatched() const { return cen_ && kernel().due(timer_) == kNever; }

void Timer::catch_up() {
  if (unwatched()) count_missed();
}

void Timer::count_missed() {
  const uint64_t n = total_pos() / period_cycles();
  if (n <= updates_) return;
  const uint64_t missed = n - updates_;
  // Only the first period can have begun part way through. If it is the only one missed, its later
  // matches alone count; with two or more, a whole period has passed as well and every reachable
  // compare value has matched.
  sr_ |= kUif | (missed > 1 || period_start_pos_ == 0 ? full_match_ : match_mask(period_start_pos_));
  period_start_pos_ = 0;
  // Brings the count up to date, so a second call at the same instant finds nothing owed.
  updates_ = n;
  total_updates_ += missed;
}

bool Timer::wants_event() const { return (dier_ & kDierUpdateAndChannels) != 0 || transfer_pending_; }

void Timer::reschedule() {
  Kernel &k = kernel();
  // Nothing needs the update or it will not come. The event is dropped, and from then on
  // catch_up() accounts for the updates.
  if (!cen_ || !wants_event() || hz_ == 0) {
    catch_up();
    k.cancel(timer_);
    return;
  }
  // updates_ has to be current here, or the next line would work out an update that has already
  // passed.
  catch_up();
  const Time at = anchor_t_ + units_for((updates_ + 1U) * period_cycles() - anchor_pos_);
  update_at_ = at;
  // An event already standing at the right instant is left alone.
  if (k.due(timer_) != at) k.schedule(timer_, at);
}

void Timer::fire(void *ctx) { static_cast<Timer *>(ctx)->on_update(); }

void Timer::on_update() {
  ++updates_;
  ++total_updates_;
  // A period that began part way raises only the matches after its start. The next one starts at
  // 0, so the precomputed mask serves again.
  sr_ |= kUif | (period_start_pos_ == 0 ? full_match_ : match_mask(period_start_pos_));
  period_start_pos_ = 0;
  // Comes before the interrupt is pended and the next update worked out, because a new prescaler
  // or limit changes the period and clears updates_.
  if (transfer_pending_) transfer();
  if ((sr_ & dier_) != 0) kernel().set_pending(irqn_);
  if (!wants_event()) return;
  // A whole period on from this update while the clock's cycle is a whole
  // number of units and the count has not started again from here (the
  // transfer of a new period anchors it anew).
  Time at;
  if (upc_ != 0 && updates_ != 0) {
    at = update_at_ + static_cast<Time>(period_cycles()) * upc_;
  } else {
    // Worked out from the anchor rather than from the last update, so that the rounding of
    // fractional cycles does not add up from period to period.
    at = anchor_t_ + units_for((updates_ + 1U) * period_cycles() - anchor_pos_);
  }
  update_at_ = at;
  kernel().schedule(timer_, at);
}

// The update event: preloaded values reach the counter and the channels.
void Timer::transfer() {
  transfer_pending_ = false;
  // Only a new prescaler or limit restarts the time base. It may restart at 0 because the transfer
  // takes place at an update.
  if (psc_active_ != psc_ || arr_ != arr_preload_) {
    psc_active_ = psc_;
    arr_ = arr_preload_;
    if (cen_) anchor(0);
  }
  for (int ch = 0; ch < 4; ++ch) {
    // Channels whose value stays the same are not told.
    if (shadow_[ch] != ccr_[ch]) {
      shadow_[ch] = ccr_[ch];
      tell(ch);
    }
  }
  full_match_ = match_mask(0);
}

void Timer::write_psc(uint32_t psc) {
  if (!clocked()) return;
  psc_ = psc & f::psc::PSC.mask();
  // The new prescaler waits for the update, so an event is needed even with no interrupt enabled.
  // A value equal to the active one asks for no transfer.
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
  // Taken while the old limit still applies. Position 700 under a new period of 500 cycles becomes
  // 200.
  const uint64_t pos = pos_now();
  arr_ = v;
  full_match_ = match_mask(0);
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
  // The prescaler is loaded ahead of transfer(), which picks up the preloaded limit and compare
  // values.
  psc_active_ = psc_;
  if (cen_) {
    anchor(0);
  } else {
    frozen_pos_ = 0;
  }
  period_start_pos_ = 0;
  transfer();
  // With URS set, an update made by software raises no flag.
  if (!urs_) sr_ |= kUif;
  if ((sr_ & dier_) != 0) kernel().set_pending(irqn_);
  reschedule();
}

void Timer::write_cnt(uint32_t v) {
  if (!clocked()) return;
  uint32_t c = wide_ ? v : (v & 0xFFFFU);
  // A count above the limit ends up as position 0 in either direction.
  if (c > arr_) c = dir_ ? arr_ : 0;
  if (dir_) c = arr_ - c;  // the position counts towards the update either way
  catch_up();
  const uint64_t pos = static_cast<uint64_t>(c) * (static_cast<uint64_t>(psc_active_) + 1U);
  if (cen_) {
    anchor(pos);
    // Compare values below the count written were skipped, not reached, so the next update must
    // not raise their flags.
    period_start_pos_ = pos;
    reschedule();
  } else {
    frozen_pos_ = pos;
  }
}

void Timer::raise_flags(uint32_t mask) {
  if (!clocked()) return;
  catch_up();
  sr_ |= mask;
  // Pends the interrupt at once if an enabled flag stands, with no update needed.
  if ((sr_ & dier_) != 0) kernel().set_pending(irqn_);
}

void Timer::set_counter_enabled(bool on) {
  if (!clocked() || on == cen_) return;
  if (on) {
    cen_ = true;
    // Goes on from where the counter stopped. Matches before that point are not raised a second
    // time.
    anchor(frozen_pos_);
    period_start_pos_ = frozen_pos_;
  } else {
    catch_up();
    // Read while cen_ is still set; once it is clear, pos_now() returns the old frozen position.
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
  dier_ = dier & kDierIrqs;
  // A flag raised earlier takes effect as soon as its interrupt is enabled.
  if ((sr_ & dier_) != 0) kernel().set_pending(irqn_);
  reschedule();
}

uint32_t Timer::sr() {
  catch_up();
  return sr_;
}

__attribute__((noinline)) void Timer::clear_flags(uint32_t mask) {
  // Passed updates raise their flags first, so that they are cleared too. Otherwise they would
  // turn up again at the next read.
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
  // A stopped counter tells nothing here; set_counter_enabled() tells the enabled channels when it
  // starts.
  if (cen_) tell(ch);
}

void Timer::write_ccr(int ch, uint32_t v) {
  if (clocked()) store_ccr(ch, v);
}

void Timer::ccr_changed(int ch) {
  const uint32_t value = ccr_[ch];
  // Without preload the value applies at once, and the match mask has to follow the shadow.
  if (!ocpe_[ch]) {
    shadow_[ch] = value;
    full_match_ = match_mask(0);
    tell(ch);
    return;
  }
  // Several writes within one period share a single transfer, which takes the last value written,
  // so only the first one reschedules.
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
    case kOcPwm1:
      // A compare value of 3 with ARR 9 is active for counts 0 to 2, three tenths of the period.
      // PWM mode 2 is the exact reverse.
      ref = c < shadow_[ch];
      break;
    case kOcPwm2:
      ref = c >= shadow_[ch];
      break;
    case kOcForcedActive:
      ref = true;
      break;
    default:  // frozen or forced inactive: the reference stays low
      ref = false;
      break;
  }
  // Low polarity inverts the reference. A disabled channel has already returned low, whatever its
  // polarity.
  return ref != pol_low_[ch];
}

void Timer::clock_changed() {
  const uint64_t hz = rcc().tim_apb1_hz();
  if (hz == hz_) return;
  if (cen_) {
    // The cycles counted so far stand; the rest run at the new rate.
    catch_up();
    // Read before hz_ changes, since the cycles since the anchor ran at the old rate.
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

// --- Registers -------------------------------------------------------------------

namespace {
constexpr uint32_t off(size_t o) { return static_cast<uint32_t>(o); }
constexpr uint32_t kCr1 = off(offsetof(TIM_TypeDef, CR1)), kCr2 = off(offsetof(TIM_TypeDef, CR2)),
                   kSmcr = off(offsetof(TIM_TypeDef, SMCR)), kDier = off(offsetof(TIM_TypeDef, DIER)),
                   kSr = off(offsetof(TIM_TypeDef, SR)), kEgr = off(offsetof(TIM_TypeDef, EGR)),
                   kCcmr1 = off(offsetof(TIM_TypeDef, CCMR1)), kCcmr2 = off(offsetof(TIM_TypeDef, CCMR2)),
                   kCcer = off(offsetof(TIM_TypeDef, CCER)), kCnt = off(offsetof(TIM_TypeDef, CNT)),
                   kPsc = off(offsetof(TIM_TypeDef, PSC)), kArr = off(offsetof(TIM_TypeDef, ARR)),
                   kCcr1 = off(offsetof(TIM_TypeDef, CCR)), kCcr4 = kCcr1 + 12U,
                   kDcr = off(offsetof(TIM_TypeDef, DCR)), kDmar = off(offsetof(TIM_TypeDef, DMAR)),
                   kOr = off(offsetof(TIM_TypeDef, OR));

constexpr uint32_t kCen = f::cr1::CEN.mask(), kUrs = f::cr1::URS.mask(), kDir = f::cr1::DIR.mask(), kArpe = f::cr1::ARPE.mask();
constexpr uint32_t kCr1Bits =
    mask_of(f::cr1::CEN, f::cr1::UDIS, f::cr1::URS, f::cr1::OPM, f::cr1::DIR, f::cr1::CMS, f::cr1::ARPE, f::cr1::CKD);
constexpr uint32_t kCr2Bits = mask_of(f::cr2::CCDS, f::cr2::MMS, f::cr2::TI1S);
constexpr uint32_t kSmcrBits =
    mask_of(f::smcr::SMS, f::smcr::TS, f::smcr::MSM, f::smcr::ETF, f::smcr::ETPS, f::smcr::ECE, f::smcr::ETP);
constexpr uint32_t kDierBits = kDierIrqs | mask_of(f::dier::UDE, f::dier::CCDE(0), f::dier::CCDE(1), f::dier::CCDE(2),
                                                   f::dier::CCDE(3), f::dier::TDE);
// SR's flags are rc_w0.
constexpr uint32_t kSrFlags = mask_of(f::sr::UIF, f::sr::CCIF(0), f::sr::CCIF(1), f::sr::CCIF(2), f::sr::CCIF(3), f::sr::TIF,
                                      f::sr::CCOF(0), f::sr::CCOF(1), f::sr::CCOF(2), f::sr::CCOF(3));
constexpr uint32_t kEgrUg = f::egr::UG.mask();
constexpr uint32_t kEgrFlags = mask_of(f::egr::CCG(0), f::egr::CCG(1), f::egr::CCG(2), f::egr::CCG(3), f::egr::TG);
constexpr uint32_t kCcerBits = mask_of(f::ccer::CCE(0), f::ccer::CCP(0), f::ccer::CCNP(0), f::ccer::CCE(1), f::ccer::CCP(1),
                                       f::ccer::CCNP(1), f::ccer::CCE(2), f::ccer::CCP(2), f::ccer::CCNP(2), f::ccer::CCE(3),
                                       f::ccer::CCP(3), f::ccer::CCNP(3));
constexpr uint32_t kCcerEnables = f::ccer::kAllEnables;
constexpr uint32_t kDcrBits = mask_of(f::dcr::DBA, f::dcr::DBL);
}  // namespace

__attribute__((noinline)) uint32_t Timer::reg(uint32_t offset) {
  switch (offset) {
    case kCr1:
      // CEN is kept apart from the stored register, as are the interrupt and channel enables
      // below, and is merged in at the read.
      return cr1_ | (cen_ ? kCen : 0U);
    case kCr2:
      return cr2_;
    case kSmcr:
      return smcr_;
    case kDier:
      return (dier_reg_ & ~kDierIrqs) | dier_;
    case kSr:
      return sr();
    case kCcmr1:
      return ccmr_[0];
    case kCcmr2:
      return ccmr_[1];
    case kCcer: {
      uint32_t v = ccer_reg_ & ~kCcerEnables;
      for (int ch = 0; ch < 4; ++ch) v |= channel_enabled(ch) ? f::ccer::CCE(static_cast<unsigned>(ch)).mask() : 0U;
      return v;
    }
    case kCnt:
      return cnt();
    case kPsc:
      return psc_;
    case kArr:
      // ARR and PSC read as last written, even while the value is still waiting for the update.
      return arr_preload_;
    case kDcr:
      return dcr_;
    case kDmar: {
      // DBA counts words: 13 is offset 0x34, CCR1. DMAR pointing at itself reads 0, or this call
      // would never end.
      const uint32_t target = f::dcr::DBA.in(dcr_) * 4U;
      return target == kDmar ? 0U : reg(target);
    }
    case kOr:
      return or_;
    default:
      if (offset >= kCcr1 && offset <= kCcr4) return ccr_[(offset - kCcr1) / 4U];
      return 0;  // EGR is write-only; RCR and BDTR are reserved here
  }
}

uint32_t Timer::read(uint32_t offset, unsigned size) {
  // The update handler's reads, first: SR while an event stands for every
  // update (nothing to catch up), and DIER.
  if (((offset ^ kSr) | (size ^ 4U)) == 0U) {
    // While updates go unwatched, the read takes the long way through sr(), which catches up
    // first.
    if (!unwatched()) return sr_;
  } else if (((offset ^ kDier) | (size ^ 4U)) == 0U) {
    return (dier_reg_ & ~kDierIrqs) | dier_;
  }
  return read_rest(offset, size);
}

uint32_t Timer::read_rest(uint32_t offset, unsigned size) {
  const uint32_t w = reg(offset & ~3U);
  if (size >= 4) return w;
  const unsigned shift = 8U * (offset & 3U);
  // The mask shift is 8 or 16 here, since whole words have returned above. A half-word at offset 2
  // takes the upper 16 bits.
  return (w >> shift) & ((1U << (8U * size)) - 1U);
}

void Timer::write_cr1(uint32_t v) {
  v &= kCr1Bits;
  cr1_ = v & ~kCen;
  urs_ = (v & kUrs) != 0;
  if (dir_ != ((v & kDir) != 0)) {
    // The count stands where it is and runs the other way from there.
    const uint32_t c = cnt();
    // The count was read before the flip and is written back after it. With ARR 99 and a count of
    // 30, the position goes from 30 to 69 while CNT still reads 30.
    dir_ = !dir_;
    write_cnt(c);
  }
  set_arpe((v & kArpe) != 0);
  // Last, so that a counter started by this write already has its direction and preload setting.
  set_counter_enabled((v & kCen) != 0);
}

void Timer::apply_channel(int ch) {
  // Each CCMR register serves two channels, one byte each: channel index 3 is the upper byte of
  // ccmr_[1].
  const uint32_t byte = (ccmr_[ch >> 1] >> f::ccmr::byte_shift(static_cast<unsigned>(ch))) & 0xFFU;
  const bool output = f::ccmr::CCS.in(byte) == 0U;  // 00 is output compare
  set_oc_mode(ch, output ? f::ccmr::OCM.in(byte) : 0U, f::ccer::CCP(static_cast<unsigned>(ch)).set_in(ccer_reg_));
  set_oc_preload(ch, f::ccmr::OCPE.set_in(byte));
  // The rest matters only when the channel changes between capture and compare, which can start or
  // stop it driving its pin.
  if (capture_[ch] == !output) return;
  const bool was = running(ch);
  capture_[ch] = !output;
  if (running(ch) != was) tell(ch);
}

void Timer::write_ccer(uint32_t v) {
  // Stored first because apply_channel() takes the polarity from it. Polarity then comes before
  // the enable, so a channel is told with its new polarity in place.
  ccer_reg_ = v & kCcerBits;
  for (int ch = 0; ch < 4; ++ch) {
    apply_channel(ch);
    set_channel_enabled(ch, f::ccer::CCE(static_cast<unsigned>(ch)).set_in(v));
  }
}

void Timer::write(uint32_t offset, uint32_t value, unsigned size) {
  // What the handlers write at every period, whole words: a compare value
  // (one test: CCR1..CCR4 are the four word offsets from CCR1 made of bits
  // 2 and 3 alone) and the flags taken.
  const uint32_t c = offset - kCcr1;
  static_assert(kCcr4 - kCcr1 == 0xCU, "CCR1..CCR4, consecutive words");
  // CCR3 gives c = 8, which the mask removes. An offset below CCR1 wraps to a large number and
  // fails the test.
  if (((c | (size ^ 4U)) & ~0xCU) == 0U) {
    store_ccr(static_cast<int>(c / 4U), value);
    return;
  }
  if (((offset ^ kSr) | (size ^ 4U)) == 0U) {
    if (unwatched()) {
      clear_flags(~value & kSrFlags);
    } else {
      // Zeros clear and ones keep: 0xFFFFFFFE takes away UIF alone. With an event standing for
      // each update there is nothing to catch up.
      sr_ &= value | ~kSrFlags;
    }
    return;
  }
  write_register(offset, value, size);
}

__attribute__((noinline)) void Timer::write_register(uint32_t offset, uint32_t value, unsigned size) {
  const uint32_t r = offset & ~3U;
  if (size < 4) {
    // A half-word or byte: the rest of the register as it reads, except
    // where writing it means something (SR's zeros clear, EGR's ones act).
    const unsigned shift = 8U * (offset & 3U);
    // The bits the access covers: a byte at offset 1 gives 0xFF00. SR is filled with ones outside
    // them, so its other flags survive.
    const uint32_t lanes = ((1U << (8U * size)) - 1U) << shift;
    value = (value << shift) & lanes;
    if (r == kSr) {
      value |= ~lanes;
    } else if (r != kEgr) {
      value |= reg(r) & ~lanes;
    }
  }
  switch (r) {
    case kCr1:
      write_cr1(value);
      break;
    case kCr2:
      cr2_ = value & kCr2Bits;
      break;
    case kSmcr:
      smcr_ = value & kSmcrBits;
      break;
    case kDier:
      dier_reg_ = value & kDierBits;
      // Only the interrupt enables act in the model; the DMA enables are held in dier_reg_ for
      // reading back.
      set_dier(value & kDierIrqs);
      break;
    case kSr:
      clear_flags(~value & kSrFlags);
      break;
    case kEgr:
      if ((value & kEgrUg) != 0) generate_update();
      // EGR's bits stand at the same positions as the SR flags they raise, so the mask passes
      // straight through.
      if ((value & kEgrFlags) != 0) raise_flags(value & kEgrFlags);
      break;
    case kCcmr1:
    case kCcmr2: {
      const int i = r == kCcmr1 ? 0 : 1;
      ccmr_[i] = value & 0xFFFFU;
      // One register holds both channels' settings, so both are applied again.
      apply_channel(2 * i);
      apply_channel(2 * i + 1);
      break;
    }
    case kCcer:
      write_ccer(value);
      break;
    case kCnt:
      write_cnt(value);
      break;
    case kPsc:
      write_psc(value);
      break;
    case kArr:
      write_arr(value);
      break;
    case kDcr:
      dcr_ = value & kDcrBits;
      break;
    case kDmar: {
      const uint32_t target = f::dcr::DBA.in(dcr_) * 4U;
      // DMAR as its own target is ignored, which keeps this from calling itself without end. The
      // value already fills a whole word by now, hence size 4.
      if (target != kDmar) write_register(target, value, 4);
      break;
    }
    case kOr:
      // TIM2's ITR1 remap and TIM5's TI4 remap; reserved on TIM3 and TIM4.
      or_ = value & (number_ == 2 ? f::tim2_or::ITR1_RMP.mask() : number_ == 5 ? f::tim5_or::TI4_RMP.mask() : 0U);
      break;
    default:
      // Reached by narrow writes and through DMAR; write() has already taken whole words sent to
      // CCR1 to CCR4.
      if (r >= kCcr1 && r <= kCcr4) store_ccr(static_cast<int>((r - kCcr1) / 4U), value);
      break;
  }
}

}  // namespace sim
