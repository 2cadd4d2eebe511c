/*
 * Keeps the clock tree as an array of register words and works out the rates from them on request.
 * A register write goes through write() and write_word() to a handler that masks it and starts or
 * stops oscillators; a kernel timer per oscillator later calls ready(), which sets the ready bit,
 * raises the interrupt flag and retries a waiting PLL start or clock switch. The direct methods
 * mostly build a register value and use the same handlers. Listeners, the RTC and the bus are told
 * after the words have changed, since rates are read back from those words.
 */
#include "rcc.h"

#include <cstddef>

#include "core/kernel.h"
#include "core/snapshot.h"
#include "ports/oscillators.h"
#include "flash.h"
#include "pwr.h"
#include "rtc.h"
#include "fields/rcc.h"
#include "stm32f407.h"
#include "stm32f407_regs.h"

namespace sim {

namespace {
using Regs = bhal::RCC_TypeDef;
constexpr uint32_t kCr = offsetof(Regs, CR);
constexpr uint32_t kPllcfgr = offsetof(Regs, PLLCFGR);
constexpr uint32_t kCfgr = offsetof(Regs, CFGR);
constexpr uint32_t kCir = offsetof(Regs, CIR);
constexpr uint32_t kBdcrOff = offsetof(Regs, BDCR);
constexpr uint32_t kCsr = offsetof(Regs, CSR);

namespace r = stm32f407::rcc;
// CR
constexpr uint32_t kHsion = r::cr::HSION.mask();
constexpr uint32_t kHsirdy = r::cr::HSIRDY.mask();
constexpr uint32_t kHsitrim = r::cr::HSITRIM.mask();
constexpr uint32_t kHsical = r::cr::HSICAL.mask();
constexpr uint32_t kHseon = r::cr::HSEON.mask();
constexpr uint32_t kHserdy = r::cr::HSERDY.mask();
constexpr uint32_t kHsebyp = r::cr::HSEBYP.mask();
constexpr uint32_t kCsson = r::cr::CSSON.mask();
constexpr uint32_t kPllon = r::cr::PLLON.mask();
constexpr uint32_t kPllrdy = r::cr::PLLRDY.mask();
constexpr uint32_t kPlli2son = r::cr::PLLI2SON.mask();
constexpr uint32_t kPlli2srdy = r::cr::PLLI2SRDY.mask();
constexpr uint32_t kCrReset = kHsion | kHsirdy | r::cr::HSITRIM.of(16U);  // trimming at mid-range
// PLLCFGR: M, N, P, SRC, Q; the reserved bits keep their reset value.
constexpr uint32_t kPllcfgrReset = 0x24003010U;
constexpr uint32_t kPllcfgrFields = r::pllcfgr::ALL;
constexpr uint32_t kPllsrcHse = r::pllcfgr::PLLSRC.mask();
// CFGR: SWS is the switch's status; bits 8 and 9 are reserved.
constexpr uint32_t kSw = r::cfgr::SW.mask();
constexpr uint32_t kSws = r::cfgr::SWS.mask();
constexpr uint32_t kCfgrWritable = 0xFFFFFCF3U;
// CIR: ready flags 0..5 and CSSF 7 (read-only), enables 8..13, clears 16..21 and 23.
constexpr uint32_t kCirFlags = 0xBFU;
constexpr uint32_t kCirEnables = 0x3F00U;
// BDCR: LSEON, LSERDY (read-only), LSEBYP, RTCSEL, RTCEN, BDRST.
constexpr uint32_t kLseon = r::bdcr::LSEON.mask();
constexpr uint32_t kLsebyp = r::bdcr::LSEBYP.mask();
constexpr uint32_t kRtcsel = r::bdcr::RTCSEL.mask();
constexpr uint32_t kRtcen = r::bdcr::RTCEN.mask();
constexpr uint32_t kBdrst = r::bdcr::BDRST.mask();
// CSR: LSION, LSIRDY (read-only), RMVF (clears the flags, reads 0), the reset flags.
constexpr uint32_t kLsion = r::csr::LSION.mask();
constexpr uint32_t kLsirdy = r::csr::LSIRDY.mask();
constexpr uint32_t kRmvf = r::csr::RMVF.mask();
constexpr uint32_t kBorrstf = r::csr::BORRSTF.mask();
constexpr uint32_t kPinrstf = r::csr::PINRSTF.mask();
constexpr uint32_t kPorrstf = r::csr::PORRSTF.mask();
constexpr uint32_t kSftrstf = r::csr::SFTRSTF.mask();
constexpr uint32_t kIwdgrstf = r::csr::IWDGRSTF.mask();
constexpr uint32_t kResetFlags = 0xFEU << 24;

// Which bits exist in each enable, low-power enable and reset register
// (STM32F407): the others read 0. The low-power enables reset to all ones.
struct Word {
  uint32_t offset, mask, reset;
};
constexpr Word kPlainWords[] = {
    {offsetof(Regs, AHB1RSTR), 0x226011FFU, 0},
    {offsetof(Regs, AHB2RSTR), 0x000000F1U, 0},
    {offsetof(Regs, AHB3RSTR), 0x00000001U, 0},
    {offsetof(Regs, APB1RSTR), 0x36FEC9FFU, 0},
    {offsetof(Regs, APB2RSTR), 0x00075933U, 0},
    {offsetof(Regs, AHB1ENR), 0x7E7411FFU, 0x00100000U},  // CCM data RAM clocked from reset
    {offsetof(Regs, AHB2ENR), 0x000000F1U, 0},
    {offsetof(Regs, AHB3ENR), 0x00000001U, 0},
    {offsetof(Regs, APB1ENR), 0x36FEC9FFU, 0},
    {offsetof(Regs, APB2ENR), 0x00075F33U, 0},
    {offsetof(Regs, AHB1LPENR), 0x7E6791FFU, 0x7E6791FFU},
    {offsetof(Regs, AHB2LPENR), 0x000000F1U, 0x000000F1U},
    {offsetof(Regs, AHB3LPENR), 0x00000001U, 0x00000001U},
    {offsetof(Regs, APB1LPENR), 0x36FEC9FFU, 0x36FEC9FFU},
    {offsetof(Regs, APB2LPENR), 0x00075F33U, 0x00075F33U},
    {offsetof(Regs, SSCGR), 0xCFFFFFFFU, 0},
    {offsetof(Regs, PLLI2SCFGR), 0x70007FC0U, 0x20003000U},
};

const Word *plain_word(uint32_t offset) {
  for (const Word &w : kPlainWords) {
    if (w.offset == offset) return &w;
  }
  return nullptr;
}

constexpr uint32_t kReadyBit[] = {kHserdy, kLsirdy, kPllrdy, kHsirdy};  // by Osc
// In the same order as the ready bits. Each flag has its enable 8 bits up and its clear 16 bits
// up: the PLL's are bits 4, 12 and 20.
constexpr uint32_t kCirFlagBit[] = {1U << 3, 1U << 0, 1U << 4, 1U << 2};
}  // namespace

static ResetHook rcc_reset([] { rcc().reset(); }, 0);
static ResetHook rcc_power([] { rcc().power_on(); }, 0, true);

Rcc g_rcc SIM_EARLY(2);  // after the kernel, before every gated block maps itself
static const SnapshotObject snap_rcc(g_rcc);

void Rcc::post_restore() { bus_gates_changed(); }

Rcc::Rcc() {
  for (int o = 0; o < kOscs; ++o) {
    // fire() gets only a pointer, so each timer is handed its own ctx_ entry to tell it which
    // oscillator it serves. The kernel keeps these addresses, so the object must stay where it is.
    ctx_[o] = {this, static_cast<Osc>(o)};
    timer_[o] = kernel().add_timer(&Rcc::fire, &ctx_[o]);
  }
  kernel().add_observer(&reset_flags_);
  bus_map(BHAL_RCC_BASE, 0x400U, this, kNoGate);
  reset();
}

void Rcc::reset() {
  Kernel &k = kernel();
  // A start under way must not set a ready bit after the words are cleared.
  for (int t : timer_) k.cancel(t);
  // The backup domain and the reset flags are carried across; power_on() clears both.
  const uint32_t bdcr = regs_[kBdcr / 4U];
  const uint32_t flags = regs_[kCsr / 4U] & kResetFlags;
  for (uint32_t &w : regs_) w = 0;
  regs_[kCr / 4U] = kCrReset;
  regs_[kPllcfgr / 4U] = kPllcfgrReset;
  for (const Word &w : kPlainWords) regs_[w.offset / 4U] = w.reset;
  regs_[kBdcr / 4U] = bdcr;
  regs_[kCsr / 4U] = flags;
  lsi_forced_ = false;
  // A call held to fail does not outlive the reset that abandoned it.
  for (bool &h : held_) h = false;
  switch_held_ = false;
  decode_dividers();
  changed();
  rtc().clock_changed();
  bus_gates_changed();
}

void Rcc::power_on() {
  regs_[kBdcr / 4U] = 0;
  regs_[kCsr / 4U] &= ~kResetFlags;
}

void Rcc::ResetFlags::on_reset(Time, ResetCause cause) {
  uint32_t &csr = g_rcc.regs_[kCsr / 4U];
  // Every internal reset also drives the reset pin low.
  switch (cause) {
    // Power-on replaces the old flags, the other causes add to them: a software reset followed by
    // a watchdog reset leaves SFTRSTF, IWDGRSTF and PINRSTF set until RMVF clears them.
    case ResetCause::PowerOn: csr = (csr & ~kResetFlags) | kPorrstf | kBorrstf | kPinrstf; break;
    case ResetCause::Software: csr |= kSftrstf | kPinrstf; break;
    case ResetCause::Watchdog: csr |= kIwdgrstf | kPinrstf; break;
    case ResetCause::External: csr |= kPinrstf; break;
  }
}

// --- Oscillators ------------------------------------------------------------

void Rcc::fire(void *ctx) {
  auto *c = static_cast<TimerCtx *>(ctx);
  c->rcc->ready(c->which);
}

bool Rcc::lsi_wanted() const { return (regs_[kCsr / 4U] & kLsion) != 0U || lsi_forced_; }

bool Rcc::pll_input_ready() const {
  return (regs_[kPllcfgr / 4U] & kPllsrcHse) != 0U ? hse_ready() : hsi_ready();
}

bool Rcc::osc_may_start(Osc which) const {
  if (held_[which]) return false;
  switch (which) {
    case kHse: return oscillators().hse_present;
    case kLsi: return oscillators().lsi_present;
    case kPll: return pll_input_ready();
    case kHsi: return true;
    case kOscs: break;
  }
  return false;
}

void Rcc::start(Osc which) {
  static constexpr Time kStartup[] = {kHseStartup, kLsiStartup, kPllLock, kHsiStartup};
  Kernel &k = kernel();
  if (osc_may_start(which)) {
    k.schedule(timer_[which], k.now() + kStartup[which]);
  } else {
    // Nothing is queued for later here. The PLL gets another try from ready() when its input comes
    // up, a held oscillator when its hold is released.
    k.cancel(timer_[which]);
  }
}

// Clears the ready bit but leaves the enable bit alone, so a PLL that falls with its input still
// has PLLON set and ready() can lock it again.
void Rcc::stop(Osc which) {
  kernel().cancel(timer_[which]);
  uint32_t &w = regs_[(which == kLsi ? kCsr : kCr) / 4U];
  const bool was = (w & kReadyBit[which]) != 0U;
  w &= ~kReadyBit[which];
  if (which == kLsi && was) rtc().clock_changed();
  // A PLL whose input stops loses its lock.
  if (which != kPll && which != kLsi && was && pll_on() && !pll_input_ready()) stop(kPll);
}

// The order matters: the ready bit is set first because start(kPll) and try_switch() both test it.
// The PLL is started only if no lock is already being timed, so another oscillator coming up does
// not begin its wait again.
void Rcc::ready(Osc which) {
  uint32_t &w = regs_[(which == kLsi ? kCsr : kCr) / 4U];
  w |= kReadyBit[which];
  raise_ready_flag(which);
  Kernel &k = kernel();
  if (which == kLsi) rtc().clock_changed();
  // A PLL switched on before its input was ready locks once it is.
  if (which != kPll && pll_on() && !pll_ready() && k.due(timer_[kPll]) == kNever) start(kPll);
  try_switch();
}

void Rcc::raise_ready_flag(Osc which) {
  uint32_t &cir = regs_[kCir / 4U];
  const uint32_t flag = kCirFlagBit[which];
  if ((cir & (flag << 8)) == 0U) return;  // a flag rises only with its enable
  cir |= flag;
  kernel().set_pending(RCC_IRQn);
}

bool Rcc::hsi_ready() const { return (regs_[kCr / 4U] & kHsirdy) != 0U; }
bool Rcc::hse_ready() const { return (regs_[kCr / 4U] & kHserdy) != 0U; }
bool Rcc::pll_ready() const { return (regs_[kCr / 4U] & kPllrdy) != 0U; }
bool Rcc::pll_on() const { return (regs_[kCr / 4U] & kPllon) != 0U; }
bool Rcc::lsi_ready() const { return (regs_[kCsr / 4U] & kLsirdy) != 0U; }

void Rcc::force_lsi() {
  const bool was = lsi_wanted();
  lsi_forced_ = true;
  if (!was) start(kLsi);
}

// --- System clock switch ----------------------------------------------------

Rcc::Source Rcc::sysclk_source() const {
  switch (r::cfgr::SWS.in(regs_[kCfgr / 4U])) {
    case 1: return Source::HSE;
    case 2: return Source::PLL;
    default: return Source::HSI;
  }
}

bool Rcc::source_ready(uint32_t sw) const {
  switch (sw) {
    case 0: return hsi_ready();
    case 1: return hse_ready();
    case 2: return pll_ready();
    default: return false;  // not allowed
  }
}

bool Rcc::hsi_in_use() const {
  const Source s = sysclk_source();
  return s == Source::HSI || (s == Source::PLL && (regs_[kPllcfgr / 4U] & kPllsrcHse) == 0U);
}

bool Rcc::hse_in_use() const {
  const Source s = sysclk_source();
  return s == Source::HSE || (s == Source::PLL && (regs_[kPllcfgr / 4U] & kPllsrcHse) != 0U);
}

// The switch happens once the requested source is ready.
void Rcc::try_switch() {
  uint32_t &c = regs_[kCfgr / 4U];
  const uint32_t sw = c & kSw;
  // A request that cannot be met stays in SW; ready(), the next CFGR write or the release of the
  // hold tries it again.
  if (sw == r::cfgr::SWS.in(c) || switch_held_ || !source_ready(sw)) return;
  c = (c & ~kSws) | r::cfgr::SWS.of(sw);
  changed();
}

// Caches CFGR's divisors, so it has to follow each change of CFGR's divider fields. The AHB steps
// skip 32: HPRE 12 gives kAhb[4] = 64. For the APB buses, PPRE 5 gives 2 << 1 = 4.
void Rcc::decode_dividers() {
  static constexpr uint32_t kAhb[] = {2, 4, 8, 16, 64, 128, 256, 512};
  const uint32_t c = regs_[kCfgr / 4U];
  const uint32_t h = r::cfgr::HPRE.in(c), p1 = r::cfgr::PPRE1.in(c), p2 = r::cfgr::PPRE2.in(c);
  ahb_div_ = h < 8U ? 1U : kAhb[h - 8U];
  apb1_div_ = p1 < 4U ? 1U : 2U << (p1 - 4U);
  apb2_div_ = p2 < 4U ? 1U : 2U << (p2 - 4U);
}

// --- Rates ------------------------------------------------------------------

uint64_t Rcc::pll_vco_hz() const {
  const uint32_t cfg = regs_[kPllcfgr / 4U];
  const uint64_t in = (cfg & kPllsrcHse) != 0U ? oscillators().hse_hz : HSI_VALUE_HZ;
  const uint32_t m = r::pllcfgr::PLLM.in(cfg), n = r::pllcfgr::PLLN.in(cfg);
  return m < 2U || n < 2U ? 0 : in * n / m;  // M or N below 2: a wrong configuration
}

uint64_t Rcc::pll_q_hz() const {
  const uint32_t q = r::pllcfgr::PLLQ.in(regs_[kPllcfgr / 4U]);
  return q < 2U ? 0 : pll_vco_hz() / q;
}

uint64_t Rcc::sysclk_hz() const {
  switch (sysclk_source()) {
    case Source::HSI: return HSI_VALUE_HZ;
    case Source::HSE: return oscillators().hse_hz;
    case Source::PLL: return pll_vco_hz() / ((r::pllcfgr::PLLP.in(regs_[kPllcfgr / 4U]) + 1U) * 2U);
  }
  return 0;
}

uint64_t Rcc::lsi_hz() const { return lsi_ready() ? oscillators().lsi_hz : 0; }
uint32_t Rcc::flash_latency() const { return flash_interface().latency(); }
uint32_t Rcc::voltage_scale() const { return pwr().voltage_scale(); }

// The result is 0 when the RTC is not enabled, the backup domain is held in reset, or the chosen
// source is not ready. HSE at 8 MHz with RTCPRE 8 gives 1 MHz.
uint64_t Rcc::rtc_clock_hz() const {
  if (!rtc_enabled() || (regs_[kBdcr / 4U] & kBdrst) != 0U) return 0;
  switch (rtc_source()) {
    case 2: return lsi_hz();
    case 3: {
      const uint32_t pre = r::cfgr::RTCPRE.in(regs_[kCfgr / 4U]);  // RTCPRE: 0 and 1 give no clock
      return pre < 2U || !hse_ready() ? 0 : oscillators().hse_hz / pre;
    }
    default: return 0;  // no clock, or the LSE this board has no crystal for
  }
}

void Rcc::changed() {
  for (Listener l : listeners_) l();
}

// --- Registers --------------------------------------------------------------

uint32_t Rcc::read(uint32_t offset, unsigned size) {
  const uint32_t v = offset < sizeof(regs_) ? regs_[offset / 4U] : 0U;
  return size == 4U ? v : v >> (8U * (offset & 3U));
}

void Rcc::write(uint32_t offset, uint32_t value, unsigned size) {
  if (offset >= sizeof(regs_)) return;
  if (size < 4U) {
    // A narrower access changes its own byte lanes only.
    const uint32_t shift = 8U * (offset & 3U);
    const uint32_t lanes = (size == 1U ? 0xFFU : 0xFFFFU) << shift;
    offset &= ~3U;
    // The merge with the stored word cannot repeat an action: CIR's clear bits and RMVF are acted
    // on but never stored. A byte at offset 3 is shifted by 24 into bits 31:24 of CR.
    value = (regs_[offset / 4U] & ~lanes) | ((value << shift) & lanes);
  }
  write_word(offset, value);
}

void Rcc::write_word(uint32_t offset, uint32_t v) {
  switch (offset) {
    case kCr: write_cr(v); return;
    case kPllcfgr: {
      uint32_t &w = regs_[kPllcfgr / 4U];
      w = (w & ~kPllcfgrFields) | (v & kPllcfgrFields);
      if (sysclk_source() == Source::PLL) changed();
      return;
    }
    case kCfgr: write_cfgr(v); return;
    case kCir: write_cir(v); return;
    case kBdcrOff: write_bdcr(v); return;
    case kCsr: write_csr(v); return;
    default: break;
  }
  if (const Word *w = plain_word(offset)) {
    uint32_t &r = regs_[offset / 4U];
    const uint32_t was = r;
    r = v & w->mask;
    if (r != was) bus_gates_changed();
  }
}

void Rcc::write_cr(uint32_t v) {
  uint32_t &cr = regs_[kCr / 4U];
  const uint32_t old = cr;
  uint32_t next = (old & (kHsirdy | kHserdy | kPllrdy | kPlli2srdy | kHsical)) |
                  (v & (kHsion | kHsitrim | kHseon | kCsson | kPllon | kPlli2son));
  next |= ((old & kHseon) == 0U ? v : old) & kHsebyp;  // HSEBYP only while the HSE is off
  // The clock the system runs on cannot be switched off under it.
  if (hsi_in_use()) next |= kHsion;
  if (hse_in_use()) next |= kHseon;
  if (sysclk_source() == Source::PLL) next |= kPllon;
  // Stored before the starts and stops below, which read PLLON and the ready bits from the
  // register. With the system on a PLL fed by the HSE, writing 0 keeps HSEON and PLLON, so only
  // the HSI, if it was on, is stopped. The HSE and the PLL it feeds can be switched on in one
  // write: the PLL's start is refused at first and ready(kHse) repeats it.
  cr = next;
  const uint32_t turned = old ^ next;
  if ((turned & kHsion) != 0U) (next & kHsion) != 0U ? start(kHsi) : stop(kHsi);
  if ((turned & kHseon) != 0U) (next & kHseon) != 0U ? start(kHse) : stop(kHse);
  if ((turned & kPllon) != 0U) (next & kPllon) != 0U ? start(kPll) : stop(kPll);
}

void Rcc::write_cfgr(uint32_t v) {
  uint32_t &c = regs_[kCfgr / 4U];
  const uint32_t old = c;
  c = (c & kSws) | (v & kCfgrWritable);
  decode_dividers();
  // These bits hold the three bus dividers. A change of source is announced by try_switch() when
  // it happens, not when it is requested.
  if (((old ^ c) & 0xFFF0U) != 0U) changed();
  if (((old ^ c) & r::cfgr::RTCPRE.mask()) != 0U) rtc().clock_changed();
  try_switch();
}

void Rcc::write_cir(uint32_t v) {
  uint32_t &cir = regs_[kCir / 4U];
  // Writing 1 to a clear bit drops the flag 16 places lower, so bit 20 clears bit 4. Flags cannot
  // be set by a write, and the pending interrupt is withdrawn only when none is left.
  const uint32_t flags = (cir & kCirFlags) & ~((v >> 16) & kCirFlags);
  cir = flags | (v & kCirEnables);
  if (flags == 0U) kernel().clear_pending(RCC_IRQn);
}

void Rcc::write_bdcr(uint32_t v) {
  // The backup domain takes writes only with its protection off.
  if (!pwr().backup_writable()) return;
  uint32_t &b = regs_[kBdcr / 4U];
  const uint32_t old = b;
  if ((v & kBdrst) != 0U) {
    // Held in reset: every other field back to zero, the calendar too.
    b = kBdrst;
    // The calendar is reset on the rising edge of BDRST only, not by each write that keeps it set.
    if ((old & kBdrst) == 0U) rtc().backup_reset();
    rtc().clock_changed();
    return;
  }
  // The write that releases BDRST can choose RTCSEL at once, since the reset left it 0. After that
  // a change from 2 to 3 is ignored until the next BDRST.
  uint32_t next = (old & ~(kBdrst | kLseon | kLsebyp | kRtcen | kRtcsel)) | (v & (kLseon | kRtcen));
  next |= ((old & kLseon) == 0U ? v : old) & kLsebyp;  // LSEBYP only while the LSE is off
  // The calendar's clock is chosen once per backup domain reset.
  next |= ((old & kRtcsel) == 0U ? v : old) & kRtcsel;
  b = next;  // LSERDY never rises: no crystal on the LSE pins
  if (((old ^ next) & (kRtcen | kRtcsel | kBdrst)) != 0U) rtc().clock_changed();
}

void Rcc::write_csr(uint32_t v) {
  uint32_t &csr = regs_[kCsr / 4U];
  const bool was = lsi_wanted();
  csr = (csr & ~kLsion) | (v & kLsion);
  if ((v & kRmvf) != 0U) csr &= ~kResetFlags;
  const bool now = lsi_wanted();
  // Compares both claims together: clearing LSION while the watchdog holds the LSI leaves it
  // running.
  if (now != was) now ? start(kLsi) : stop(kLsi);
}

// --- Direct methods ---------------------------------------------------------

void Rcc::set_hse(bool on) { write_cr(on ? regs_[kCr / 4U] | kHseon : regs_[kCr / 4U] & ~kHseon); }
// Goes through write_cr(), so switching off a PLL the system runs on has no effect.
void Rcc::set_pll(bool on) { write_cr(on ? regs_[kCr / 4U] | kPllon : regs_[kCr / 4U] & ~kPllon); }
void Rcc::set_lsi(bool on) { write_csr(on ? regs_[kCsr / 4U] | kLsion : regs_[kCsr / 4U] & ~kLsion); }

void Rcc::configure_pll(Source src, uint32_t m, uint32_t n, uint32_t p, uint32_t q) {
  // P 2, 4, 6 and 8 become 0 to 3; an odd value rounds down (5 acts as 4) and one out of range
  // falls back to 2.
  const uint32_t pbits = p >= 2U && p <= 8U ? p / 2U - 1U : 0U;
  write_word(kPllcfgr, r::pllcfgr::PLLM.of(m) | r::pllcfgr::PLLN.of(n) | r::pllcfgr::PLLP.of(pbits) |
                           (src == Source::HSE ? kPllsrcHse : 0U) | r::pllcfgr::PLLQ.of(q));
}

void Rcc::select_sysclk(Source src) {
  const uint32_t sw = src == Source::HSE ? r::cfgr::SW_HSE : src == Source::PLL ? r::cfgr::SW_PLL : r::cfgr::SW_HSI;
  write_cfgr((regs_[kCfgr / 4U] & ~kSw) | sw);
}

// A divisor with no code gives 0, which means undivided: AHB 64 becomes code 12, but 32 becomes 0.
// The three fields go in with one write, so listeners never see a half-set combination.
void Rcc::set_dividers(uint32_t ahb, uint32_t apb1, uint32_t apb2) {
  auto ahb_bits = [](uint32_t d) -> uint32_t {
    static constexpr uint32_t kAhb[] = {2, 4, 8, 16, 64, 128, 256, 512};
    for (uint32_t i = 0; i < 8U; ++i) {
      if (kAhb[i] == d) return 8U + i;
    }
    return 0U;
  };
  auto apb_bits = [](uint32_t d) -> uint32_t {
    for (uint32_t i = 0; i < 4U; ++i) {
      if ((2U << i) == d) return 4U + i;
    }
    return 0U;
  };
  const uint32_t c = regs_[kCfgr / 4U] & ~stm32f407::mask_of(r::cfgr::HPRE, r::cfgr::PPRE1, r::cfgr::PPRE2);
  write_cfgr(c | r::cfgr::HPRE.of(ahb_bits(ahb)) | r::cfgr::PPRE1.of(apb_bits(apb1)) |
             r::cfgr::PPRE2.of(apb_bits(apb2)));
}

void Rcc::set_clock(uint32_t gate, bool on) {
  // A gate number carries both its register's offset and its bit. BDCR can be among them, so the
  // RTC is told when its word is the one changed.
  const uint32_t offset = r::gate::offset(gate);
  uint32_t &w = regs_[offset / 4U];
  const uint32_t bit = 1U << r::gate::bit(gate);
  w = on ? (w | bit) : (w & ~bit);
  if (offset == kBdcr) rtc().clock_changed();
  bus_gates_changed();
}


void Rcc::gate(BHAL_ClockGate g, bool on) { set_clock(bhal::kChipGate[g], on); }
bool Rcc::gated_on(BHAL_ClockGate g) const { return clocked(bhal::kChipGate[g]); }

// --- Fault conditions -------------------------------------------------------

void Rcc::hold_hse(bool on) {
  held_[kHse] = on;
  if (!on && (regs_[kCr / 4U] & kHseon) != 0U && !hse_ready()) start(kHse);
  if (on && !hse_ready()) kernel().cancel(timer_[kHse]);
}

void Rcc::hold_pll(bool on) {
  held_[kPll] = on;
  if (!on && pll_on() && !pll_ready()) start(kPll);
  if (on && !pll_ready()) kernel().cancel(timer_[kPll]);
}

// Unlike the other two, this also stops an LSI that is running, so its ready bit falls and the RTC
// loses that clock.
void Rcc::hold_lsi(bool on) {
  held_[kLsi] = on;
  if (on) {
    stop(kLsi);
  } else if (lsi_wanted() && !lsi_ready()) {
    start(kLsi);
  }
}

void Rcc::hold_switch(bool on) {
  switch_held_ = on;
  if (!on) try_switch();
}

void hold_hse(bool on) { rcc().hold_hse(on); }
void hold_lsi(bool on) { rcc().hold_lsi(on); }
void hold_pll(bool on) { rcc().hold_pll(on); }
void hold_clock_switch(bool on) { rcc().hold_switch(on); }

const uint32_t *rcc_enable_word(uint32_t enr_offset) { return g_rcc.enable_word(enr_offset); }

}  // namespace sim
