// The simulator's kernel: the composition of the virtual clock's event queue
// (event_queue.h), the interrupt controller (interrupt_controller.h), the
// firmware's fiber (fiber.h) and reset (reset.h), and what ties them: when a
// preemption point must serve, taking interrupts, idling, running the board
// from the host.
//
// Exactly one context runs at a time. The firmware runs on its own fiber; the
// host (a test, the tool) drives it with run_until(). Interrupt handlers run
// nested on the firmware's stack, taken at preemption points, which are every
// call into the board layer. Time advances only in idle(): when the firmware
// waits for nothing but time.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "bus.h"
#include "event_queue.h"
#include "events.h"
#include "fiber.h"
#include "interrupt_controller.h"
#include "reset.h"
#include "time.h"

namespace sim {

class Kernel {
 public:
  using TimerFn = EventQueue::TimerFn;
  using Handler = void (*)();
  using Hook = void (*)();

  Kernel();

  // --- Event queue (event_queue.h) ---------------------------------------
  int add_timer(TimerFn fn, void *ctx) { return events_.add_timer(fn, ctx); }
  void schedule(int slot, Time at);
  void cancel(int slot);
  Time due(int slot) const { return events_.due(slot); }
  Time now() const { return now_; }
  Time next_due() const { return events_.next_due(); }

  // --- Interrupt controller (interrupt_controller.h) ---------------------
  // Every change marks the controller: the next preemption point serves.
  void set_priority_grouping(uint32_t preempt_bits) {
    ic_.set_priority_grouping(preempt_bits);
    mark_nvic_dirty();
  }
  uint32_t priority_grouping() const { return ic_.priority_grouping(); }
  void set_priority(int irqn, uint32_t preempt, uint32_t sub) {
    ic_.set_priority(irqn, preempt, sub);
    mark_nvic_dirty();
  }
  uint32_t preempt_priority(int irqn) const { return ic_.preempt_priority(irqn); }
  // The implemented priority bits (the top four of the NVIC's byte), as the
  // priority registers hold them whatever the grouping.
  void set_raw_priority(int irqn, uint32_t raw4) {
    ic_.set_raw_priority(irqn, raw4);
    mark_nvic_dirty();
  }
  uint32_t raw_priority(int irqn) const { return ic_.raw_priority(irqn); }
  bool active(int irqn) const { return ic_.active(irqn); }
  void enable_irq(int irqn, bool on) {
    ic_.enable_irq(irqn, on);
    mark_nvic_dirty();
  }
  bool irq_enabled(int irqn) const { return ic_.irq_enabled(irqn); }
  // Inline: the models raise and drop their lines on the hottest paths.
  void set_pending(int irqn) { set_pending_vector(vector_of(irqn)); }
  void clear_pending(int irqn) {
    ic_.clear_pending_vector(static_cast<unsigned>(vector_of(irqn)));
    mark_nvic_dirty();
  }
  bool pending(int irqn) const { return ic_.pending_vector(static_cast<unsigned>(vector_of(irqn))); }
  void set_primask(bool on) {
    ic_.set_primask(on);
    mark_nvic_dirty();
  }
  bool primask() const { return ic_.primask(); }
  // Group priority the core runs at now (kThreadPriority in the main loop).
  int execution_priority() const { return ic_.execution_priority(); }
  int active_vector() const { return ic_.active_vector(); }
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
  bool in_firmware() const { return fiber_.in_fiber(); }

  // --- A core that takes its own exceptions (the emulated CPU) ------------
  // It runs on the firmware's fiber like the native one, but enters and
  // leaves handlers itself: these drive the clock and the interrupt
  // controller without ever calling a handler from the vector table.
  // Fires the events due up to t in order and leaves the clock at t.
  void advance_to(Time t);
  // End of the host's current run_until().
  Time run_end() const { return until_; }
  // The host has its turn; back when it runs the board again.
  void yield_to_host() { fiber_.leave(); }
  bool any_pending() const { return ic_.any_pending(); }
  // Vector the core takes now (-1: none) with a group priority limit from
  // BASEPRI (kThreadPriority: no limit).
  int takeable_vector(int limit_group);
  // Pending and enabled, at a group priority above the running one, whatever
  // PRIMASK says: what wakes a sleeping core.
  bool wake_pending();
  int vector_group(int v) const { return ic_.vector_group(v); }
  void set_pending_vector(int v) {
    ic_.set_pending_vector(static_cast<unsigned>(v));
    mark_nvic_dirty();
  }
  void enter_vector(int v);
  void leave_vector();
  size_t nesting() const { return ic_.depth(); }
  // Lines a model holds at a level (its flags and enables): a core that
  // still sees a handler's line asserted when the handler returns pends it
  // again, as the NVIC does.
  void set_line_level(int irqn, bool on) { ic_.set_line_level_vector(static_cast<unsigned>(vector_of(irqn)), on); }
  bool line_level_vector(int v) const { return ic_.line_level_vector(static_cast<unsigned>(v)); }
  void clear_line_levels() { ic_.clear_line_levels(); }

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
  uint32_t resets() const { return reset_.run.resets; }

  // Board models reset with the chip; world hooks only at power-on.
  void add_reset_hook(Hook fn, int order) { reset_.add_reset_hook(fn, order); }
  void add_world_hook(Hook fn, int order) { reset_.add_world_hook(fn, order); }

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

  // Leaves service_at_ to the caller.
  void fire_due_events() { events_.fire_due(now_); }
  void fire_due() {
    fire_due_events();
    update_service_at();
  }
  bool take_pending_interrupts();
  // service(), inline in the main loop's wait, where it runs every pass.
  [[gnu::always_inline]] void serve_all() {
    do {
      if (events_.next_due() <= now_) fire_due_events();
      if (ic_.flags() != 0) {
        take_pending_interrupts();
      } else {
        service_at_ = events_.next_due();
      }
    } while (events_.next_due() <= now_ || ic_.flags() != 0);
  }
  // A fault's vector, or one without a handler, told to the observers; the
  // handler that runs.
  [[gnu::cold, gnu::noinline]] Handler report_fault(int v, Handler h);
  // The controller's best takeable vector (v >= 0) or none: a preemption
  // point serves at once, or at the next event.
  void note_takeable(int v) {
    if (v < 0) {
      ic_.clear_flags();
      service_at_ = events_.next_due();
      return;
    }
    ic_.note_best(v);
    service_at_ = std::numeric_limits<Time>::min();
  }
  void recompute_takeable() { note_takeable(ic_.takeable_now()); }
  void chip_reset(ResetCause cause);
  static void fiber_main();

  // In g_core_words, where the register seam reads them.
  static constexpr Time &now_ = g_core_words.now;
  static constexpr Time &service_at_ = g_core_words.service_at;
  static constexpr bool &activity_ = g_core_words.activity;
  // service_at_: when a preemption point must serve: the next event, or at
  // once while the interrupt controller has something to work out or to take.
  void mark_nvic_dirty() {
    ic_.mark_dirty();
    service_at_ = std::numeric_limits<Time>::min();
  }
  void update_service_at() { service_at_ = ic_.flags() != 0 ? std::numeric_limits<Time>::min() : events_.next_due(); }

  // Run state (snapshot.cpp saves each of these whole).
  EventQueue events_;
  InterruptController ic_;
  Fiber fiber_;
  ResetControl reset_;
  Time until_ = 0;

  // The host's: how the CPU backend and the observers are bound.
  // Never null: without a table, one without handlers.
  static const std::array<Handler, kVectorCount> kNoVectors;
  const std::array<Handler, kVectorCount> *vectors_ = &kNoVectors;
  Handler default_handler_ = nullptr;
  Hook entry_ = nullptr;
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
