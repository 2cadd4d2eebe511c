/*
 * Models the watchdog as two kernel events instead of a running count: one for the reset deadline,
 * one for the moment a written prescaler or reload takes effect. Register writes fill pr_ and
 * rlr_; settle() copies them to the live values once their due time has passed, and the deadline
 * is worked out from the live values and the LSI's rate. Keys drive the rest through key().
 * Whatever changes this state ends in note_state(), because the header's short path for a reload
 * relies on plain_reload_.
 */
#include "iwdg.h"

#include <cstddef>

#include "core/kernel.h"
#include "core/snapshot.h"
#include "rcc.h"
#include "stm32f407.h"
#include "fields/iwdg.h"
#include "stm32f407_regs.h"
#include "world/world.h"

namespace sim {

namespace {
constexpr uint32_t kKr = offsetof(IWDG_TypeDef, KR);
constexpr uint32_t kPr = offsetof(IWDG_TypeDef, PR);
constexpr uint32_t kRlr = offsetof(IWDG_TypeDef, RLR);
constexpr uint32_t kSr = offsetof(IWDG_TypeDef, SR);
namespace f = stm32f407::iwdg;
constexpr uint32_t kKeyAccess = f::kr::kAccess, kKeyReload = f::kr::kReload, kKeyStart = f::kr::kStart;
constexpr uint32_t kPvu = f::sr::PVU.mask(), kRvu = f::sr::RVU.mask();
}  // namespace

Iwdg g_iwdg SIM_EARLY(3);
static const SnapshotObject snap_iwdg(g_iwdg);

static ResetHook iwdg_reset([] { iwdg().reset(); }, 5);

Iwdg::Iwdg() {
  timer_ = kernel().add_timer(&Iwdg::fire, this);
  update_timer_ = kernel().add_timer(&Iwdg::fire_update, this);
  bus_map(BHAL_IWDG_BASE, 0x400U, this, kNoGate);
}

// held_ is dropped here while hold_reload_ keeps its setting. Clearing timeout_ makes the next
// start work out and schedule a new deadline.
void Iwdg::reset() {
  kernel().cancel(timer_);
  kernel().cancel(update_timer_);
  running_ = false;
  access_ = false;
  held_ = false;
  pr_ = pr_live_ = 0;
  rlr_ = rlr_live_ = Iwdg::kRlrReset;
  pvu_until_ = rvu_until_ = 0;
  refreshes_ = 0;
  last_refresh_ = 0;
  timeout_ = 0;
  note_state();
}

// With prescaler code 2 and reload 999 this is 1000 * 16 = 16000 LSI cycles, half a second at 32
// kHz.
Time Iwdg::timeout() const {
  // (reload + 1) counts of LSI / prescaler; the watchdog runs the LSI itself.
  return cycles_to_units(static_cast<uint64_t>(rlr_live_ + 1U) * (4U << pr_live_), world().lsi_hz);
}

// An update lands a few LSI cycles after the write, once the LSI runs.
Time Iwdg::update_due() const {
  const Kernel &k = kernel();
  if (rcc().lsi_ready()) return k.now() + cycles_to_units(kUpdateCycles, world().lsi_hz);
  if (running_) return k.now() + Rcc::kLsiStartup + cycles_to_units(kUpdateCycles, world().lsi_hz);
  // Neither running nor started: the update waits at kNever until the start key gives it a real
  // time.
  return kNever;
}

void Iwdg::settle() {
  if (held_) return;
  const Time now = kernel().now();
  if (pvu_until_ != 0 && pvu_until_ <= now) {
    pvu_until_ = 0;
    pr_live_ = pr_;
  }
  if (rvu_until_ != 0 && rvu_until_ <= now) {
    rvu_until_ = 0;
    rlr_live_ = rlr_;
  }
}

void Iwdg::schedule_update() {
  Kernel &k = kernel();
  // One event serves both updates, so it is set for the earlier; fire_update() then schedules the
  // other.
  Time at = kNever;
  if (pvu_until_ != 0 && pvu_until_ < at) at = pvu_until_;
  if (rvu_until_ != 0 && rvu_until_ < at) at = rvu_until_;
  if (held_ || at == kNever) {
    k.cancel(update_timer_);
  } else {
    k.schedule(update_timer_, at < k.now() ? k.now() : at);
  }
}

void Iwdg::fire_update(void *ctx) {
  auto *w = static_cast<Iwdg *>(ctx);
  w->settle();
  w->schedule_update();
  w->note_state();
}

// The main loop's refresh: only when a new prescaler or reload has landed
// does the count change.
void Iwdg::reload_counter() {
  if ((pvu_until_ | rvu_until_) != 0) settle();
  last_refresh_ = kernel().now();
  ++refreshes_;
  // The event already queued is left alone when the timeout is unchanged. With a timeout of 500, a
  // start at 0 and a refresh at 100, fire() runs at 500, finds the deadline at 600 and moves
  // itself there.
  if (timeout_ == 0 || ((pr_live_ ^ timeout_pr_) | (rlr_live_ ^ timeout_rlr_)) != 0) {
    timeout_pr_ = pr_live_;
    timeout_rlr_ = rlr_live_;
    timeout_ = timeout();
    // A shorter count than the one scheduled needs the event earlier.
    kernel().schedule(timer_, last_refresh_ + timeout_);
  }
}

// Takes the first divisor not below the request, 256 at most: 32 gives code 3 and 100 gives code 5
// (128). The values go live at once, without the register path's delay.
void Iwdg::start(uint32_t prescaler, uint32_t reload) {
  uint32_t code = 0;
  while (code < 6U && (4U << code) < prescaler) ++code;
  pr_ = pr_live_ = code;
  rlr_ = rlr_live_ = reload & f::rlr::RL.mask();
  key(kKeyStart);
}

void Iwdg::refresh() { key(kKeyReload); }

void Iwdg::key(uint32_t k) {
  apply_key(k);
  note_state();
}

void Iwdg::apply_key(uint32_t k) {
  switch (k) {
    case kKeyAccess: access_ = true; return;
    case kKeyReload:
      access_ = false;
      if (running_ && !hold_reload_) reload_counter();
      return;
    case kKeyStart:
      access_ = false;
      if (!running_) {
        // Set before update_due() is asked, which answers kNever for a stopped watchdog while the
        // LSI is not ready.
        running_ = true;
        rcc().force_lsi();
        // Updates written before the start land once the LSI runs.
        if (pvu_until_ == kNever) pvu_until_ = update_due();
        if (rvu_until_ == kNever) rvu_until_ = update_due();
        schedule_update();
        timeout_ = 0;
      }
      reload_counter();
      return;
    default: access_ = false; return;
  }
}

uint32_t Iwdg::read(uint32_t offset, unsigned size) {
  uint32_t v = 0;
  switch (offset & ~3U) {
    // Reads give the value as written, even while the counter still uses the old one.
    case kPr: v = pr_; break;
    case kRlr: v = rlr_; break;
    case kSr:
      settle();
      note_state();
      v = (pvu_until_ != 0 ? kPvu : 0U) | (rvu_until_ != 0 ? kRvu : 0U);
      break;
    default: break;  // KR reads 0
  }
  return size == 4U ? v : v >> (8U * (offset & 3U));
}

void Iwdg::write(uint32_t offset, uint32_t value, unsigned size) {
  if (size == 1U) return;  // half-word or word accesses only
  switch (offset) {
    case kKr: key(f::kr::KEY.in(value)); return;
    case kPr:
      // Settling first lets an update that is due by now finish, so that it does not block this
      // write.
      settle();
      // Writable only with access open and no update under way.
      if (access_ && pvu_until_ == 0) {
        pr_ = f::pr::PR.in(value);
        pvu_until_ = update_due();
        schedule_update();
      }
      note_state();
      return;
    case kRlr:
      settle();
      if (access_ && rvu_until_ == 0) {
        rlr_ = f::rlr::RL.in(value);
        rvu_until_ = update_due();
        schedule_update();
      }
      note_state();
      return;
    default: return;
  }
}

void Iwdg::hold_update(bool on) {
  held_ = on;
  // What was due while held lands on release.
  if (!on) settle();
  schedule_update();
  note_state();
}

void Iwdg::fire(void *ctx) {
  auto *w = static_cast<Iwdg *>(ctx);
  Kernel &k = kernel();
  const Time deadline = w->last_refresh_ + w->timeout_;
  if (deadline > k.now()) {
    k.schedule(w->timer_, deadline);
    return;
  }
  k.request_reset(ResetCause::Watchdog);
}

void hold_iwdg_update(bool on) { iwdg().hold_update(on); }
void hold_iwdg_reload(bool on) { iwdg().hold_reload(on); }

}  // namespace sim
