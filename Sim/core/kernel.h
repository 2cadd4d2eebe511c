// The simulator's kernel: virtual clock and event queue, the interrupt
// controller, the firmware's execution context, reset.
//
// Exactly one context runs at a time. The firmware runs on its own fiber; the
// host (a test, the tool) drives it with run_until(). Interrupt handlers run
// nested on the firmware's stack, taken at preemption points, which are every
// call into the board layer. Time advances only in idle(): when the firmware
// waits for nothing but time.
#pragma once

#include <ucontext.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "bus.h"
#include "events.h"
#include "time.h"

namespace sim {

// Exceptions and interrupts by vector index: IRQn + 16 (SysTick 15, device
// interrupts from 16).
constexpr int kVectorCount = 16 + BHAL_DEVICE_IRQ_COUNT;
constexpr int vector_of(int irqn) { return irqn + 16; }
constexpr int kThreadPriority = 256;

class Kernel {
 public:
  using TimerFn = void (*)(void *ctx);
  using Handler = void (*)();
  using Hook = void (*)();

  Kernel();

  // --- Event queue -------------------------------------------------------
  // A timer is a slot with at most one pending due time. Due events fire in
  // time order; ties in the order they were scheduled. The scheduled slots
  // form one list in that order: a board keeps a handful scheduled, and the
  // ones rescheduled every few microseconds land at or near its front, so
  // the walk to their place is a step or two. `hot` is taken and changes
  // nothing: every slot is kept alike.
  int add_timer(TimerFn fn, void *ctx, bool hot = false);
  void schedule(int slot, Time at);
  void cancel(int slot);
  Time due(int slot) const { return slots_[static_cast<size_t>(slot)].at; }
  Time now() const { return now_; }
  Time next_due() const { return next_due_; }

  // --- Interrupt controller ----------------------------------------------
  void set_priority_grouping(uint32_t preempt_bits);
  uint32_t priority_grouping() const { return preempt_bits_; }
  void set_priority(int irqn, uint32_t preempt, uint32_t sub);
  uint32_t preempt_priority(int irqn) const;
  // The implemented priority bits (the top four of the NVIC's byte), as the
  // priority registers hold them whatever the grouping.
  void set_raw_priority(int irqn, uint32_t raw4);
  uint32_t raw_priority(int irqn) const { return raw_prio_[static_cast<size_t>(vector_of(irqn))]; }
  bool active(int irqn) const;
  void enable_irq(int irqn, bool on);
  bool irq_enabled(int irqn) const {
    const auto v = static_cast<unsigned>(vector_of(irqn));
    return ((enabled_bits_[v / 64U] >> (v % 64U)) & 1U) != 0;
  }
  // Inline: the models raise and drop their lines on the hottest paths.
  void set_pending(int irqn) {
    const auto v = static_cast<unsigned>(vector_of(irqn));
    pending_[v / 64U] |= (1ULL << (v % 64U));
    mark_nvic_dirty();
  }
  void clear_pending(int irqn) {
    const auto v = static_cast<unsigned>(vector_of(irqn));
    pending_[v / 64U] &= ~(1ULL << (v % 64U));
    mark_nvic_dirty();
  }
  bool pending(int irqn) const {
    const auto v = static_cast<unsigned>(vector_of(irqn));
    return ((pending_[v / 64U] >> (v % 64U)) & 1U) != 0;
  }
  void set_primask(bool on);
  bool primask() const { return primask_; }
  // Group priority the core runs at now (kThreadPriority in the main loop).
  int execution_priority() const { return depth_ == 0 ? kThreadPriority : exec_stack_[depth_ - 1]; }
  int active_vector() const { return depth_ == 0 ? -1 : active_stack_[depth_ - 1]; }
  void set_vector_table(const std::array<Handler, kVectorCount> *table, Handler default_handler);
  const std::array<Handler, kVectorCount> *vector_table() const { return vectors_ == &kNoVectors ? nullptr : vectors_; }
  Handler default_handler() const { return default_handler_; }

  // --- Execution ---------------------------------------------------------
  inline void preempt() {
    if (now_ >= service_at_) service();
  }
  void service();
  // The firmware has nothing to do but wait: take what is pending, else let
  // time pass to the next event.
  void idle();
  // The main loop's idle pass: let time pass until an interrupt has run (or
  // the host has had its turn), since nothing else changes what the loop
  // acts on.
  void wait_for_interrupt();
  void mark_activity() { activity_ = true; }
  bool take_activity() {
    const bool was = activity_;
    activity_ = false;
    return was;
  }
  bool in_firmware() const { return in_firmware_; }

  // --- A core that takes its own exceptions (the emulated CPU) ------------
  // It runs on the firmware's fiber like the native one, but enters and
  // leaves handlers itself: these drive the clock and the interrupt
  // controller without ever calling a handler from the vector table.
  // Fires the events due up to t in order and leaves the clock at t.
  void advance_to(Time t);
  // End of the host's current run_until().
  Time run_end() const { return until_; }
  // The host has its turn; back when it runs the board again.
  void yield_to_host();
  bool any_pending() const { return (pending_[0] | pending_[1]) != 0; }
  // Vector the core takes now (-1: none) with a group priority limit from
  // BASEPRI (kThreadPriority: no limit).
  int takeable_vector(int limit_group);
  // Pending and enabled, at a group priority above the running one, whatever
  // PRIMASK says: what wakes a sleeping core.
  bool wake_pending();
  int vector_group(int v) const { return group_[static_cast<size_t>(v)]; }
  void set_pending_vector(int v) {
    pending_[static_cast<unsigned>(v) / 64U] |= (1ULL << (static_cast<unsigned>(v) % 64U));
    mark_nvic_dirty();
  }
  void enter_vector(int v);
  void leave_vector();
  size_t nesting() const { return depth_; }
  // Lines a model holds at a level (its flags and enables): a core that
  // still sees a handler's line asserted when the handler returns pends it
  // again, as the NVIC does.
  void set_line_level(int irqn, bool on) {
    const auto v = static_cast<unsigned>(vector_of(irqn));
    if (on) {
      levels_[v / 64U] |= (1ULL << (v % 64U));
    } else {
      levels_[v / 64U] &= ~(1ULL << (v % 64U));
    }
  }
  bool line_level_vector(int v) const {
    return ((levels_[static_cast<unsigned>(v) / 64U] >> (static_cast<unsigned>(v) % 64U)) & 1U) != 0;
  }
  void clear_line_levels() { levels_[0] = levels_[1] = 0; }

  // --- Host side ---------------------------------------------------------
  void power_on();
  void run_until(Time t);
  void run_for(Time d) { run_until(now_ + d); }
  void external_reset();
  // From firmware context (NVIC_SystemReset, the watchdog): the current
  // fiber is abandoned and main starts again on a fresh stack.
  [[noreturn]] void reset_from_firmware(ResetCause cause);
  // From an event (watchdog): resets at once.
  void request_reset(ResetCause cause);
  uint32_t resets() const { return resets_; }

  // Board models reset with the chip; world hooks only at power-on.
  void add_reset_hook(Hook fn, int order);
  void add_world_hook(Hook fn, int order);

  void add_observer(Observer *o);
  void remove_observer(Observer *o);
  const std::vector<Observer *> &observers() const { return observers_; }
  template <class F>
  void notify(F &&f) {
    for (Observer *o : observers_) f(*o);
  }

  // Entry point of the firmware fiber (set by the backend).
  void set_entry(Hook entry) { entry_ = entry; }
  Hook entry() const { return entry_; }

 private:
  // Saves and restores the run state for board snapshots (snapshot.cpp).
  friend struct KernelSnapshot;
  // A slot's place in the event list, run state; a slot is in the list
  // exactly while it is due at some time (at != kNever).
  struct TimerSlot {
    Time at = kNever;
    int next = 0;
    int prev = 0;
  };
  // What a slot calls, the host's: registered once, never part of a
  // snapshot.
  struct TimerTarget {
    TimerFn fn = nullptr;
    void *ctx = nullptr;
  };
  struct OrderedHook {
    Hook fn;
    int order;
  };

  void unlink_slot(TimerSlot &t) {
    slots_[static_cast<size_t>(t.prev)].next = t.next;
    slots_[static_cast<size_t>(t.next)].prev = t.prev;
  }
  void clear_timers();
  // Leaves service_at_ to the caller.
  void fire_due_events();
  void fire_due() {
    fire_due_events();
    update_service_at();
  }
  bool take_pending_interrupts();
  // service(), inline in the main loop's wait, where it runs every pass.
  [[gnu::always_inline]] void serve_all() {
    do {
      if (next_due_ <= now_) fire_due_events();
      if (nvic_flags_ != 0) {
        take_pending_interrupts();
      } else {
        service_at_ = next_due_;
      }
    } while (next_due_ <= now_ || nvic_flags_ != 0);
  }
  // A fault's vector, or one without a handler, told to the observers; the
  // handler that runs.
  [[gnu::cold, gnu::noinline]] Handler report_fault(int v, Handler h);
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
  // best_vector_ and best_group_ hold while kTakeable does.
  void note_takeable(int v) {
    if (v < 0) {
      nvic_flags_ = 0;
      service_at_ = next_due_;
      return;
    }
    best_vector_ = v;
    best_group_ = vector_group(v);
    nvic_flags_ = kTakeable;
    service_at_ = std::numeric_limits<Time>::min();
  }
  void recompute_takeable() { note_takeable(takeable_now()); }
  int best_of(uint64_t low, uint64_t high) const;
  int best_pending(int *group) const;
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
  void chip_reset(ResetCause cause);
  void make_fiber();
  static void switch_context(ucontext_t *from, ucontext_t *to, const void *to_stack, size_t to_size);
  [[noreturn]] void switch_to_host_for_reset();
  static void fiber_main();

  // In g_core_words, where the register seam reads them.
  static constexpr Time &now_ = g_core_words.now;
  static constexpr Time &service_at_ = g_core_words.service_at;
  static constexpr bool &activity_ = g_core_words.activity;
  Time until_ = 0;
  // The first slot's time, kNever with none.
  Time next_due_ = kNever;
  // service_at_: when a preemption point must serve: the next event, or at
  // once while the interrupt controller has something to work out or to take.
  void mark_nvic_dirty() {
    nvic_flags_ |= kDirty;
    service_at_ = std::numeric_limits<Time>::min();
  }
  void update_service_at() {
    service_at_ = nvic_flags_ != 0 ? std::numeric_limits<Time>::min() : next_due_;
  }
  // The list is circular through an anchor slot past the last one, whose
  // time (kNever) ends every walk.
  static constexpr int kMaxTimers = 63;
  static constexpr int kAnchor = kMaxTimers;
  std::array<TimerSlot, kMaxTimers + 1> slots_{};
  std::array<TimerTarget, kMaxTimers> targets_{};
  int timer_count_ = 0;

  uint32_t preempt_bits_ = 4;
  std::array<uint8_t, kVectorCount> raw_prio_{};
  std::array<uint16_t, kVectorCount> rank_{};
  std::array<int8_t, kVectorCount> group_{};  // rank_'s group priority, looked up on every take
  uint64_t pending_[2] = {0, 0};
  uint64_t levels_[2] = {0, 0};
  uint64_t enabled_bits_[2] = {0, 0};
  // kDirty: set by any change of pending, enable, priority or mask; the
  // next preemption point works out what can be taken (kTakeable: the best
  // pending vector preempts what runs now).
  static constexpr uint8_t kDirty = 1, kTakeable = 2;
  uint8_t nvic_flags_ = 0;
  int best_vector_ = -1;
  int best_group_ = kThreadPriority + 1;
  bool primask_ = false;
  // masks_[i]: the enabled vectors of a group below i - 2 (kGroupLevels - 1:
  // every one). Inside a handler running at group 0 or below only the faults
  // (vectors 2..6) preempt: masks_[kFaultLevels + i] for i = 0..2.
  struct VectorMask {
    uint64_t bits[2];
  };
  static constexpr int kGroupLevels = 19;
  static constexpr int kFaultLevels = kGroupLevels;
  std::array<VectorMask, kGroupLevels + 3> masks_{};
  int level_ = kGroupLevels - 1;
  // Nesting is bounded by the number of distinct priorities (and faults).
  static constexpr size_t kMaxNesting = 24;
  std::array<int, kMaxNesting> exec_stack_{};
  std::array<int, kMaxNesting> active_stack_{};
  size_t depth_ = 0;
  // Never null: without a table, one without handlers.
  static const std::array<Handler, kVectorCount> kNoVectors;
  const std::array<Handler, kVectorCount> *vectors_ = &kNoVectors;
  Handler default_handler_ = nullptr;

  bool in_firmware_ = false;
  bool started_ = false;
  bool reset_requested_ = false;
  ResetCause reset_cause_ = ResetCause::PowerOn;
  uint32_t resets_ = 0;
  ucontext_t host_ctx_{};
  ucontext_t fw_ctx_{};
  std::vector<unsigned char> stack_;
  Hook entry_ = nullptr;

  std::vector<OrderedHook> reset_hooks_;
  std::vector<OrderedHook> world_hooks_;
  std::vector<Observer *> observers_;
};

// The simulator's singletons are built before any other static object (the
// models register with the kernel from their constructors), so that the hot
// paths reach them without a guard check: the kernel first, then the models
// the others depend on.
#define SIM_EARLY(level) __attribute__((init_priority(100 + (level))))

extern Kernel g_kernel;
inline Kernel &kernel() { return g_kernel; }

// Registers a reset hook at static initialisation.
struct ResetHook {
  ResetHook(Kernel::Hook fn, int order, bool world = false) {
    if (world) {
      kernel().add_world_hook(fn, order);
    } else {
      kernel().add_reset_hook(fn, order);
    }
  }
};

}  // namespace sim
