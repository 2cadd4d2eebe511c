#include "interrupt_controller.h"

namespace sim {

InterruptController::InterruptController() {
  for (int v = 0; v < kVectorCount; ++v) update_rank(v);
  update_masks();
}

void InterruptController::reset() {
  depth_ = 0;
  pending_[0] = pending_[1] = 0;
  enabled_bits_[0] = enabled_bits_[1] = 0;
  raw_prio_.fill(0);
  preempt_bits_ = 4;  // four implemented priority bits: all preemption at reset
  for (int v = 0; v < kVectorCount; ++v) update_rank(v);
  primask_ = false;
  update_masks();
  update_level();
  flags_ = 0;
  best_vector_ = -1;
}

void InterruptController::set_priority_grouping(uint32_t preempt_bits) {
  preempt_bits_ = std::min<uint32_t>(preempt_bits, 4U);
  for (int v = 0; v < kVectorCount; ++v) update_rank(v);
  update_masks();
}

uint32_t InterruptController::group_of(uint32_t raw) const { return raw >> (4U - preempt_bits_); }

// Order key of a vector: group priority (NMI and HardFault fixed below
// every group; the other system exceptions from SHPR1-3), then the raw
// priority, which orders the sub-priorities inside a group.
void InterruptController::update_rank(int v) {
  int g;
  uint32_t raw;
  if (v <= vector_of(-13)) {
    g = v == vector_of(-14) ? -2 : -1;  // NMI above HardFault above all
    raw = 0;
  } else {
    raw = raw_prio_[static_cast<size_t>(v)];
    g = static_cast<int>(group_of(raw));
  }
  rank_[static_cast<size_t>(v)] = static_cast<uint16_t>((static_cast<uint32_t>(g + 2) << 4) | raw);
  group_[static_cast<size_t>(v)] = static_cast<int8_t>(g);
}

void InterruptController::set_priority(int irqn, uint32_t preempt, uint32_t sub) {
  const uint32_t sub_bits = 4U - preempt_bits_;
  const uint32_t pre_mask = (1U << preempt_bits_) - 1U;
  const uint32_t sub_mask = (1U << sub_bits) - 1U;
  const uint32_t raw = ((preempt & pre_mask) << sub_bits) | (sub & sub_mask);
  set_raw_priority(irqn, raw);
}

void InterruptController::set_raw_priority(int irqn, uint32_t raw4) {
  raw_prio_[static_cast<size_t>(vector_of(irqn))] = static_cast<uint8_t>(raw4 & 0xFU);
  update_rank(vector_of(irqn));
  update_masks();
}

bool InterruptController::active(int irqn) const {
  const int v = vector_of(irqn);
  for (size_t i = 0; i < depth_; ++i) {
    if (active_stack_[i] == v) return true;
  }
  return false;
}

uint32_t InterruptController::preempt_priority(int irqn) const {
  return group_of(raw_prio_[static_cast<size_t>(vector_of(irqn))]);
}

void InterruptController::enable_irq(int irqn, bool on) {
  const int v = vector_of(irqn);
  if (on) {
    enabled_bits_[v / 64] |= (1ULL << (v % 64));
  } else {
    enabled_bits_[v / 64] &= ~(1ULL << (v % 64));
  }
  update_masks();
}

// Best pending vector: lowest group priority, then sub-priority, then the
// lowest number. Faults (negative priority) come first; the system exceptions
// other than SysTick have no configurable priority here.
int InterruptController::best_of(uint64_t low, uint64_t high) const {
  int best = -1;
  uint32_t best_rank = ~0U;
  for (unsigned w = 0; w < 2; ++w) {
    uint64_t bits = w == 0 ? low : high;
    while (bits != 0) {
      const unsigned v = w * 64U + static_cast<unsigned>(__builtin_ctzll(bits));
      bits &= bits - 1;
      const uint32_t r = rank_[v];
      if (r < best_rank) {  // ascending numbers: a tie keeps the lower one
        best = static_cast<int>(v);
        best_rank = r;
      }
    }
  }
  return best;
}

int InterruptController::best_pending(int *group) const {
  // System exceptions are always enabled; device lines by the NVIC.
  const int best = best_of(pending_[0] & (enabled_bits_[0] | 0xFFFFULL), pending_[1] & enabled_bits_[1]);
  *group = best < 0 ? kThreadPriority + 1 : vector_group(best);
  return best;
}

void InterruptController::update_masks() {
  for (VectorMask &m : masks_) m = VectorMask{{0, 0}};
  for (int v = 0; v < kVectorCount; ++v) {
    const auto u = static_cast<unsigned>(v);
    const uint64_t bit = 1ULL << (u % 64U);
    // System exceptions are always enabled; device lines by the NVIC.
    if (v >= 16 && (enabled_bits_[u / 64U] & bit) == 0) continue;
    for (int i = (rank_[u] >> 4) + 1; i < kGroupLevels; ++i) masks_[static_cast<size_t>(i)].bits[u / 64U] |= bit;
  }
  for (size_t i = 0; i < 3; ++i) masks_[kFaultLevels + i] = VectorMask{{masks_[i].bits[0] & kFaults, 0}};
}

}  // namespace sim
