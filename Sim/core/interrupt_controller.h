// The interrupt controller's state and arithmetic: pending, enabled and
// level-held lines, priorities and grouping, PRIMASK, and the stack of the
// handlers running. What takes a vector and calls its handler is the
// kernel's (kernel.h); the NVIC/SCB registers are Sim/models/scs.cpp.
//
// Every field is run state: a snapshot copies the object whole.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "stm32f407.h"

namespace sim {

// Exceptions and interrupts by vector index: IRQn + 16 (SysTick 15, device
// interrupts from 16).
constexpr int kVectorCount = 16 + BHAL_DEVICE_IRQ_COUNT;
constexpr int vector_of(int irqn) { return irqn + 16; }
constexpr int kThreadPriority = 256;

class InterruptController {
 public:
  InterruptController();
  // As the chip leaves reset: nothing pending or enabled, every priority 0,
  // four preemption bits, PRIMASK clear, no handler running.
  void reset();

  // --- Priorities --------------------------------------------------------
  void set_priority_grouping(uint32_t preempt_bits);
  uint32_t priority_grouping() const { return preempt_bits_; }
  void set_priority(int irqn, uint32_t preempt, uint32_t sub);
  uint32_t preempt_priority(int irqn) const;
  void set_raw_priority(int irqn, uint32_t raw4);
  uint32_t raw_priority(int irqn) const { return raw_prio_[static_cast<size_t>(vector_of(irqn))]; }
  int vector_group(int v) const { return group_[static_cast<size_t>(v)]; }

  // --- Lines -------------------------------------------------------------
  void enable_irq(int irqn, bool on);
  bool irq_enabled(int irqn) const { return bit(enabled_bits_, static_cast<unsigned>(vector_of(irqn))); }
  void set_pending_vector(unsigned v) { pending_[v / 64U] |= (1ULL << (v % 64U)); }
  void clear_pending_vector(unsigned v) { pending_[v / 64U] &= ~(1ULL << (v % 64U)); }
  bool pending_vector(unsigned v) const { return bit(pending_, v); }
  bool any_pending() const { return (pending_[0] | pending_[1]) != 0; }
  void set_line_level_vector(unsigned v, bool on) {
    if (on) {
      levels_[v / 64U] |= (1ULL << (v % 64U));
    } else {
      levels_[v / 64U] &= ~(1ULL << (v % 64U));
    }
  }
  bool line_level_vector(unsigned v) const { return bit(levels_, v); }
  void clear_line_levels() { levels_[0] = levels_[1] = 0; }

  // --- What runs -----------------------------------------------------------
  void set_primask(bool on) {
    primask_ = on;
    update_level();
  }
  bool primask() const { return primask_; }
  size_t depth() const { return depth_; }
  // Group priority the core runs at now (kThreadPriority in the main loop).
  int execution_priority() const { return depth_ == 0 ? kThreadPriority : exec_stack_[depth_ - 1]; }
  int active_vector() const { return depth_ == 0 ? -1 : active_stack_[depth_ - 1]; }
  bool active(int irqn) const;
  // A handler of vector v entered, its pending bit cleared: it runs at its
  // group, below the level before, so PRIMASK holds back none of it.
  void enter(int v) {
    const auto u = static_cast<unsigned>(v);
    clear_pending_vector(u);
    const int group = vector_group(v);
    exec_stack_[depth_] = group;
    active_stack_[depth_] = v;
    ++depth_;
    level_ = group <= 0 ? kFaultLevels + group + 2 : group + 2;
  }
  void leave() {
    if (depth_ > 0) --depth_;
    update_level();
  }
  bool full() const { return depth_ == kMaxNesting; }
  // The level worked out again from what runs and PRIMASK.
  void relevel() { update_level(); }

  // --- The takeable vector, worked out lazily ------------------------------
  // kDirty: set by any change of pending, enable, priority or mask; the
  // next preemption point works out what can be taken (kTakeable: the best
  // pending vector preempts what runs now, best_vector() and best_group()
  // hold it).
  static constexpr uint8_t kDirty = 1, kTakeable = 2;
  uint8_t flags() const { return flags_; }
  void mark_dirty() { flags_ |= kDirty; }
  void clear_flags() { flags_ = 0; }
  void note_best(int v) {
    best_vector_ = v;
    best_group_ = vector_group(v);
    flags_ = kTakeable;
  }
  int best_vector() const { return best_vector_; }
  int best_group() const { return best_group_; }
  // The vector that preempts what runs now, -1 for none. Inline: nothing
  // pending, or one line, the case around every handler.
  int takeable_now() const {
    const uint64_t p0 = pending_[0];
    const uint64_t p1 = pending_[1];
    if ((p0 | p1) == 0) return -1;
    const VectorMask &m = masks_[static_cast<size_t>(level_)];
    const uint64_t low = p0 & m.bits[0];
    const uint64_t high = p1 & m.bits[1];
    if (high == 0) {
      if (low == 0) return -1;
      if ((low & (low - 1)) == 0) return __builtin_ctzll(low);
    } else if (low == 0 && (high & (high - 1)) == 0) {
      return 64 + __builtin_ctzll(high);
    }
    return best_of(low, high);
  }
  // The best pending and enabled vector whatever runs now, and its group.
  int best_pending(int *group) const;
  // Inside a handler of group 0 or below only a fault (vectors 2..6) wakes
  // or preempts.
  static constexpr uint64_t kFaults = 0x7CULL;
  bool fault_pending() const { return (pending_[0] & kFaults) != 0; }

 private:
  static bool bit(const uint64_t (&w)[2], unsigned v) { return ((w[v / 64U] >> (v % 64U)) & 1U) != 0; }
  int best_of(uint64_t low, uint64_t high) const;
  uint32_t group_of(uint32_t raw) const;
  void update_rank(int v);
  // The vectors that would preempt at each level, from the enables and
  // priorities, worked out when those change (at set-up): taking an
  // interrupt then tests the pending lines against one pair of words.
  void update_masks();
  // The level of what runs now: the group priority the core runs at, and
  // PRIMASK, which holds back every group from 0 up.
  void update_level() {
    const int limit = depth_ == 0 ? kThreadPriority : exec_stack_[depth_ - 1];
    if (limit <= 0) {
      level_ = kFaultLevels + limit + 2;
    } else {
      level_ = primask_ ? 2 : std::min(limit + 2, kGroupLevels - 1);
    }
  }

  uint32_t preempt_bits_ = 4;
  std::array<uint8_t, kVectorCount> raw_prio_{};
  std::array<uint16_t, kVectorCount> rank_{};
  std::array<int8_t, kVectorCount> group_{};  // rank_'s group priority, looked up on every take
  uint64_t pending_[2] = {0, 0};
  uint64_t levels_[2] = {0, 0};
  uint64_t enabled_bits_[2] = {0, 0};
  uint8_t flags_ = 0;
  int best_vector_ = -1;
  int best_group_ = kThreadPriority + 1;
  bool primask_ = false;
  // masks_[i]: the enabled vectors of a group below i - 2 (kGroupLevels - 1:
  // every one). Inside a handler running at group 0 or below only the faults
  // preempt: masks_[kFaultLevels + i] for i = 0..2.
  struct VectorMask {
    uint64_t bits[2];
  };
  static constexpr int kGroupLevels = 19;
  static constexpr int kFaultLevels = kGroupLevels;
  std::array<VectorMask, kGroupLevels + 3> masks_{};
  int level_ = kGroupLevels - 1;
  // Nesting is bounded by the number of distinct priorities (and faults):
  // each handler taken over another is of a lower group.
  static constexpr size_t kMaxNesting = 24;
  static_assert(kMaxNesting > kGroupLevels, "a handler of every group, nested");
  std::array<int, kMaxNesting> exec_stack_{};
  std::array<int, kMaxNesting> active_stack_{};
  size_t depth_ = 0;
};

}  // namespace sim
