/*
 * Simulates two CAN controllers as ports on a shared link: mode changes, three transmit mailboxes,
 * two receive FIFOs, error counters and interrupt requests. Sending starts in request(), which
 * queues a frame and kicks the link; the link then collects it through tx_candidate() and reports
 * the outcome to tx_result(). Incoming traffic arrives through rx_frame(), rx_error(), bus_busy()
 * and bus_idle(). Two kernel timers drive time: one acknowledges initialisation and sleep, the
 * other counts recessive bits before normal mode and bus-off recovery. Most state changes end in
 * update_irqs(), which turns flags and enables into pending interrupts.
 */
#include "bxcan.h"

#include <algorithm>
#include <cstddef>

#include "bxcan_regs.h"
#include "clock_gate.h"
#include "core/kernel.h"
#include "core/snapshot.h"
#include "rcc.h"
#include "stm32f407.h"

namespace sim {

using namespace bxcan_regs;


// Both fault flags are static, so one switch affects both controllers. They lie outside reset(),
// so a fault being simulated survives a controller reset.
bool Bxcan::hold_acks_ = false;
bool Bxcan::hold_mailboxes_ = false;

// --- Controllers -----------------------------------------------------------------

namespace {
constexpr int kTxIrq[2] = {CAN1_TX_IRQn, CAN2_TX_IRQn};
constexpr int kRx0Irq[2] = {CAN1_RX0_IRQn, CAN2_RX0_IRQn};
constexpr int kRx1Irq[2] = {CAN1_RX1_IRQn, CAN2_RX1_IRQn};
constexpr int kSceIrq[2] = {CAN1_SCE_IRQn, CAN2_SCE_IRQn};
// 11 consecutive recessive bits: bus idle, or the end of a frame.
constexpr int kIdleBits = 11;
constexpr int kRecoveryOccurrences = 128;

// Normalises a frame to what a mailbox or FIFO slot holds. DLC codes 9 to 15 still mean eight
// bytes, so they are clamped, and bytes without payload become zero: a data frame with DLC 3 keeps
// bytes 0 to 2, a remote frame keeps none.
CanFrame as_stored(const CanFrame &in) {
  CanFrame f = in;
  if (f.dlc > 8) f.dlc = 8;
  for (int i = f.rtr ? 0 : f.dlc; i < 8; ++i) f.data[i] = 0;
  return f;
}
}  // namespace

Bxcan g_bxcan1 SIM_EARLY(4){0};
Bxcan g_bxcan2 SIM_EARLY(4){1};
static const SnapshotObject snap_bxcan1(g_bxcan1), snap_bxcan2(g_bxcan2);

Bxcan &bxcan(int number) { return number == 1 ? g_bxcan1 : g_bxcan2; }

static ResetHook bxcan_reset(
    [] {
      can_filters().reset();
      bxcan(1).reset();
      bxcan(2).reset();
    },
    15);

Bxcan::Bxcan(int index) : index_(index) {
  mode_timer_ = kernel().add_timer(&Bxcan::on_mode_timer, this);
  wait_timer_ = kernel().add_timer(&Bxcan::on_wait_timer, this);
  bus().attach(this);
  // CAN2's block needs CAN1's clock too, which its own accesses check.
  bus_map(index_ == 0 ? BHAL_CAN1_BASE : BHAL_CAN2_BASE, 0x400, this,
          index_ == 0 ? BHAL_GATE_CAN1 : BHAL_GATE_CAN2);
  // The hold flags are shared, so one controller alone registers them for the snapshot; otherwise
  // they would be registered twice.
  if (index_ == 0) {
    snapshot_object(hold_acks_);
    snapshot_object(hold_mailboxes_);
  }
}

CanLink &Bxcan::bus() const { return can_link(index_ + 1); }

void Bxcan::reset() {
  Kernel &k = kernel();
  k.cancel(mode_timer_);
  k.cancel(wait_timer_);
  // The link must hear that a transmitting port has vanished before the mailbox state and sending_
  // are wiped below, since sending_ is the sole record of a frame in flight.
  if (sending_ >= 0) bus().port_gone();
  set_ = Settings{};
  mode_ = Mode::Sleep;
  inrq_ = false;
  sleep_ = true;
  ier_ = 0;
  tx_ = {};
  sending_ = -1;
  seq_ = 0;
  rx_ = {};
  count_[0] = count_[1] = 0;
  full_[0] = full_[1] = false;
  fovr_[0] = fovr_[1] = false;
  tec_ = rec_ = 0;
  bus_off_ = false;
  recovery_armed_ = false;
  // The board's reset starts the trace over (`reset`): every controller is
  // error-active again without a word; a master reset alone is reported.
  state_said_ = ErrorState::Active;
  lec_ = kLecNone;
  erri_ = false;
  wkui_ = false;
  slaki_ = false;
  dbf_ = true;
  tx_regs_ = {};
  wait_ = Wait::None;
  wait_left_ = 0;
  // A reset can fall in the middle of another node's frame, so the idle state is taken from the
  // link instead of assumed.
  bus_idle_ = bus().idle();
  idle_since_ = k.now();
  wait_from_ = k.now();
}

bool Bxcan::clocked() const {
  if (index_ == 0) return gate_on(BHAL_GATE_CAN1);
  return gate_on(BHAL_GATE_CAN2) && gate_on(BHAL_GATE_CAN1);
}

bool Bxcan::rx_routed() const { return bus().rx_connected(); }
bool Bxcan::tx_routed() const { return bus().tx_connected(); }
bool Bxcan::reads_back() const { return rx_routed() && tx_routed(); }

// One bit is a fixed quantum plus bs1 and bs2, each lasting prescaler cycles of PCLK1. The reset
// settings give 1 + 4 + 3 = 8 quanta, thus 8 cycles. The result can be kNever, which the wait code
// and in_step() test for.
Time Bxcan::bit_time() const {
  const uint64_t quanta = 1U + set_.bs1 + set_.bs2;
  return cycles_to_units(static_cast<uint64_t>(set_.prescaler) * quanta, rcc().pclk1_hz());
}

bool Bxcan::in_step() const {
  const Time mine = bit_time();
  const Time nominal = bus().bit_time();
  if (mine == kNever) return false;
  const Time diff = mine > nominal ? mine - nominal : nominal - mine;
  const Time quanta = static_cast<Time>(1U + set_.bs1 + set_.bs2);
  // The tolerance test is cross-multiplied to stay in integers. With sjw 2 and 8 quanta, the
  // difference may be at most 2 / (20 x 8), or 1.25 % of the nominal bit time.
  return diff * 20 * quanta <= static_cast<Time>(set_.sjw) * nominal;
}

bool Bxcan::listening() const { return active() && rx_routed(); }

// --- Modes -------------------------------------------------------------------------

void Bxcan::request_init(bool on) {
  if (!clocked()) return;
  inrq_ = on;
  update_mode();
}

void Bxcan::request_sleep(bool on) {
  if (!clocked()) return;
  sleep_ = on;
  update_mode();
}

// Moves the controller towards the mode its two request bits ask for. mode_ itself changes later,
// in a timer callback, so the request and its acknowledgement can be observed apart. Call it after
// any change to inrq_ or sleep_.
void Bxcan::update_mode() {
  Kernel &k = kernel();
  const Mode target = inrq_ ? Mode::Init : (sleep_ ? Mode::Sleep : Mode::Normal);
  if (target != Mode::Normal && wait_ == Wait::Sync) {
    wait_ = Wait::None;
    k.cancel(wait_timer_);
  }
  // Going back to the current mode withdraws a change that has not been acknowledged yet.
  if (target == mode_) {
    k.cancel(mode_timer_);
    return;
  }
  if (target == Mode::Normal) {
    k.cancel(mode_timer_);
    // A synchronisation already under way keeps its count, so repeating the request does not delay
    // normal mode.
    if (wait_ != Wait::Sync) start_wait(Wait::Sync, 1);
    return;
  }
  // Leaving normal mode waits for the end of the frame on the bus.
  if (wait_ == Wait::Recovery) {
    wait_ = Wait::None;
    k.cancel(wait_timer_);
  }
  Time at = k.now() + bit_time();
  if (mode_ == Mode::Normal && !bus().idle()) at = std::max(at, bus().free_at());
  // An acknowledgement already scheduled keeps its time. If the request switches between sleep and
  // initialisation meanwhile, on_mode_timer() reads the bits afresh and enters the mode wanted by
  // then.
  if (k.due(mode_timer_) == kNever) k.schedule(mode_timer_, at);
}

void Bxcan::on_mode_timer(void *ctx) {
  auto *c = static_cast<Bxcan *>(ctx);
  // The expired timer is not rearmed here; hold_mode_acks(false) calls update_mode(), which
  // schedules the standing request anew.
  if (hold_acks_) return;
  if (c->inrq_) {
    c->mode_ = Mode::Init;
    // Entering initialisation mode while bus-off is the software's half of
    // the recovery request.
    if (c->bus_off_) c->recovery_armed_ = true;
  } else if (c->sleep_) {
    c->mode_ = Mode::Sleep;
    if ((c->ier_ & kSlkie) != 0U) {
      c->slaki_ = true;
      c->update_irqs();
    }
  } else {
    c->update_mode();
  }
}

void Bxcan::start_wait(Wait w, int occurrences) {
  // An unconnected RX pin follows no frame, so the pin may have been
  // connected in the middle of one: the count starts from what it reads now.
  if (bus_idle_ && rx_routed() && !bus().idle()) bus_idle_ = false;
  wait_ = w;
  wait_left_ = occurrences;
  // Counting starts no earlier than the bus became idle. While the bus is busy this value is
  // provisional, and bus_idle() moves it forward.
  wait_from_ = bus_idle_ ? std::max(kernel().now(), idle_since_) : kernel().now();
  schedule_wait();
}

// Arms the timer for the moment the remaining occurrences would complete on an undisturbed bus. A
// full recovery takes 128 x 11 = 1408 bit times. On a busy bus no timer runs, and bus_idle() calls
// here again.
void Bxcan::schedule_wait() {
  Kernel &k = kernel();
  const Time bt = bit_time();
  if (!bus_idle_ || wait_ == Wait::None || bt == kNever) {
    k.cancel(wait_timer_);
    return;
  }
  k.schedule(wait_timer_, wait_from_ + static_cast<Time>(wait_left_) * kIdleBits * bt);
}

void Bxcan::on_wait_timer(void *ctx) { static_cast<Bxcan *>(ctx)->wait_done(); }

// Finishes a wait, reached from the timer or directly from bus_busy(). wait_ is cleared first
// because the synchronisation branch may start a recovery wait, which sets it again.
void Bxcan::wait_done() {
  if (wait_ == Wait::Sync && hold_acks_) {
    wait_ = Wait::None;
    return;
  }
  const Wait was = wait_;
  wait_ = Wait::None;
  wait_left_ = 0;
  if (was == Wait::Sync) {
    mode_ = Mode::Normal;
    // Normal mode is reached even while bus-off, but active() stays false until the recovery wait
    // ends. Without abom or a recovery armed in initialisation mode, no such wait starts here.
    if (bus_off_ && (recovery_armed_ || set_.abom)) {
      start_wait(Wait::Recovery, kRecoveryOccurrences);
      return;
    }
  } else if (was == Wait::Recovery) {
    bus_off_ = false;
    recovery_armed_ = false;
    tec_ = 0;
    rec_ = 0;
    report_state();
  }
  // Mailboxes may have been filled while the controller could not send, so the link is asked to
  // look for candidates again.
  bus().kick();
}

void Bxcan::bus_idle(Time since) {
  // An unconnected RX pin already reads recessive, so the link's idle times must not move its
  // count.
  if (!rx_routed() && bus_idle_) return;
  bus_idle_ = true;
  idle_since_ = since;
  if (wait_ != Wait::None) {
    wait_from_ = std::max(wait_from_, since);
    schedule_wait();
  }
}

void Bxcan::bus_busy() {
  Kernel &k = kernel();
  if (!rx_routed()) return;
  if (clocked() && mode_ == Mode::Sleep) {
    // Start of frame seen while asleep.
    wkui_ = true;
    if (set_.awum) {
      // Automatic wake-up drops the sleep request just as software would, so the controller still
      // has to synchronise before it takes frames.
      sleep_ = false;
      update_mode();
    }
    update_irqs();
  }
  if (bus_idle_ && wait_ != Wait::None) {
    const Time bt = bit_time();
    const Time run = k.now() - wait_from_;
    // Credits the complete groups of 11 bits seen before this frame and discards the rest. With
    // 128 left after 25 idle bit times, 25 / 11 gives 2, so 126 remain and the 3 odd bits are
    // lost.
    if (bt != kNever && run > 0) wait_left_ -= static_cast<int>(run / (kIdleBits * bt));
    k.cancel(wait_timer_);
    // The last group can end just as the frame starts, before the timer has run. bus_idle_ is
    // cleared before wait_done() so that a recovery wait started there does not count this frame
    // as idle time.
    if (wait_left_ <= 0) {
      bus_idle_ = false;
      wait_done();
      return;
    }
  }
  bus_idle_ = false;
}

bool Bxcan::configure(const Settings &s) {
  if (!clocked() || mode_ != Mode::Init) return false;
  set_ = s;
  return true;
}

void Bxcan::set_ier(uint32_t ier) {
  if (!clocked()) return;
  ier_ = ier;
  // Enabling an interrupt whose flag is already set has to pend it at once.
  update_irqs();
}

// --- Transmission -------------------------------------------------------------------

bool Bxcan::mailbox_empty(int n) const {
  const Mailbox &m = tx_[static_cast<size_t>(n)];
  return !m.pending && !m.sending && !hold_mailboxes_;
}

int Bxcan::free_mailboxes() const {
  if (!clocked()) return 0;
  int n = 0;
  for (int i = 0; i < 3; ++i) n += mailbox_empty(i) ? 1 : 0;
  return n;
}

// The mailbox's registers become a transmission request.
void Bxcan::request(int n) {
  const auto &r = tx_regs_[static_cast<size_t>(n)];
  CanFrame f;
  f.ext = (r[0] & kIde) != 0U;
  f.id = f.ext ? r[0] >> 3 : r[0] >> 21;
  f.rtr = (r[0] & kRtr) != 0U;
  f.dlc = static_cast<uint8_t>(r[1] & 0xFU);
  for (int i = 0; i < 4; ++i) {
    f.data[i] = static_cast<uint8_t>(r[2] >> (8 * i));
    f.data[4 + i] = static_cast<uint8_t>(r[3] >> (8 * i));
  }
  Mailbox &m = tx_[static_cast<size_t>(n)];
  m = Mailbox{};
  m.pending = true;
  m.seq = ++seq_;
  m.frame = as_stored(f);
  update_irqs();
  bus().kick();
}

// Encodes the frame into the lowest-numbered empty mailbox's registers and goes through request(),
// so direct callers and register writes share one path and the registers read back what was sent.
int Bxcan::add(const CanFrame &frame) {
  if (!clocked()) return -1;
  for (int i = 0; i < 3; ++i) {
    if (!mailbox_empty(i)) continue;
    auto &r = tx_regs_[static_cast<size_t>(i)];
    const uint32_t id = frame.ext ? (frame.id & 0x1FFFFFFFU) << 3 : (frame.id & 0x7FFU) << 21;
    r[0] = id | (frame.ext ? kIde : 0U) | (frame.rtr ? kRtr : 0U);
    r[1] = frame.dlc & 0xFU;
    r[2] = r[3] = 0;
    for (int b = 0; b < 4; ++b) {
      r[2] |= static_cast<uint32_t>(frame.data[b]) << (8 * b);
      r[3] |= static_cast<uint32_t>(frame.data[4 + b]) << (8 * b);
    }
    request(i);
    return i;
  }
  return -1;
}

// A frame on the bus finishes its attempt, and is dropped only if it fails.
void Bxcan::abort(uint32_t mailbox_mask) {
  if (!clocked()) return;
  for (size_t i = 0; i < tx_.size(); ++i) {
    Mailbox &m = tx_[i];
    if ((mailbox_mask & (1U << i)) == 0) continue;
    // The link still owes a tx_result() for this mailbox, so the abort is only noted here and
    // settled there.
    if (m.sending) {
      m.abrq = true;
      continue;
    }
    if (!m.pending) continue;
    m.pending = false;
    m.rqcp = true;
    m.txok = false;
  }
  update_irqs();
}

void Bxcan::clear_rqcp(int n) {
  if (!clocked()) return;
  Mailbox &m = tx_[static_cast<size_t>(n)];
  m.rqcp = m.txok = m.alst = m.terr = false;
}

// Tells whether mailbox a goes out ahead of b: by request order with txfp, otherwise by
// arbitration, with equal frames decided by the lower mailbox number.
bool Bxcan::before(int a, int b) const {
  const Mailbox &ma = tx_[static_cast<size_t>(a)];
  const Mailbox &mb = tx_[static_cast<size_t>(b)];
  if (set_.txfp) return ma.seq < mb.seq;
  const int c = arbitration_compare(ma.frame, mb.frame);
  return c != 0 ? c < 0 : a < b;
}

// Hands the link the mailbox that goes first and marks it as in flight. Each frame taken must be
// answered by tx_result(), because sending_ blocks further candidates until then.
bool Bxcan::tx_candidate(CanFrame &frame) {
  if (!active() || set_.silent || sending_ >= 0) return false;
  int best = -1;
  for (int i = 0; i < 3; ++i) {
    if (!tx_[static_cast<size_t>(i)].pending) continue;
    if (best < 0 || before(i, best)) best = i;
  }
  if (best < 0) return false;
  Mailbox &m = tx_[static_cast<size_t>(best)];
  m.sending = true;
  m.pending = false;
  sending_ = best;
  frame = m.frame;
  return true;
}

void Bxcan::tx_result(TxResult result) {
  if (sending_ < 0) return;
  // The error states are captured before the counters move, so that error_state_changed() can tell
  // a crossing from a state that already held.
  const bool was_ewg = ewg(), was_epv = epv(), was_bof = bus_off_;
  Mailbox &m = tx_[static_cast<size_t>(sending_)];
  m.sending = false;
  sending_ = -1;
  const bool aborted = m.abrq;
  m.abrq = false;
  bool done = true;
  switch (result) {
    case TxResult::Ok:
      m.txok = true;
      lec_ = kLecNone;
      if (tec_ > 0) --tec_;
      break;
    case TxResult::Lost:
      m.alst = true;
      done = set_.nart;
      break;
    case TxResult::NoAck:
      m.terr = true;
      lec_ = kLecAck;
      // An error-passive transmitter whose only fault is the missing
      // acknowledgement does not count it: a lone node never goes bus-off.
      if (!was_epv) tec_ += 8;
      done = set_.nart;
      break;
    case TxResult::BitError:
      m.terr = true;
      lec_ = kLecBitDominant;
      // Bit errors count even when error-passive: from zero, the 32nd brings the counter to 256
      // and causes bus-off.
      tec_ += 8;
      done = set_.nart;
      break;
  }
  // An attempt that fails without nart goes back to pending and keeps its seq, and so its place in
  // request order. A noted abort ends it instead; if the frame got through anyway, txok remains
  // set.
  if (done || aborted) {
    m.rqcp = true;
  } else {
    m.pending = true;  // tried again when the bus is free
  }
  error_state_changed(was_ewg, was_epv, was_bof);
  update_irqs();
  for (const Mailbox &mb : tx_) {
    if (mb.pending) {
      bus().kick();
      break;
    }
  }
}

// --- Reception ------------------------------------------------------------------------

void Bxcan::rx_frame(const CanFrame &frame) {
  if (!listening()) return;
  // A good frame takes an error-passive receiver straight back below the limit; otherwise the
  // count drops by one. This happens before filtering, so frames no filter accepts also count.
  if (rec_ > 127) {
    rec_ = 119;
    report_state();
  } else if (rec_ > 0) {
    --rec_;
  }
  uint32_t fmi = 0;
  const int fifo = can_filters().match(index_, frame, &fmi);
  if (fifo < 0) return;
  const RxSlot slot{as_stored(frame), fmi};
  auto &q = rx_[static_cast<size_t>(fifo)];
  if (count_[fifo] < 3) {
    q[static_cast<size_t>(count_[fifo]++)] = slot;
    if (count_[fifo] == 3) full_[fifo] = true;
  } else {
    // Not locked: the newest frame replaces the last one stored.
    if (!set_.rflm) q[2] = slot;
    fovr_[fifo] = true;
  }
  update_irqs();
}

void Bxcan::rx_error() {
  if (!listening()) return;
  const bool was_ewg = ewg(), was_epv = epv(), was_bof = bus_off_;
  if (rec_ < 255) ++rec_;
  lec_ = kLecStuff;
  error_state_changed(was_ewg, was_epv, was_bof);
  update_irqs();
}

int Bxcan::level(int fifo) const { return clocked() ? count_[fifo] : 0; }

const Bxcan::RxSlot *Bxcan::oldest(int fifo) const {
  return level(fifo) > 0 ? &rx_[static_cast<size_t>(fifo)][0] : nullptr;
}

// Drops the oldest frame and moves the others up, so slot 0 is the one to read. Frames left behind
// request the interrupt again through update_irqs().
void Bxcan::release(int fifo) {
  if (level(fifo) == 0) return;
  auto &q = rx_[static_cast<size_t>(fifo)];
  q[0] = q[1];
  q[1] = q[2];
  q[2] = RxSlot{};
  --count_[fifo];
  full_[fifo] = false;
  update_irqs();
}

void Bxcan::clear_full(int fifo) {
  if (clocked()) full_[fifo] = false;
}

void Bxcan::clear_overrun(int fifo) {
  if (clocked()) fovr_[fifo] = false;
}

// --- Errors and interrupts ----------------------------------------------------------------

void Bxcan::error_state_changed(bool was_ewg, bool was_epv, bool was_bof) {
  if (tec_ > 255 && !bus_off_) bus_off_ = true;
  const bool now_ewg = tec_ >= 96 || rec_ >= 96;
  const bool now_epv = tec_ > 127 || rec_ > 127;
  const Time t = kernel().now();
  const int n = number();
  if (now_epv && !was_epv) kernel().notify([&](Observer &o) { o.on_can_error(t, n, "error-passive"); });
  if (bus_off_ && !was_bof) {
    kernel().notify([&](Observer &o) { o.on_can_error(t, n, "bus-off"); });
    // With abom recovery starts by itself, without a pass through initialisation mode.
    if (set_.abom && mode_ == Mode::Normal) start_wait(Wait::Recovery, kRecoveryOccurrences);
  }
  if ((now_ewg && !was_ewg && (ier_ & kEWGIE) != 0) || (now_epv && !was_epv && (ier_ & kEPVIE) != 0) ||
      (bus_off_ && !was_bof && (ier_ & kBOFIE) != 0) || (lec_ != kLecNone && (ier_ & kLECIE) != 0)) {
    erri_ = true;
  }
  report_state();
}

void Bxcan::report_state() {
  const ErrorState now = bus_off_                     ? ErrorState::BusOff
                         : (tec_ > 127 || rec_ > 127) ? ErrorState::Passive
                                                      : ErrorState::Active;
  if (now == state_said_) return;
  state_said_ = now;
  // Indexed by ErrorState, so the order must match that enumeration.
  static constexpr const char *kNames[] = {"error-active", "error-passive", "bus-off"};
  const char *name = kNames[static_cast<int>(now)];
  const Time t = kernel().now();
  const int n = number();
  kernel().notify([&](Observer &o) { o.on_can_state(t, n, name); });
}

void Bxcan::clear_erri() {
  if (clocked()) erri_ = false;
}

// Only sets interrupts pending; it never withdraws one, so clearing a flag does not cancel a
// request already made.
void Bxcan::update_irqs() {
  if (!clocked()) return;
  Kernel &k = kernel();
  const auto on = [this](uint32_t bit) { return (ier_ & bit) != 0; };
  bool tx = false;
  for (const Mailbox &m : tx_) tx = tx || m.rqcp;
  if (on(kTMEIE) && tx) k.set_pending(kTxIrq[index_]);
  if ((on(kFMPIE0) && count_[0] > 0) || (on(kFFIE0) && full_[0]) || (on(kFOVIE0) && fovr_[0])) {
    k.set_pending(kRx0Irq[index_]);
  }
  if ((on(kFMPIE1) && count_[1] > 0) || (on(kFFIE1) && full_[1]) || (on(kFOVIE1) && fovr_[1])) {
    k.set_pending(kRx1Irq[index_]);
  }
  if ((on(kERRIE) && erri_) || (on(kWkuie) && wkui_) || (on(kSlkie) && slaki_)) k.set_pending(kSceIrq[index_]);
}

void Bxcan::hold_mode_acks(bool on) {
  hold_acks_ = on;
  if (on) return;
  for (int n = 1; n <= 2; ++n) {
    // Requests made under the hold have no timer left once it expired; this starts their
    // acknowledgement or synchronisation again.
    if (bxcan(n).clocked()) bxcan(n).update_mode();
  }
}

}  // namespace sim
