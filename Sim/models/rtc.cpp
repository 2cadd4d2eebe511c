#include "rtc.h"

#include <cstddef>

#include "core/kernel.h"
#include "core/snapshot.h"
#include "pwr.h"
#include "rcc.h"
#include "stm32f407.h"
#include "fields/rtc.h"
#include "stm32f407_regs.h"

namespace sim {

namespace {
constexpr uint32_t kTr = offsetof(RTC_TypeDef, TR);
constexpr uint32_t kDr = offsetof(RTC_TypeDef, DR);
constexpr uint32_t kCr = offsetof(RTC_TypeDef, CR);
constexpr uint32_t kIsr = offsetof(RTC_TypeDef, ISR);
constexpr uint32_t kPrer = offsetof(RTC_TypeDef, PRER);
constexpr uint32_t kWutr = offsetof(RTC_TypeDef, WUTR);
constexpr uint32_t kCalibr = offsetof(RTC_TypeDef, CALIBR);
constexpr uint32_t kAlrmar = offsetof(RTC_TypeDef, ALRMAR);
constexpr uint32_t kAlrmbr = offsetof(RTC_TypeDef, ALRMBR);
constexpr uint32_t kWpr = offsetof(RTC_TypeDef, WPR);
constexpr uint32_t kSsr = offsetof(RTC_TypeDef, SSR);
constexpr uint32_t kCalr = offsetof(RTC_TypeDef, CALR);
constexpr uint32_t kTafcr = offsetof(RTC_TypeDef, TAFCR);
// Past the end of the block the layer names: the alarms' sub-seconds and
// the twenty backup registers.
constexpr uint32_t kAlrmassr = 0x44U, kAlrmbssr = 0x48U, kBkp0 = 0x50U, kBkpCount = 20U;

namespace t = stm32f407::rtc;
// ISR
constexpr uint32_t kAlrawf = t::isr::ALRAWF.mask();
constexpr uint32_t kAlrbwf = t::isr::ALRBWF.mask();
constexpr uint32_t kWutwf = t::isr::WUTWF.mask();
constexpr uint32_t kInits = t::isr::INITS.mask();
constexpr uint32_t kRsf = t::isr::RSF.mask(), kInit = t::isr::INIT.mask();
constexpr uint32_t kFlagsAnyKey = 0x3F00U;  // ALRAF..TAMP1F: clear on 0 without the key
constexpr uint32_t kTamp2f = t::isr::TAMP2F.mask();
// CR: ADD1H and SUB1H only act (not modelled) and read 0.
constexpr uint32_t kBypshad = t::cr::BYPSHAD.mask();
constexpr uint32_t kAlrae = t::cr::ALRAE.mask();
constexpr uint32_t kAlrbe = t::cr::ALRBE.mask();
constexpr uint32_t kWute = t::cr::WUTE.mask();
constexpr uint32_t kCrWritable = 0x00FCFFFFU;
constexpr uint32_t kTrMask = 0x007F7F7FU, kDrMask = 0x00FFFF3FU, kPrerMask = 0x007F7FFFU;
constexpr uint32_t kTrReset = 0, kDrReset = 0x2101U, kPrerReset = 0x007F00FFU;
constexpr uint32_t kKey1 = t::wpr::KEY1, kKey2 = t::wpr::KEY2;

constexpr uint32_t bcd(uint32_t v) { return ((v / 10U) << 4) | (v % 10U); }
constexpr uint32_t unbcd(uint32_t b) { return (b >> 4) * 10U + (b & 0xFU); }

struct Fields {
  uint32_t h, m, s, wd, mo, d, y;
};

Fields unpack(uint32_t tr, uint32_t dr) {
  return {unbcd((tr >> 16) & 0x3FU), unbcd((tr >> 8) & 0x7FU), unbcd(tr & 0x7FU), (dr >> 13) & 7U,
          unbcd((dr >> 8) & 0x1FU),  unbcd(dr & 0x3FU),        unbcd((dr >> 16) & 0xFFU)};
}

void pack(const Fields &f, uint32_t pm, uint32_t *tr, uint32_t *dr) {
  *tr = pm | (bcd(f.h) << 16) | (bcd(f.m) << 8) | bcd(f.s);
  *dr = (bcd(f.y) << 16) | (f.wd << 13) | (bcd(f.mo) << 8) | bcd(f.d);
}

uint32_t month_days(uint32_t mo, uint32_t y) {
  static constexpr uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo == 2U && y % 4U == 0U) return 29;  // every fourth year of 00..99
  return mo >= 1U && mo <= 12U ? kDays[mo - 1U] : 31U;
}

void advance(uint32_t *tr, uint32_t *dr, uint64_t secs) {
  Fields f = unpack(*tr, *dr);
  uint64_t total = f.h * 3600ULL + f.m * 60ULL + f.s + secs;
  uint64_t days = total / 86400ULL;
  total %= 86400ULL;
  f.h = static_cast<uint32_t>(total / 3600ULL);
  f.m = static_cast<uint32_t>(total / 60ULL % 60ULL);
  f.s = static_cast<uint32_t>(total % 60ULL);
  for (; days > 0; --days) {
    f.wd = f.wd % 7U + 1U;
    if (++f.d > month_days(f.mo, f.y)) {
      f.d = 1;
      if (++f.mo > 12U) {
        f.mo = 1;
        f.y = (f.y + 1U) % 100U;
      }
    }
  }
  pack(f, *tr & (1U << 22), tr, dr);
}
}  // namespace

Rtc &rtc() {
  static Rtc r;
  return r;
}

static ResetHook rtc_power([] { rtc().power_on(); }, 5, true);
static ResetHook rtc_reset([] { rtc().system_reset(); }, 5);
static const SnapshotObject snap_rtc(rtc());

Rtc::Rtc() {
  initf_timer_ = kernel().add_timer(&Rtc::fire_initf, this);
  rsf_timer_ = kernel().add_timer(&Rtc::fire_rsf, this);
  bus_map(BHAL_RTC_BASE, 0x400U, this, kNoGate);
}

void Rtc::power_on() { backup_reset(); }

void Rtc::backup_reset() {
  Kernel &k = kernel();
  k.cancel(initf_timer_);
  k.cancel(rsf_timer_);
  tr_ = kTrReset;
  dr_ = kDrReset;
  rem_cycles_ = 0;
  base_ = k.now();
  cr_ = isr_ = calibr_ = alrmar_ = alrmbr_ = calr_ = tafcr_ = alrmassr_ = alrmbssr_ = 0;
  prer_ = kPrerReset;
  wutr_ = 0xFFFFU;
  for (uint32_t &b : bkp_) b = 0;
  key_stage_ = 0;
  lock_ = 0;
  initialised_ = false;
}

void Rtc::system_reset() {
  key_stage_ = 0;
  lock_ = 0;
  // The shadow registers are reset with the chip and catch up again.
  isr_ &= ~kRsf;
  schedule_rsf();
}

// --- Calendar ---------------------------------------------------------------

void Rtc::current(uint32_t *tr, uint32_t *dr, uint32_t *ssr) const {
  const uint64_t a = ((prer_ >> 16) & 0x7FU) + 1U, s = (prer_ & 0x7FFFU) + 1U;
  *tr = tr_;
  *dr = dr_;
  uint64_t rem = rem_cycles_;
  if (counting()) {
    const Time elapsed = kernel().now() - base_;
    const auto cycles = static_cast<uint64_t>(static_cast<__int128>(elapsed) * hz_ / kUnitsPerSecond);
    rem = cycles % (a * s);
    if (cycles >= a * s) advance(tr, dr, cycles / (a * s));
  }
  *ssr = static_cast<uint32_t>((s - 1U) - rem / a);
}

void Rtc::freeze() {
  if (!counting()) return;
  const uint64_t a = ((prer_ >> 16) & 0x7FU) + 1U, s = (prer_ & 0x7FFFU) + 1U;
  const Time elapsed = kernel().now() - base_;
  const auto cycles = static_cast<uint64_t>(static_cast<__int128>(elapsed) * hz_ / kUnitsPerSecond);
  if (cycles >= a * s) advance(&tr_, &dr_, cycles / (a * s));
  rem_cycles_ = cycles % (a * s);
}

void Rtc::resume() {
  if (counting()) base_ = kernel().now() - cycles_to_units(rem_cycles_, hz_);
}

void Rtc::clock_changed() {
  const uint64_t hz = rcc().rtc_clock_hz();
  if (hz == hz_) return;
  freeze();
  hz_ = hz;
  resume();
  if ((isr_ & (kInit | kInitf)) == kInit) schedule_initf();
  schedule_rsf();
}

void Rtc::schedule_initf() {
  Kernel &k = kernel();
  if (hz_ != 0 && !held_) {
    k.schedule(initf_timer_, k.now() + cycles_to_units(kSyncCycles, hz_));
  } else {
    k.cancel(initf_timer_);
  }
}

// RSF comes back with the next copy into the shadow registers, which
// initialisation mode and the bypass stop.
void Rtc::schedule_rsf() {
  Kernel &k = kernel();
  const bool wanted = (isr_ & (kRsf | kInitf)) == 0U && (cr_ & kBypshad) == 0U;
  if (wanted && hz_ != 0 && !held_) {
    k.schedule(rsf_timer_, k.now() + cycles_to_units(kSyncCycles, hz_));
  } else {
    k.cancel(rsf_timer_);
  }
}

void Rtc::fire_initf(void *ctx) {
  auto *r = static_cast<Rtc *>(ctx);
  if ((r->isr_ & kInit) == 0U) return;
  r->freeze();
  r->isr_ = (r->isr_ | kInitf) & ~kRsf;
  kernel().cancel(r->rsf_timer_);
}

void Rtc::fire_rsf(void *ctx) {
  auto *r = static_cast<Rtc *>(ctx);
  if ((r->isr_ & kInitf) == 0U && (r->cr_ & kBypshad) == 0U) r->isr_ |= kRsf;
}

void Rtc::hold_sync(bool on) {
  held_ = on;
  if ((isr_ & (kInit | kInitf)) == kInit) schedule_initf();
  schedule_rsf();
}

// --- Registers --------------------------------------------------------------

uint32_t Rtc::isr_value() const {
  uint32_t tr, dr, ssr;
  current(&tr, &dr, &ssr);
  const bool init = (isr_ & kInitf) != 0U;
  uint32_t v = isr_;
  if ((cr_ & kAlrae) == 0U || init) v |= kAlrawf;
  if ((cr_ & kAlrbe) == 0U || init) v |= kAlrbwf;
  if ((cr_ & kWute) == 0U || init) v |= kWutwf;
  if (((dr >> 16) & 0xFFU) != 0U) v |= kInits;  // a year other than the reset one
  return v;
}

uint32_t Rtc::read(uint32_t offset, unsigned size) {
  if (size != 4U) return 0;  // word accesses only
  uint32_t tr, dr, ssr;
  const bool shadowed = (cr_ & kBypshad) == 0U;
  switch (offset) {
    case kTr:
      if (shadowed && lock_ == 2) {
        lock_ = 1;
        return locked_tr_;
      }
      current(&tr, &dr, &ssr);
      if (shadowed) {
        locked_dr_ = dr;
        lock_ = 1;
      }
      return tr;
    case kDr:
      if (shadowed && lock_ != 0) {
        lock_ = 0;
        return locked_dr_;
      }
      current(&tr, &dr, &ssr);
      return dr;
    case kSsr:
      current(&tr, &dr, &ssr);
      if (shadowed && lock_ == 0) {
        locked_tr_ = tr;
        locked_dr_ = dr;
        lock_ = 2;
      }
      return ssr;
    case kCr: return cr_;
    case kIsr: return isr_value();
    case kPrer: return prer_;
    case kWutr: return wutr_;
    case kCalibr: return calibr_;
    case kAlrmar: return alrmar_;
    case kAlrmbr: return alrmbr_;
    case kCalr: return calr_;
    case kTafcr: return tafcr_;
    case kAlrmassr: return alrmassr_;
    case kAlrmbssr: return alrmbssr_;
    default: break;
  }
  if (offset >= kBkp0 && offset < kBkp0 + 4U * kBkpCount) return bkp_[(offset - kBkp0) / 4U];
  return 0;  // WPR, SHIFTR and the time stamps (not modelled) read 0
}

void Rtc::write_isr(uint32_t v) {
  isr_ &= ~(kFlagsAnyKey & ~v);
  if (!protect_ok()) return;
  isr_ &= ~(kTamp2f & ~v);
  if ((v & kRsf) == 0U) isr_ &= ~kRsf;
  const bool init = (v & kInit) != 0U;
  if (init && (isr_ & kInit) == 0U) {
    isr_ |= kInit;
    schedule_initf();
  } else if (!init && (isr_ & kInit) != 0U) {
    isr_ &= ~kInit;
    kernel().cancel(initf_timer_);
    if ((isr_ & kInitf) != 0U) {
      isr_ &= ~kInitf;
      initialised_ = true;
      resume();
    }
  }
  schedule_rsf();
}

void Rtc::write(uint32_t offset, uint32_t v, unsigned size) {
  // Word accesses only, and the backup domain's protection off.
  if (size != 4U || !pwr().backup_writable()) return;
  if (offset >= kBkp0 && offset < kBkp0 + 4U * kBkpCount) {
    bkp_[(offset - kBkp0) / 4U] = v;
    return;
  }
  switch (offset) {
    case kWpr:
      // The two keys in order open the protected registers; anything else
      // closes them again.
      v &= 0xFFU;
      key_stage_ = v == kKey1 ? 1 : (v == kKey2 && key_stage_ == 1) ? 2 : 0;
      return;
    case kTafcr: tafcr_ = v & 0x00FCFFFFU; return;
    case kIsr: write_isr(v); return;
    default: break;
  }
  if (!protect_ok()) return;
  const bool init = (isr_ & kInitf) != 0U;
  switch (offset) {
    case kTr:
      if (init) {
        tr_ = v & kTrMask;
        rem_cycles_ = 0;
      }
      return;
    case kDr:
      if (init) {
        dr_ = v & kDrMask;
        rem_cycles_ = 0;
      }
      return;
    case kPrer:
      if (init) {
        prer_ = v & kPrerMask;
        rem_cycles_ = 0;
      }
      return;
    case kCr:
      cr_ = v & kCrWritable;
      if ((cr_ & kBypshad) != 0U) isr_ &= ~kRsf;
      schedule_rsf();
      return;
    case kWutr:
      if ((cr_ & kWute) == 0U || init) wutr_ = v & 0xFFFFU;
      return;
    case kCalibr:
      if (init) calibr_ = v & 0x9FU;
      return;
    case kAlrmar:
      if ((cr_ & kAlrae) == 0U || init) alrmar_ = v;
      return;
    case kAlrmbr:
      if ((cr_ & kAlrbe) == 0U || init) alrmbr_ = v;
      return;
    case kAlrmassr:
      if ((cr_ & kAlrae) == 0U || init) alrmassr_ = v & 0x0F007FFFU;
      return;
    case kAlrmbssr:
      if ((cr_ & kAlrbe) == 0U || init) alrmbssr_ = v & 0x0F007FFFU;
      return;
    case kCalr: calr_ = v & 0xE1FFU; return;
    default: return;  // SHIFTR: not modelled
  }
}

// --- Direct methods ---------------------------------------------------------

void Rtc::init(uint32_t async, uint32_t sync) {
  freeze();
  prer_ = ((async & 0x7FU) << 16) | (sync & 0x7FFFU);
  rem_cycles_ = 0;
  initialised_ = true;
  resume();
}

void Rtc::set_time(uint8_t h, uint8_t m, uint8_t s) {
  freeze();
  tr_ = (bcd(h) << 16) | (bcd(m) << 8) | bcd(s);
  rem_cycles_ = 0;
  resume();
}

void Rtc::set_date(uint8_t weekday, uint8_t month, uint8_t date, uint8_t year) {
  freeze();
  dr_ = (bcd(year) << 16) | ((weekday & 7U) << 13) | (bcd(month) << 8) | bcd(date);
  resume();
}

Calendar Rtc::now() const {
  uint32_t tr, dr, ssr;
  current(&tr, &dr, &ssr);
  const Fields f = unpack(tr, dr);
  Calendar c;
  c.hours = static_cast<uint8_t>(f.h);
  c.minutes = static_cast<uint8_t>(f.m);
  c.seconds = static_cast<uint8_t>(f.s);
  c.weekday = static_cast<uint8_t>(f.wd);
  c.month = static_cast<uint8_t>(f.mo);
  c.date = static_cast<uint8_t>(f.d);
  c.year = static_cast<uint8_t>(f.y);
  return c;
}

Time Rtc::step() const {
  const uint64_t cps = (((prer_ >> 16) & 0x7FU) + 1U) * ((prer_ & 0x7FFFU) + 1U);
  return cycles_to_units(cps, hz_);
}

void hold_rtc_sync(bool on) { rtc().hold_sync(on); }

}  // namespace sim
