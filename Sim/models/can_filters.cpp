/*
 * Keeps the acceptance filter state for both CAN controllers and decides which receive FIFO, if
 * any, takes a frame. A register write is split into per-bank settings, and each setter applies
 * its own locking rule, so the path through write() and a direct call obey the same limits. Reads
 * rebuild the register words from that state, and match() tests a frame against one controller's
 * share of the banks. Banks must be set up and initialisation mode left before a frame can pass.
 */
#include "can_filters.h"

#include <algorithm>
#include <cstddef>

#include "bxcan_regs.h"
#include "clock_gate.h"
#include "core/snapshot.h"
#include "stm32f407.h"

namespace sim {

using namespace bxcan_regs;

// --- Filter banks ----------------------------------------------------------------

CanFilters &can_filters() {
  // Built on first call, so the snapshot object below gets a constructed instance during static
  // initialisation.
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

// A start bank equal to kBanks is accepted and leaves CAN2 no banks; a larger one is ignored and
// the old value stays.
void CanFilters::set_slave_start(uint32_t bank) {
  if (clocked() && init_ && bank <= kBanks) slave_start_ = bank;
}

// Unlike the other bank settings this needs no initialisation mode, so a bank can be switched off,
// given new registers and switched on while the rest keep filtering.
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
  // One bit is kept because match() indexes its two counters with it.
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
  // Standard identifier 0x123 in a data frame gives 0x24600000.
  const uint32_t rtr = f.rtr ? 2U : 0U;
  if (f.ext) return ((f.id & 0x1FFFFFFFU) << 3) | 4U | rtr;
  return ((f.id & 0x7FFU) << 21) | rtr;
}

uint32_t word16(const CanFrame &f) {
  const uint32_t rtr = f.rtr ? 0x10U : 0U;
  if (f.ext) {
    const uint32_t id = f.id & 0x1FFFFFFFU;
    // Only the top 14 bits of an extended identifier fit: 0x18DAF110 gives 0xC6CD, and identifiers
    // differing only in their low 15 bits look alike here.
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
  // Filter numbers run separately per FIFO and start from zero at the controller's first bank.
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
      // Only bits set in the mask are compared, so a zero mask takes every frame.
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
      // Ranks run from 0 to 3; the strict comparison leaves a tie with the lower bank.
      if (rank < best_rank) {
        best_rank = rank;
        best_fifo = b.fifo;
        best_fmi = number[b.fifo] + static_cast<uint32_t>(hit);
      }
    }
    // Inactive banks count too. With a 32-bit mask bank and a 16-bit list bank ahead on the same
    // FIFO, the next bank's first filter is number 5.
    number[b.fifo] += slots;
  }
  if (best_fifo >= 0 && fmi != nullptr) *fmi = best_fmi;
  return best_fifo;
}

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
        // Initialisation mode comes first here, or the start bank in the same write would be
        // refused.
        set_init(true);
        set_slave_start((v >> 8) & 0x3FU);
      } else {
        // Leaving takes the opposite order: in initialisation mode, 0x1400 sets start bank 20 and
        // then ends the mode.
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
      // The other word is passed back as it stands, so a write changes one register of the pair.
      set_registers(n, v, b.fr2);
    } else {
      set_registers(n, b.fr1, v);
    }
  }
}

}  // namespace sim
