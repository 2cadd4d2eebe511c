/*
 * Keeps a calendar without ticking it: TR and DR hold the time as of base_, and a read adds the
 * clock cycles that have passed since. A change of clock rate, prescaler or time therefore goes
 * between freeze(), which folds the elapsed time into the registers, and resume(), which sets a
 * new base_. Register writes pass the backup domain's protection, then the two-key lock, then a
 * per-register condition. Kernel timers raise INITF and RSF a few calendar clock cycles after the
 * firmware asks, and the direct methods at the end set the calendar without keys or initialisation
 * mode.
 */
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
// WPR and SSR are not in the register table; read() and write() match them by offset before they
// look up an index.
constexpr uint32_t kWpr = offsetof(RTC_TypeDef, WPR);
constexpr uint32_t kSsr = offsetof(RTC_TypeDef, SSR);

namespace t = stm32f407::rtc;
using stm32f407::Field;
// ISR
constexpr uint32_t kAlrawf = t::isr::ALRAWF.mask();
constexpr uint32_t kAlrbwf = t::isr::ALRBWF.mask();
constexpr uint32_t kWutwf = t::isr::WUTWF.mask();
constexpr uint32_t kInits = t::isr::INITS.mask();
constexpr uint32_t kRsf = t::isr::RSF.mask(), kInit = t::isr::INIT.mask();
constexpr uint32_t kFlagsAnyKey = 0x3F00U;  // ALRAF..TAMP1F: clear on 0 without the key
// CR
constexpr uint32_t kBypshad = t::cr::BYPSHAD.mask();
constexpr uint32_t kAlrae = t::cr::ALRAE.mask();
constexpr uint32_t kAlrbe = t::cr::ALRBE.mask();
constexpr uint32_t kWute = t::cr::WUTE.mask();
constexpr uint32_t kKey1 = t::wpr::KEY1, kKey2 = t::wpr::KEY2;

// Past the end of the block the layer names: the alarms' sub-seconds and
// the twenty backup registers.
constexpr uint32_t kAlrmassrOff = 0x44U, kAlrmbssrOff = 0x48U, kBkp0Off = 0x50U;

constexpr RegisterSpec alarm_ssr(const char *name, uint32_t offset) {
  return define_register(name, offset)
      .field(t::alrmssr::SS, Access::ReadWrite)
      .field(t::alrmssr::MASKSS, Access::ReadWrite);
}

// The order of the entries matters: regs_ is indexed by the Rtc::k constants, so each entry has to
// stand at its constant's position. Being constexpr, the table can be checked by the
// static_asserts below.
constexpr RegisterFile<Rtc::kCount>::Specs declare() {
  constexpr const char *kBkpNames[Rtc::kBkpCount] = {
      "BKP0R",  "BKP1R",  "BKP2R",  "BKP3R",  "BKP4R",  "BKP5R",  "BKP6R",  "BKP7R",  "BKP8R",  "BKP9R",
      "BKP10R", "BKP11R", "BKP12R", "BKP13R", "BKP14R", "BKP15R", "BKP16R", "BKP17R", "BKP18R", "BKP19R"};
  RegisterFile<Rtc::kCount>::Specs r = {
      define_register("TR", offsetof(RTC_TypeDef, TR))
          .field(t::tr::SU, Access::ReadWrite)
          .field(t::tr::ST, Access::ReadWrite)
          .field(t::tr::MNU, Access::ReadWrite)
          .field(t::tr::MNT, Access::ReadWrite)
          .field(t::tr::HU, Access::ReadWrite)
          .field(t::tr::HT, Access::ReadWrite)
          .field(t::tr::PM, Access::ReadWrite),
      define_register("DR", offsetof(RTC_TypeDef, DR), 0x2101U)  // Monday 1 January 2000
          .field(t::dr::DU, Access::ReadWrite)
          .field(t::dr::DT, Access::ReadWrite)
          .field(t::dr::MU, Access::ReadWrite)
          .field(t::dr::MT, Access::ReadWrite)
          .field(t::dr::WDU, Access::ReadWrite)
          .field(t::dr::YU, Access::ReadWrite)
          .field(t::dr::YT, Access::ReadWrite),
      // ADD1H and SUB1H only act (not modelled).
      define_register("CR", offsetof(RTC_TypeDef, CR))
          .field(t::cr::WUCKSEL, Access::ReadWrite)
          .field(t::cr::TSEDGE, Access::ReadWrite)
          .field(t::cr::REFCKON, Access::ReadWrite)
          .field(t::cr::BYPSHAD, Access::ReadWrite)
          .field(t::cr::FMT, Access::ReadWrite)
          .field(t::cr::DCE, Access::ReadWrite)
          .field(t::cr::ALRAE, Access::ReadWrite)
          .field(t::cr::ALRBE, Access::ReadWrite)
          .field(t::cr::WUTE, Access::ReadWrite)
          .field(t::cr::TSE, Access::ReadWrite)
          .field(t::cr::ALRAIE, Access::ReadWrite)
          .field(t::cr::ALRBIE, Access::ReadWrite)
          .field(t::cr::WUTIE, Access::ReadWrite)
          .field(t::cr::TSIE, Access::ReadWrite)
          .field(t::cr::ADD1H, Access::WriteOnly)
          .field(t::cr::SUB1H, Access::WriteOnly)
          .field(t::cr::BKP, Access::ReadWrite)
          .field(t::cr::COSEL, Access::ReadWrite)
          .field(t::cr::POL, Access::ReadWrite)
          .field(t::cr::OSEL, Access::ReadWrite)
          .field(t::cr::COE, Access::ReadWrite),
      // The write-flags and INITS follow CR and the year at the read; INITF
      // rises by the model. This is the access with the key: without it
      // only ALRAF..TAMP1F clear (below).
      define_register("ISR", offsetof(RTC_TypeDef, ISR))
          .field(t::isr::ALRAWF, Access::ReadOnly)
          .field(t::isr::ALRBWF, Access::ReadOnly)
          .field(t::isr::WUTWF, Access::ReadOnly)
          .field(t::isr::SHPF, Access::ReadOnly)
          .field(t::isr::INITS, Access::ReadOnly)
          .field(t::isr::RSF, Access::WriteZeroToClear)
          .field(t::isr::INITF, Access::ReadOnly)
          .field(t::isr::INIT, Access::ReadWrite)
          .field(t::isr::ALRAF, Access::WriteZeroToClear)
          .field(t::isr::ALRBF, Access::WriteZeroToClear)
          .field(t::isr::WUTF, Access::WriteZeroToClear)
          .field(t::isr::TSF, Access::WriteZeroToClear)
          .field(t::isr::TSOVF, Access::WriteZeroToClear)
          .field(t::isr::TAMP1F, Access::WriteZeroToClear)
          .field(t::isr::TAMP2F, Access::WriteZeroToClear)
          .field(t::isr::RECALPF, Access::ReadOnly),
      define_register("PRER", offsetof(RTC_TypeDef, PRER), 0x007F00FFU)
          .field(t::prer::PREDIV_S, Access::ReadWrite)
          .field(t::prer::PREDIV_A, Access::ReadWrite),
      define_register("WUTR", offsetof(RTC_TypeDef, WUTR), 0xFFFFU).field(t::wutr::WUT, Access::ReadWrite),
      define_register("CALIBR", offsetof(RTC_TypeDef, CALIBR))
          .field(t::calibr::DC, Access::ReadWrite)
          .field(t::calibr::DCS, Access::ReadWrite),
      define_register("ALRMAR", offsetof(RTC_TypeDef, ALRMAR)).field(Field{0, 32}, Access::ReadWrite),
      define_register("ALRMBR", offsetof(RTC_TypeDef, ALRMBR)).field(Field{0, 32}, Access::ReadWrite),
      define_register("CALR", offsetof(RTC_TypeDef, CALR))
          .field(t::calr::CALM, Access::ReadWrite)
          .field(t::calr::CALW16, Access::ReadWrite)
          .field(t::calr::CALW8, Access::ReadWrite)
          .field(t::calr::CALP, Access::ReadWrite),
      define_register("TAFCR", offsetof(RTC_TypeDef, TAFCR))
          .field(Field{0, 16}, Access::ReadWrite)
          .field(Field{18, 6}, Access::ReadWrite),
      alarm_ssr("ALRMASSR", kAlrmassrOff),
      alarm_ssr("ALRMBSSR", kAlrmbssrOff),
  };
  // The backup registers follow one another a word apart, so the twentieth (b = 19) lies at 0x50 +
  // 76 = 0x9C.
  for (size_t b = 0; b < Rtc::kBkpCount; ++b) {
    r[Rtc::kBkp0 + b] =
        define_register(kBkpNames[b], kBkp0Off + 4U * static_cast<uint32_t>(b)).field(Field{0, 32}, Access::ReadWrite);
  }
  return r;
}

// Holds for 0 to 99 only: 59 becomes 0x59, but 100 would give 0xA0, which is no longer two decimal
// digits.
constexpr uint32_t bcd(uint32_t v) { return ((v / 10U) << 4) | (v % 10U); }
constexpr uint32_t unbcd(uint32_t b) { return (b >> 4) * 10U + (b & 0xFU); }

// The calendar in plain binary, so that carries are ordinary arithmetic; the registers hold the
// same values in BCD, except the weekday, which is a plain 3-bit number.
struct Fields {
  uint32_t h, m, s, wd, mo, d, y;
};

// The masks drop the bits beside each field, PM among them. The reset date 0x2101 gives weekday 1,
// month 1, day 1, year 0.
Fields unpack(uint32_t tr, uint32_t dr) {
  return {unbcd((tr >> 16) & 0x3FU), unbcd((tr >> 8) & 0x7FU), unbcd(tr & 0x7FU), (dr >> 13) & 7U,
          unbcd((dr >> 8) & 0x1FU),  unbcd(dr & 0x3FU),        unbcd((dr >> 16) & 0xFFU)};
}

// The pm argument is the PM bit already in its place in TR, not a 0 or 1.
void pack(const Fields &f, uint32_t pm, uint32_t *tr, uint32_t *dr) {
  *tr = pm | (bcd(f.h) << 16) | (bcd(f.m) << 8) | bcd(f.s);
  *dr = (bcd(f.y) << 16) | (f.wd << 13) | (bcd(f.mo) << 8) | bcd(f.d);
}

uint32_t month_days(uint32_t mo, uint32_t y) {
  static constexpr uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Year 0 counts as a leap year, which is right for 2000.
  if (mo == 2U && y % 4U == 0U) return 29;  // every fourth year of 00..99
  // Firmware can write any month value, so one outside 1 to 12 counts as 31 days instead of
  // indexing past the table.
  return mo >= 1U && mo <= 12U ? kDays[mo - 1U] : 31U;
}

// Adds whole seconds to a TR/DR pair in place. For example, 23:59:58 on 28 February of year 23
// plus 3 s totals 86401 s: one day and 1 s, so the day passes 28 and the result is 00:00:01 on 1
// March.
void advance(uint32_t *tr, uint32_t *dr, uint64_t secs) {
  Fields f = unpack(*tr, *dr);
  uint64_t total = f.h * 3600ULL + f.m * 60ULL + f.s + secs;
  uint64_t days = total / 86400ULL;
  total %= 86400ULL;
  f.h = static_cast<uint32_t>(total / 3600ULL);
  f.m = static_cast<uint32_t>(total / 60ULL % 60ULL);
  f.s = static_cast<uint32_t>(total % 60ULL);
  // One pass per day, because each month's length depends on the month and year reached so far.
  // The weekday runs from 1 to 7 and wraps from 7 to 1; the year wraps from 99 to 0.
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

// Strictly rising offsets rule out duplicates as well as entries out of order.
constexpr bool well_formed(const RegisterFile<Rtc::kCount>::Specs &specs) {
  for (size_t i = 0; i < specs.size(); ++i) {
    if (!specs[i].consistent() || (i > 0 && specs[i].offset <= specs[i - 1].offset)) return false;
  }
  return true;
}
constexpr RegisterFile<Rtc::kCount>::Specs kDeclared = declare();
static_assert(well_formed(kDeclared), "a bit declared twice or a register out of order");
// An entry left out would shift all those after it, so these two positions are compared with the
// offsets expected there.
static_assert(kDeclared[Rtc::kTafcr].offset == offsetof(RTC_TypeDef, TAFCR) &&
                  kDeclared[Rtc::kAlrmbssr].offset == kAlrmbssrOff,
              "the indices follow the declarations");
}  // namespace

const RegisterFile<Rtc::kCount>::Specs Rtc::kRegisters = kDeclared;

// Constructed at the first call, which snap_rtc below makes during static initialisation at the
// latest.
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

// Both timers are cancelled first, so that a wait begun before the reset cannot raise INITF or RSF
// in the cleared registers. The clock rate hz_ stays, since it follows the clock tree and changes
// in clock_changed().
void Rtc::backup_reset() {
  Kernel &k = kernel();
  k.cancel(initf_timer_);
  k.cancel(rsf_timer_);
  regs_.reset();
  rem_cycles_ = 0;
  base_ = k.now();
  key_stage_ = 0;
  lock_ = 0;
  initialised_ = false;
}

// The calendar, its base_ and the backup registers are left alone, so time runs on through a
// system reset. Only the key sequence, the read lock and RSF start afresh.
void Rtc::system_reset() {
  key_stage_ = 0;
  lock_ = 0;
  // The shadow registers are reset with the chip and catch up again.
  regs_.hw(kIsr) &= ~kRsf;
  schedule_rsf();
}

// --- Calendar ---------------------------------------------------------------

namespace {
// Calendar clock cycles per step of the sub-second counter and per second.
uint64_t async_of(uint32_t prer) { return t::prer::PREDIV_A.in(prer) + 1U; }
// Both prescaler fields hold the divider minus one. The reset value 0x007F00FF gives 128 and 256,
// so 32768 cycles make a second.
uint64_t sync_of(uint32_t prer) { return t::prer::PREDIV_S.in(prer) + 1U; }
}  // namespace

// Works out the time at this moment without changing any state. With dividers 128 and 256 at 32768
// Hz, 1.5 s after base_ is 49152 cycles: one second is added, 16384 cycles remain, and the
// sub-second value, which counts down, is 255 - 16384 / 128 = 127.
void Rtc::current(uint32_t *tr, uint32_t *dr, uint32_t *ssr) const {
  const uint32_t prer = regs_.read(kPrer);
  const uint64_t a = async_of(prer), s = sync_of(prer);
  *tr = regs_.read(kTr);
  *dr = regs_.read(kDr);
  uint64_t rem = rem_cycles_;
  if (counting()) {
    const Time elapsed = kernel().now() - base_;
    // The product of elapsed units and rate is formed in 128 bits, as it could overflow 64 bits
    // after a long run.
    const auto cycles = static_cast<uint64_t>(static_cast<__int128>(elapsed) * hz_ / kUnitsPerSecond);
    rem = cycles % (a * s);
    if (cycles >= a * s) advance(tr, dr, cycles / (a * s));
  }
  *ssr = static_cast<uint32_t>((s - 1U) - rem / a);
}

// Folds the whole seconds into TR and DR and keeps the rest in rem_cycles_, using the rate and
// prescaler still in force. It does not move base_, so if counting goes on, resume() must follow;
// otherwise the same time would be added again.
void Rtc::freeze() {
  if (!counting()) return;
  const uint32_t prer = regs_.read(kPrer);
  const uint64_t a = async_of(prer), s = sync_of(prer);
  const Time elapsed = kernel().now() - base_;
  const auto cycles = static_cast<uint64_t>(static_cast<__int128>(elapsed) * hz_ / kUnitsPerSecond);
  if (cycles >= a * s) advance(&regs_.hw(kTr), &regs_.hw(kDr), cycles / (a * s));
  rem_cycles_ = cycles % (a * s);
}

// Sets base_ back by the cycles already spent in the current second, so no fraction is lost: 16384
// cycles left at 32768 Hz put it half a second before now.
void Rtc::resume() {
  if (counting()) base_ = kernel().now() - cycles_to_units(rem_cycles_, hz_);
}

void Rtc::clock_changed() {
  const uint64_t hz = rcc().rtc_clock_hz();
  // Changes elsewhere in the clock tree end here, so they do not restart the waits below.
  if (hz == hz_) return;
  // The time so far has to be counted at the old rate, so freeze() comes before hz_ changes and
  // resume() after.
  freeze();
  hz_ = hz;
  resume();
  // INIT set with INITF still clear is a request in progress. Its delay was worked out from the
  // old rate, so it is scheduled again; a rate of 0 cancels it.
  if ((regs_.read(kIsr) & (kInit | kInitf)) == kInit) schedule_initf();
  schedule_rsf();
}

// Without a clock, or while held, INITF does not rise and firmware polling for it keeps waiting
// until clock_changed() or hold_sync() schedules it again.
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
  // Callers need not check the state first: when RSF is already set, or may not rise now, the
  // timer is cancelled.
  const bool wanted = (regs_.read(kIsr) & (kRsf | kInitf)) == 0U && (regs_.read(kCr) & kBypshad) == 0U;
  if (wanted && hz_ != 0 && !held_) {
    k.schedule(rsf_timer_, k.now() + cycles_to_units(kSyncCycles, hz_));
  } else {
    k.cancel(rsf_timer_);
  }
}

void Rtc::fire_initf(void *ctx) {
  auto *r = static_cast<Rtc *>(ctx);
  uint32_t &isr = r->regs_.hw(kIsr);
  // The request may have been withdrawn before the timer fired.
  if ((isr & kInit) == 0U) return;
  // Folding in the elapsed time before INITF rises leaves the current time in TR and DR, so
  // firmware that changes only one of them keeps the other up to date.
  r->freeze();
  isr = (isr | kInitf) & ~kRsf;
  kernel().cancel(r->rsf_timer_);
}

void Rtc::fire_rsf(void *ctx) {
  auto *r = static_cast<Rtc *>(ctx);
  uint32_t &isr = r->regs_.hw(kIsr);
  if ((isr & kInitf) == 0U && (r->regs_.read(kCr) & kBypshad) == 0U) isr |= kRsf;
}

// Switching the hold on cancels both waits through the two schedule functions; switching it off
// starts them anew for their full length. The calendar itself keeps counting.
void Rtc::hold_sync(bool on) {
  held_ = on;
  if ((regs_.read(kIsr) & (kInit | kInitf)) == kInit) schedule_initf();
  schedule_rsf();
}

// --- Registers --------------------------------------------------------------

uint32_t Rtc::isr_value() const {
  // The date must be the advanced one, not the stored DR: when the year has rolled over from 00 to
  // 01 since base_, INITS has to read as set.
  uint32_t tr, dr, ssr;
  current(&tr, &dr, &ssr);
  uint32_t v = regs_.read(kIsr);
  const uint32_t cr = regs_.read(kCr);
  const bool init = (v & kInitf) != 0U;
  // The write flags are worked out at each read and not stored: a register group may be written
  // while its alarm or timer is disabled, or in initialisation mode.
  if ((cr & kAlrae) == 0U || init) v |= kAlrawf;
  if ((cr & kAlrbe) == 0U || init) v |= kAlrbwf;
  if ((cr & kWute) == 0U || init) v |= kWutwf;
  if (((dr >> 16) & 0xFFU) != 0U) v |= kInits;  // a year other than the reset one
  return v;
}

uint32_t Rtc::read(uint32_t offset, unsigned size) {
  if (size != 4U) return 0;  // word accesses only
  uint32_t tr, dr, ssr;
  const bool shadowed = (regs_.read(kCr) & kBypshad) == 0U;
  if (offset == kSsr) {
    current(&tr, &dr, &ssr);
    // Reading SSR captures TR and DR, so that the three reads belong to one instant. lock_ counts
    // the captured registers still to be read: 2 for TR and DR, 1 for DR, 0 for none. A date read
    // just after midnight thus still matches a time read just before it.
    if (shadowed && lock_ == 0) {
      locked_tr_ = tr;
      locked_dr_ = dr;
      lock_ = 2;
    }
    return ssr;
  }
  const size_t i = regs_.find(offset);
  switch (i) {
    case kTr:
      if (shadowed && lock_ == 2) {
        lock_ = 1;
        return locked_tr_;
      }
      current(&tr, &dr, &ssr);
      // TR read without a preceding SSR captures the date too, so the DR read that follows fits
      // this time.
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
      // With nothing captured, DR gives the date of this moment and locks nothing.
      current(&tr, &dr, &ssr);
      return dr;
    case kIsr: return isr_value();
    default: return regs_.read(i);  // WPR, SHIFTR and the time stamps (not modelled) read 0
  }
}

void Rtc::write_isr(uint32_t v) {
  uint32_t &isr = regs_.hw(kIsr);
  if (!protect_ok()) {
    // Only zeros written to bits 8 to 13 count here: 0xFFFFFEFF clears bit 8 alone, and zeros at
    // INIT or RSF have no effect.
    isr &= ~(kFlagsAnyKey & ~v);
    return;
  }
  // Taken before the write, since isr refers to the stored word and INIT changes there; entry and
  // exit are told apart by comparing old and new.
  const bool was = (isr & kInit) != 0U;
  regs_.write(kIsr, v);
  const bool init = (v & kInit) != 0U;
  if (init && !was) {
    schedule_initf();
  } else if (!init && was) {
    // INIT may be cleared before INITF has risen. The wait is then dropped, and the calendar,
    // which never stopped, is left as it is.
    kernel().cancel(initf_timer_);
    if ((isr & kInitf) != 0U) {
      // INITF is cleared and initialised_ set before resume(), which does nothing unless
      // counting() holds. Counting goes on from the frozen fraction, or from a full second if TR,
      // DR or PRER was written.
      isr &= ~kInitf;
      initialised_ = true;
      resume();
    }
  }
  schedule_rsf();
}

void Rtc::write(uint32_t offset, uint32_t v, unsigned size) {
  // Word accesses only, and the backup domain's protection off.
  if (size != 4U || !pwr().backup_writable()) return;
  if (offset == kWpr) {
    // The two keys in order open the protected registers; anything else
    // closes them again.
    v &= 0xFFU;
    // A repeated first key keeps stage 1, so first, first, second still opens the lock, while the
    // second key on its own returns it to 0.
    key_stage_ = v == kKey1 ? 1 : (v == kKey2 && key_stage_ == 1) ? 2 : 0;
    return;
  }
  const size_t i = regs_.find(offset);
  // The backup registers and TAFCR need no key.
  if (i == kTafcr || (i >= kBkp0 && i < kCount)) {
    regs_.write(i, v);
    return;
  }
  if (i == kIsr) {
    write_isr(v);
    return;
  }
  if (!protect_ok()) return;
  const bool init = (regs_.read(kIsr) & kInitf) != 0U;
  const uint32_t cr = regs_.read(kCr);
  bool open = false;
  switch (i) {
    case kTr:
    case kDr:
    case kPrer:
    // The calendar and its prescaler accept writes only while INITF is set, that is, while
    // counting is stopped; asking through INIT is not enough.
    case kCalibr: open = init; break;
    // The wakeup and alarm registers open on the same conditions that isr_value() reports as write
    // flags.
    case kWutr: open = (cr & kWute) == 0U || init; break;
    case kAlrmar:
    case kAlrmassr: open = (cr & kAlrae) == 0U || init; break;
    case kAlrmbr:
    case kAlrmbssr: open = (cr & kAlrbe) == 0U || init; break;
    case kCr:
    case kCalr: open = true; break;
    default: return;  // SHIFTR: not modelled
  }
  if (!open) return;
  regs_.write(i, v);
  // A new time or prescaler starts at a whole second; a remainder left from the old setting would
  // shorten the first one.
  if (i == kTr || i == kDr || i == kPrer) rem_cycles_ = 0;
  if (i == kCr) {
    // With the bypass on, the shadow registers are not used, so RSF falls and schedule_rsf()
    // cancels its wait. Turning the bypass off starts a new one.
    if ((v & kBypshad) != 0U) regs_.hw(kIsr) &= ~kRsf;
    schedule_rsf();
  }
}

// --- Direct methods ---------------------------------------------------------

void Rtc::init(uint32_t async, uint32_t sync) {
  // The time up to now is counted with the old prescaler before PRER is replaced.
  freeze();
  regs_.hw(kPrer) = t::prer::PREDIV_A.of(async) | t::prer::PREDIV_S.of(sync);
  rem_cycles_ = 0;
  initialised_ = true;
  resume();
}

// freeze() comes first so that midnights already passed reach DR before TR is overwritten. The
// fraction is dropped, so the first second is a full one. Arguments are plain binary, not BCD.
void Rtc::set_time(uint8_t h, uint8_t m, uint8_t s) {
  freeze();
  regs_.hw(kTr) = (bcd(h) << 16) | (bcd(m) << 8) | bcd(s);
  rem_cycles_ = 0;
  resume();
}

void Rtc::set_date(uint8_t weekday, uint8_t month, uint8_t date, uint8_t year) {
  // Without freeze(), resume() would move base_ and lose the seconds not yet added to TR. The
  // fraction is kept, so setting the date does not disturb the seconds.
  freeze();
  regs_.hw(kDr) = (bcd(year) << 16) | ((weekday & 7U) << 13) | (bcd(month) << 8) | bcd(date);
  resume();
}

Calendar Rtc::now() const {
  uint32_t tr, dr, ssr;
  // Goes past read(), so a look at the time from outside does not touch the firmware's read lock.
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

// The length of one calendar second in simulated time, which is a real second only if the dividers
// match the clock: 32768 cycles at 32000 Hz take 1.024 s.
Time Rtc::step() const {
  const uint32_t prer = regs_.read(kPrer);
  return cycles_to_units(async_of(prer) * sync_of(prer), hz_);
}

void hold_rtc_sync(bool on) { rtc().hold_sync(on); }

}  // namespace sim
