#include "bxcan.h"

#include <algorithm>
#include <cstddef>

#include "clock_gate.h"
#include "core/kernel.h"
#include "core/snapshot.h"
#include "rcc.h"
#include "fields/can.h"
#include "stm32f407_regs.h"
#include "world/wiring.h"

namespace sim {

namespace {

// Register offsets in the block, from the chip's layout.
constexpr uint32_t kMcr = offsetof(CAN_TypeDef, MCR);
constexpr uint32_t kMsr = offsetof(CAN_TypeDef, MSR);
constexpr uint32_t kTsr = offsetof(CAN_TypeDef, TSR);
constexpr uint32_t kRf0r = offsetof(CAN_TypeDef, RF0R);
constexpr uint32_t kRf1r = offsetof(CAN_TypeDef, RF1R);
constexpr uint32_t kIer = offsetof(CAN_TypeDef, IER);
constexpr uint32_t kEsr = offsetof(CAN_TypeDef, ESR);
constexpr uint32_t kBtr = offsetof(CAN_TypeDef, BTR);
constexpr uint32_t kTxBoxes = offsetof(CAN_TypeDef, sTxMailBox);
constexpr uint32_t kRxBoxes = offsetof(CAN_TypeDef, sFIFOMailBox);
constexpr uint32_t kBoxStride = sizeof(CAN_TxMailBox);
constexpr uint32_t kFmr = offsetof(CAN_TypeDef, FMR);
constexpr uint32_t kFm1r = offsetof(CAN_TypeDef, FM1R);
constexpr uint32_t kFs1r = offsetof(CAN_TypeDef, FS1R);
constexpr uint32_t kFfa1r = offsetof(CAN_TypeDef, FFA1R);
constexpr uint32_t kFa1r = offsetof(CAN_TypeDef, FA1R);
constexpr uint32_t kBankRegs = offsetof(CAN_TypeDef, sFilterRegister);
constexpr uint32_t kBlockEnd = sizeof(CAN_TypeDef);

namespace c = stm32f407::can;
using stm32f407::mask_of;
// MCR
constexpr uint32_t kInrq = c::mcr::INRQ.mask();
constexpr uint32_t kSleep = c::mcr::SLEEP.mask();
constexpr uint32_t kTxfp = c::mcr::TXFP.mask();
constexpr uint32_t kRflm = c::mcr::RFLM.mask();
constexpr uint32_t kNart = c::mcr::NART.mask();
constexpr uint32_t kAwum = c::mcr::AWUM.mask();
constexpr uint32_t kAbom = c::mcr::ABOM.mask();
constexpr uint32_t kTtcm = c::mcr::TTCM.mask();
constexpr uint32_t kMasterReset = c::mcr::RESET.mask();
constexpr uint32_t kDbf = c::mcr::DBF.mask();
// MSR
constexpr uint32_t kInak = c::msr::INAK.mask();
constexpr uint32_t kSlak = c::msr::SLAK.mask();
constexpr uint32_t kErri = c::msr::ERRI.mask();
constexpr uint32_t kWkui = c::msr::WKUI.mask();
constexpr uint32_t kSlaki = c::msr::SLAKI.mask();
constexpr uint32_t kTxm = c::msr::TXM.mask();
constexpr uint32_t kRxm = c::msr::RXM.mask();
constexpr uint32_t kSamp = c::msr::SAMP.mask();
constexpr uint32_t kRx = c::msr::RX.mask();
// TSR, mailbox n's byte at 8 n
constexpr uint32_t kRqcp = c::tsr::RQCP0.mask();
constexpr uint32_t kTxok = c::tsr::TXOK0.mask();
constexpr uint32_t kAlst = c::tsr::ALST0.mask();
constexpr uint32_t kTerr = c::tsr::TERR0.mask();
constexpr uint32_t kAbrq = c::tsr::ABRQ0.mask();
constexpr uint32_t kTme0 = c::tsr::TME0.mask();
constexpr uint32_t kLow0 = c::tsr::LOW0.mask();
// RFxR
constexpr uint32_t kFull = c::rfr::FULL.mask();
constexpr uint32_t kFovr = c::rfr::FOVR.mask();
constexpr uint32_t kRfom = c::rfr::RFOM.mask();
// IER: every enable the controller has.
constexpr uint32_t kIerMask = c::ier::ALL;
constexpr uint32_t kWkuie = c::ier::WKUIE.mask();
constexpr uint32_t kSlkie = c::ier::SLKIE.mask();
// BTR: SILM, LBKM, SJW, TS2, TS1, BRP.
constexpr uint32_t kBtrMask = c::btr::ALL;
// TIR: identifier, IDE, RTR, TXRQ; TDTR: TGT and DLC.
constexpr uint32_t kTxrq = c::ir::TXRQ.mask();
constexpr uint32_t kIde = c::ir::IDE.mask();
constexpr uint32_t kRtr = c::ir::RTR.mask();
constexpr uint32_t kTdtrMask = mask_of(c::dtr::TGT, c::dtr::DLC);
// FMR reads its reserved bits as the manual's reset value shows them.
constexpr uint32_t kFmrFixed = 0x2A1C0000U;
}  // namespace

bool Bxcan::hold_acks_ = false;
bool Bxcan::hold_mailboxes_ = false;

// --- Filter banks ----------------------------------------------------------------

CanFilters &can_filters() {
  static CanFilters f;
  return f;
}
static const SnapshotObject snap_can_filters(can_filters());

void CanFilters::reset() {
  init_ = true;
  slave_start_ = 14;
  banks_ = {};
}

bool CanFilters::clocked() const { return gate_on(BHAL_GATE_CAN1); }

void CanFilters::set_init(bool on) {
  if (clocked()) init_ = on;
}

void CanFilters::set_slave_start(uint32_t bank) {
  if (clocked() && init_ && bank <= kBanks) slave_start_ = bank;
}

void CanFilters::set_active(uint32_t bank, bool on) {
  if (clocked() && bank < kBanks) banks_[bank].active = on;
}

void CanFilters::set_list(uint32_t bank, bool list) {
  if (clocked() && init_ && bank < kBanks) banks_[bank].list = list;
}

void CanFilters::set_scale32(uint32_t bank, bool scale32) {
  if (clocked() && init_ && bank < kBanks) banks_[bank].scale32 = scale32;
}

void CanFilters::set_fifo(uint32_t bank, uint32_t fifo) {
  if (clocked() && init_ && bank < kBanks) banks_[bank].fifo = static_cast<uint8_t>(fifo & 1U);
}

void CanFilters::set_registers(uint32_t bank, uint32_t fr1, uint32_t fr2) {
  if (!clocked() || bank >= kBanks) return;
  Bank &b = banks_[bank];
  if (b.active && !init_) return;
  b.fr1 = fr1;
  b.fr2 = fr2;
}

namespace {
// The frame as the filter layouts place it.
uint32_t word32(const CanFrame &f) {
  const uint32_t rtr = f.rtr ? 2U : 0U;
  if (f.ext) return ((f.id & 0x1FFFFFFFU) << 3) | 4U | rtr;
  return ((f.id & 0x7FFU) << 21) | rtr;
}

uint32_t word16(const CanFrame &f) {
  const uint32_t rtr = f.rtr ? 0x10U : 0U;
  if (f.ext) {
    const uint32_t id = f.id & 0x1FFFFFFFU;
    return ((id >> 18) << 5) | rtr | 0x8U | ((id >> 15) & 0x7U);
  }
  return ((f.id & 0x7FFU) << 5) | rtr;
}
}  // namespace

int CanFilters::match(int ctrl, const CanFrame &frame, uint32_t *fmi) const {
  if (!clocked() || init_) return -1;
  const uint32_t first = ctrl == 0 ? 0U : slave_start_;
  const uint32_t last = ctrl == 0 ? slave_start_ : kBanks;
  const uint32_t w32 = word32(frame);
  const uint32_t w16 = word16(frame);
  uint32_t number[2] = {0, 0};
  // Priority: a 32-bit filter before a 16-bit one, a list before a mask,
  // then the lower bank.
  int best_rank = 4;
  int best_fifo = -1;
  uint32_t best_fmi = 0;
  for (uint32_t n = first; n < last; ++n) {
    const Bank &b = banks_[n];
    const uint32_t lo1 = b.fr1 & 0xFFFFU, hi1 = b.fr1 >> 16, lo2 = b.fr2 & 0xFFFFU, hi2 = b.fr2 >> 16;
    int hit = -1;
    uint32_t slots = 0;
    if (b.scale32 && !b.list) {
      slots = 1;
      if (((w32 ^ b.fr1) & b.fr2) == 0) hit = 0;
    } else if (b.scale32) {
      slots = 2;
      if (w32 == b.fr1) {
        hit = 0;
      } else if (w32 == b.fr2) {
        hit = 1;
      }
    } else if (!b.list) {
      slots = 2;
      if (((w16 ^ lo1) & hi1) == 0) {
        hit = 0;
      } else if (((w16 ^ lo2) & hi2) == 0) {
        hit = 1;
      }
    } else {
      slots = 4;
      const uint32_t ids[4] = {lo1, hi1, lo2, hi2};
      for (uint32_t i = 0; i < 4 && hit < 0; ++i) {
        if (w16 == ids[i]) hit = static_cast<int>(i);
      }
    }
    if (b.active && hit >= 0) {
      const int rank = (b.scale32 ? 0 : 2) + (b.list ? 0 : 1);
      if (rank < best_rank) {
        best_rank = rank;
        best_fifo = b.fifo;
        best_fmi = number[b.fifo] + static_cast<uint32_t>(hit);
      }
    }
    number[b.fifo] += slots;
  }
  if (best_fifo >= 0 && fmi != nullptr) *fmi = best_fmi;
  return best_fifo;
}

// --- Controllers -----------------------------------------------------------------

namespace {
constexpr int kTxIrq[2] = {CAN1_TX_IRQn, CAN2_TX_IRQn};
constexpr int kRx0Irq[2] = {CAN1_RX0_IRQn, CAN2_RX0_IRQn};
constexpr int kRx1Irq[2] = {CAN1_RX1_IRQn, CAN2_RX1_IRQn};
constexpr int kSceIrq[2] = {CAN1_SCE_IRQn, CAN2_SCE_IRQn};
// 11 consecutive recessive bits: bus idle, or the end of a frame.
constexpr int kIdleBits = 11;
constexpr int kRecoveryOccurrences = 128;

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
  if (index_ == 0) {
    snapshot_object(hold_acks_);
    snapshot_object(hold_mailboxes_);
  }
}

CanBus &Bxcan::bus() const { return can_bus(index_ + 1); }

void Bxcan::reset() {
  Kernel &k = kernel();
  k.cancel(mode_timer_);
  k.cancel(wait_timer_);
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
  lec_ = kLecNone;
  erri_ = false;
  wkui_ = false;
  slaki_ = false;
  dbf_ = true;
  tx_regs_ = {};
  wait_ = Wait::None;
  wait_left_ = 0;
  bus_idle_ = bus().idle();
  idle_since_ = k.now();
  wait_from_ = k.now();
}

bool Bxcan::clocked() const {
  if (index_ == 0) return gate_on(BHAL_GATE_CAN1);
  return gate_on(BHAL_GATE_CAN2) && gate_on(BHAL_GATE_CAN1);
}

bool Bxcan::rx_routed() const { return signal_routed(index_ == 0 ? Signal::Can1Rx : Signal::Can2Rx); }
bool Bxcan::tx_routed() const { return signal_routed(index_ == 0 ? Signal::Can1Tx : Signal::Can2Tx); }
bool Bxcan::reads_back() const { return rx_routed() && tx_routed(); }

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

void Bxcan::update_mode() {
  Kernel &k = kernel();
  const Mode target = inrq_ ? Mode::Init : (sleep_ ? Mode::Sleep : Mode::Normal);
  if (target != Mode::Normal && wait_ == Wait::Sync) {
    wait_ = Wait::None;
    k.cancel(wait_timer_);
  }
  if (target == mode_) {
    k.cancel(mode_timer_);
    return;
  }
  if (target == Mode::Normal) {
    k.cancel(mode_timer_);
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
  if (k.due(mode_timer_) == kNever) k.schedule(mode_timer_, at);
}

void Bxcan::on_mode_timer(void *ctx) {
  auto *c = static_cast<Bxcan *>(ctx);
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
  wait_from_ = bus_idle_ ? std::max(kernel().now(), idle_since_) : kernel().now();
  schedule_wait();
}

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
    if (bus_off_ && (recovery_armed_ || set_.abom)) {
      start_wait(Wait::Recovery, kRecoveryOccurrences);
      return;
    }
  } else if (was == Wait::Recovery) {
    bus_off_ = false;
    recovery_armed_ = false;
    tec_ = 0;
    rec_ = 0;
  }
  bus().kick();
}

void Bxcan::bus_idle(Time since) {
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
      sleep_ = false;
      update_mode();
    }
    update_irqs();
  }
  if (bus_idle_ && wait_ != Wait::None) {
    const Time bt = bit_time();
    const Time run = k.now() - wait_from_;
    if (bt != kNever && run > 0) wait_left_ -= static_cast<int>(run / (kIdleBits * bt));
    k.cancel(wait_timer_);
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

bool Bxcan::before(int a, int b) const {
  const Mailbox &ma = tx_[static_cast<size_t>(a)];
  const Mailbox &mb = tx_[static_cast<size_t>(b)];
  if (set_.txfp) return ma.seq < mb.seq;
  const int c = arbitration_compare(ma.frame, mb.frame);
  return c != 0 ? c < 0 : a < b;
}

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
      tec_ += 8;
      done = set_.nart;
      break;
  }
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
  if (rec_ > 127) {
    rec_ = 119;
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
    if (set_.abom && mode_ == Mode::Normal) start_wait(Wait::Recovery, kRecoveryOccurrences);
  }
  if ((now_ewg && !was_ewg && (ier_ & kEWGIE) != 0) || (now_epv && !was_epv && (ier_ & kEPVIE) != 0) ||
      (bus_off_ && !was_bof && (ier_ & kBOFIE) != 0) || (lec_ != kLecNone && (ier_ & kLECIE) != 0)) {
    erri_ = true;
  }
}

void Bxcan::clear_erri() {
  if (clocked()) erri_ = false;
}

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

// --- Registers ----------------------------------------------------------------------------

uint32_t CanFilters::read(uint32_t offset) const {
  if (offset == kFmr - kFmr) return kFmrFixed | (slave_start_ << 8) | (init_ ? 1U : 0U);
  const auto bits = [this](auto pick) {
    uint32_t v = 0;
    for (uint32_t n = 0; n < kBanks; ++n) v |= pick(banks_[n]) ? 1U << n : 0U;
    return v;
  };
  switch (offset + kFmr) {
    case kFm1r:
      return bits([](const Bank &b) { return b.list; });
    case kFs1r:
      return bits([](const Bank &b) { return b.scale32; });
    case kFfa1r:
      return bits([](const Bank &b) { return b.fifo != 0; });
    case kFa1r:
      return bits([](const Bank &b) { return b.active; });
    default:
      break;
  }
  const uint32_t at = offset + kFmr;
  if (at >= kBankRegs && at < kBlockEnd) {
    const Bank &b = banks_[(at - kBankRegs) / 8];
    return (at & 4U) == 0 ? b.fr1 : b.fr2;
  }
  return 0;
}

void CanFilters::write(uint32_t offset, uint32_t v) {
  const uint32_t at = offset + kFmr;
  const auto each = [&v](auto set) {
    for (uint32_t n = 0; n < kBanks; ++n) set(n, ((v >> n) & 1U) != 0U);
  };
  switch (at) {
    case kFmr:
      // The start bank is taken while initialisation mode holds.
      if ((v & 1U) != 0U) {
        set_init(true);
        set_slave_start((v >> 8) & 0x3FU);
      } else {
        set_slave_start((v >> 8) & 0x3FU);
        set_init(false);
      }
      return;
    case kFm1r:
      each([this](uint32_t n, bool on) { set_list(n, on); });
      return;
    case kFs1r:
      each([this](uint32_t n, bool on) { set_scale32(n, on); });
      return;
    case kFfa1r:
      each([this](uint32_t n, bool on) { set_fifo(n, on ? 1U : 0U); });
      return;
    case kFa1r:
      each([this](uint32_t n, bool on) { set_active(n, on); });
      return;
    default:
      break;
  }
  if (at >= kBankRegs && at < kBlockEnd) {
    const uint32_t n = (at - kBankRegs) / 8;
    const Bank &b = banks_[n];
    if ((at & 4U) == 0) {
      set_registers(n, v, b.fr2);
    } else {
      set_registers(n, b.fr1, v);
    }
  }
}

uint32_t Bxcan::read_mcr() const {
  uint32_t v = (inrq_ ? kInrq : 0U) | (sleep_ ? kSleep : 0U) | (dbf_ ? kDbf : 0U);
  v |= (set_.txfp ? kTxfp : 0U) | (set_.rflm ? kRflm : 0U) | (set_.nart ? kNart : 0U) |
       (set_.awum ? kAwum : 0U) | (set_.abom ? kAbom : 0U) | (set_.ttcm ? kTtcm : 0U);
  return v;
}

uint32_t Bxcan::read_msr() const {
  uint32_t v = (mode_ == Mode::Init ? kInak : 0U) | (mode_ == Mode::Sleep ? kSlak : 0U);
  v |= (erri_ ? kErri : 0U) | (wkui_ ? kWkui : 0U) | (slaki_ ? kSlaki : 0U);
  const bool on_bus = !bus().idle();
  if (sending_ >= 0) v |= kTxm;
  if (on_bus && sending_ < 0 && listening()) v |= kRxm;
  // The RX pin: recessive when idle, unconnected or shorted; a frame's bits
  // are not followed, so it reads dominant while one is on the bus.
  if (!on_bus || !rx_routed() || bus().line() == LineState::Short) v |= kSamp | kRx;
  return v;
}

uint32_t Bxcan::read_tsr() const {
  uint32_t v = 0;
  int first_free = -1, lowest = -1, busy = 0;
  for (int i = 0; i < 3; ++i) {
    const Mailbox &m = tx_[static_cast<size_t>(i)];
    const uint32_t sh = 8U * static_cast<uint32_t>(i);
    v |= ((m.rqcp ? kRqcp : 0U) | (m.txok ? kTxok : 0U) | (m.alst ? kAlst : 0U) | (m.terr ? kTerr : 0U) |
          (m.abrq ? kAbrq : 0U))
         << sh;
    if (mailbox_empty(i)) {
      v |= kTme0 << i;
      if (first_free < 0) first_free = i;
    } else if (m.pending || m.sending) {
      ++busy;
      if (lowest < 0 || before(lowest, i)) lowest = i;
    }
  }
  if (busy > 1) v |= kLow0 << lowest;
  const int code = first_free >= 0 ? first_free : (lowest >= 0 ? lowest : 0);
  return v | (static_cast<uint32_t>(code) << 24);
}

uint32_t Bxcan::read_rfr(int fifo) const {
  return static_cast<uint32_t>(count_[fifo]) | (full_[fifo] ? kFull : 0U) | (fovr_[fifo] ? kFovr : 0U);
}

uint32_t Bxcan::read_esr() const {
  return (ewg() ? 1U : 0U) | (epv() ? 2U : 0U) | (bof() ? 4U : 0U) | (static_cast<uint32_t>(lec_) << 4) |
         (static_cast<uint32_t>(tec()) << 16) | (static_cast<uint32_t>(rec()) << 24);
}

uint32_t Bxcan::read_btr() const {
  return (set_.silent ? 1U << 31 : 0U) | (set_.loopback ? 1U << 30 : 0U) | ((set_.sjw - 1U) << 24) |
         ((set_.bs2 - 1U) << 20) | ((set_.bs1 - 1U) << 16) | (set_.prescaler - 1U);
}

void Bxcan::write_mcr(uint32_t v) {
  if ((v & kMasterReset) != 0U) {
    reset();
    return;
  }
  set_.txfp = (v & kTxfp) != 0U;
  set_.rflm = (v & kRflm) != 0U;
  set_.nart = (v & kNart) != 0U;
  set_.awum = (v & kAwum) != 0U;
  set_.abom = (v & kAbom) != 0U;
  set_.ttcm = (v & kTtcm) != 0U;
  dbf_ = (v & kDbf) != 0U;
  // Every write is a request, also one that repeats the last.
  inrq_ = (v & kInrq) != 0U;
  sleep_ = (v & kSleep) != 0U;
  update_mode();
}

void Bxcan::hold_mode_acks(bool on) {
  hold_acks_ = on;
  if (on) return;
  for (int n = 1; n <= 2; ++n) {
    if (bxcan(n).clocked()) bxcan(n).update_mode();
  }
}

void Bxcan::write_tsr(uint32_t v) {
  uint32_t abort_mask = 0;
  for (int i = 0; i < 3; ++i) {
    Mailbox &m = tx_[static_cast<size_t>(i)];
    const uint32_t b = v >> (8U * static_cast<uint32_t>(i));
    if ((b & kRqcp) != 0U) {
      m.rqcp = m.txok = m.alst = m.terr = false;
    } else {
      if ((b & kTxok) != 0U) m.txok = false;
      if ((b & kAlst) != 0U) m.alst = false;
      if ((b & kTerr) != 0U) m.terr = false;
    }
    if ((b & kAbrq) != 0U) abort_mask |= 1U << i;
  }
  if (abort_mask != 0U) abort(abort_mask);
}

void Bxcan::write_rfr(int fifo, uint32_t v) {
  if ((v & kFull) != 0U) full_[fifo] = false;
  if ((v & kFovr) != 0U) fovr_[fifo] = false;
  if ((v & kRfom) != 0U) release(fifo);
}

void Bxcan::write_btr(uint32_t v) {
  if (mode_ != Mode::Init) return;
  v &= kBtrMask;
  set_.silent = (v >> 31) != 0U;
  set_.loopback = ((v >> 30) & 1U) != 0U;
  set_.sjw = ((v >> 24) & 3U) + 1U;
  set_.bs2 = ((v >> 20) & 7U) + 1U;
  set_.bs1 = ((v >> 16) & 0xFU) + 1U;
  set_.prescaler = (v & 0x3FFU) + 1U;
}

uint32_t Bxcan::read(uint32_t offset, unsigned size) {
  if (!clocked()) return 0;
  const uint32_t at = offset & ~3U;
  uint32_t v = 0;
  switch (at) {
    case kMcr: v = read_mcr(); break;
    case kMsr: v = read_msr(); break;
    case kTsr: v = read_tsr(); break;
    case kRf0r: v = read_rfr(0); break;
    case kRf1r: v = read_rfr(1); break;
    case kIer: v = ier_; break;
    case kEsr: v = read_esr(); break;
    case kBtr: v = read_btr(); break;
    default:
      if (at >= kTxBoxes && at < kRxBoxes) {
        const uint32_t n = (at - kTxBoxes) / kBoxStride, r = (at - kTxBoxes) % kBoxStride / 4;
        v = tx_regs_[n][r];
        const Mailbox &m = tx_[n];
        if (r == 0 && (m.pending || m.sending)) v |= kTxrq;
      } else if (at >= kRxBoxes && at < kRxBoxes + 2 * kBoxStride) {
        const int fifo = static_cast<int>((at - kRxBoxes) / kBoxStride);
        const uint32_t r = (at - kRxBoxes) % kBoxStride / 4;
        const RxSlot &slot = rx_[static_cast<size_t>(fifo)][0];
        const CanFrame &f = slot.frame;
        if (r == 0) {
          v = (f.ext ? ((f.id & 0x1FFFFFFFU) << 3) | kIde : (f.id & 0x7FFU) << 21) | (f.rtr ? kRtr : 0U);
        } else if (r == 1) {
          v = (f.dlc & 0xFU) | (slot.fmi << 8);
        } else {
          const int base = r == 2 ? 0 : 4;
          for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(f.data[base + i]) << (8 * i);
        }
      } else if (index_ == 0 && at >= kFmr && at < kBlockEnd) {
        v = can_filters().read(at - kFmr);
      }
      break;
  }
  if (size == 4) return v;
  const uint32_t shift = (offset & 3U) * 8U;
  return (v >> shift) & (size == 1 ? 0xFFU : 0xFFFFU);
}

void Bxcan::write(uint32_t offset, uint32_t value, unsigned size) {
  if (!clocked() || size != 4) return;
  switch (offset) {
    case kMcr: write_mcr(value); return;
    case kMsr:
      if ((value & kErri) != 0U) erri_ = false;
      if ((value & kWkui) != 0U) wkui_ = false;
      if ((value & kSlaki) != 0U) slaki_ = false;
      return;
    case kTsr: write_tsr(value); return;
    case kRf0r: write_rfr(0, value); return;
    case kRf1r: write_rfr(1, value); return;
    case kIer: set_ier(value & kIerMask); return;
    case kEsr: lec_ = static_cast<uint8_t>((value >> 4) & 7U); return;
    case kBtr: write_btr(value); return;
    default:
      break;
  }
  if (offset >= kTxBoxes && offset < kRxBoxes) {
    const uint32_t n = (offset - kTxBoxes) / kBoxStride, r = (offset - kTxBoxes) % kBoxStride / 4;
    // The mailbox belongs to the hardware until it is empty again.
    if (!mailbox_empty(static_cast<int>(n))) return;
    if (r == 0) {
      tx_regs_[n][0] = value & ~kTxrq;
      if ((value & kTxrq) != 0U) request(static_cast<int>(n));
    } else {
      tx_regs_[n][r] = r == 1 ? value & kTdtrMask : value;
    }
  } else if (index_ == 0 && offset >= kFmr && offset < kBlockEnd) {
    can_filters().write(offset - kFmr, value);
  }
}

}  // namespace sim
