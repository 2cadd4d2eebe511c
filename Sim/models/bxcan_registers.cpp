/*
 * Maps bus accesses to a controller's register block onto the state that the rest of the class
 * works with. read() and write() check the clock, then dispatch on the offset to helpers that pack
 * or unpack one register, while the mailbox and FIFO windows are handled in place. Writes that
 * start something call update_mode(), request(), abort(), release() or set_ier(), so register
 * access follows the same rules as direct calls. Filter registers are passed on to the shared
 * filter object, through the first controller alone.
 */
#include "bxcan.h"

#include <algorithm>
#include <cstddef>

#include "bxcan_regs.h"
#include "clock_gate.h"
#include "core/kernel.h"
#include "core/snapshot.h"
#include "stm32f407.h"

namespace sim {

using namespace bxcan_regs;

// --- Register decode -----------------------------------------------------------------

uint32_t Bxcan::read_mcr() const {
  // INRQ and SLEEP read back as requested; whether the mode has followed is shown by INAK and SLAK
  // in read_msr().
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
  if (!on_bus || !rx_routed() || bus().shorted()) v |= kSamp | kRx;
  return v;
}

// Builds the status of the three mailboxes, eight bits apart, plus the empty, lowest-priority and
// code fields. With txfp set, mailbox 0 requested before mailbox 1, and mailbox 2 empty, lowest
// becomes 1 and the code is 2.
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
      // Replaced whenever the current holder would go out ahead of mailbox i, so the loop ends
      // with the one that is sent last.
      if (lowest < 0 || before(lowest, i)) lowest = i;
    }
  }
  // A lowest priority means something only when at least two mailboxes compete.
  if (busy > 1) v |= kLow0 << lowest;
  const int code = first_free >= 0 ? first_free : (lowest >= 0 ? lowest : 0);
  return v | (static_cast<uint32_t>(code) << 24);
}

uint32_t Bxcan::read_rfr(int fifo) const {
  return static_cast<uint32_t>(count_[fifo]) | (full_[fifo] ? kFull : 0U) | (fovr_[fifo] ? kFovr : 0U);
}

uint32_t Bxcan::read_esr() const {
  // tec() caps its value at 255, so a count that went past the bus-off limit still fits its eight
  // bits and does not spill into the receive counter.
  return (ewg() ? 1U : 0U) | (epv() ? 2U : 0U) | (bof() ? 4U : 0U) | (static_cast<uint32_t>(lec_) << 4) |
         (static_cast<uint32_t>(tec()) << 16) | (static_cast<uint32_t>(rec()) << 24);
}

uint32_t Bxcan::read_btr() const {
  // Timing fields hold the value minus one. The reset settings (sjw 2, bs2 3, bs1 4, prescaler 1)
  // read as 0x01230000.
  return (set_.silent ? 1U << 31 : 0U) | (set_.loopback ? 1U << 30 : 0U) | ((set_.sjw - 1U) << 24) |
         ((set_.bs2 - 1U) << 20) | ((set_.bs1 - 1U) << 16) | (set_.prescaler - 1U);
}

void Bxcan::write_mcr(uint32_t v) {
  if ((v & kMasterReset) != 0U) {
    // reset() silently marks the controller error-active. Restoring the last reported state first
    // lets report_state() announce a real change, such as leaving bus-off.
    const ErrorState was = state_said_;
    reset();
    state_said_ = was;
    report_state();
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


// Flags are cleared by writing one, and RQCP takes the mailbox's other result flags with it.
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
  // Runs after the clearing loop, so the RQCP that an immediate abort sets is not wiped by the
  // same write.
  if (abort_mask != 0U) abort(abort_mask);
}

void Bxcan::write_rfr(int fifo, uint32_t v) {
  if ((v & kFull) != 0U) full_[fifo] = false;
  if ((v & kFovr) != 0U) fovr_[fifo] = false;
  // Released last, so that the interrupt check inside release() already sees the flags cleared
  // above.
  if ((v & kRfom) != 0U) release(fifo);
}

// Ignored outside initialisation mode. Adding one keeps each timing value at least 1 (sjw up to 4,
// bs2 8, bs1 16, prescaler 1024), so a bit time is never computed from a zero prescaler.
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
        // TXRQ is never stored with the register; it is derived from the mailbox, so it drops by
        // itself when the request ends.
        if (r == 0 && (m.pending || m.sending)) v |= kTxrq;
      } else if (at >= kRxBoxes && at < kRxBoxes + 2 * kBoxStride) {
        const int fifo = static_cast<int>((at - kRxBoxes) / kBoxStride);
        const uint32_t r = (at - kRxBoxes) % kBoxStride / 4;
        // Only the oldest frame is visible. release() shifts an empty slot in behind it, so a
        // drained FIFO reads as a zeroed frame.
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
  // Narrow reads pick their part out of the full word: a byte read at offset 3 within a word
  // shifts by 24.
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
      // Stored before request() is called, because that builds the frame from these registers.
      // Length and data must therefore be written before the word carrying TXRQ.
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
