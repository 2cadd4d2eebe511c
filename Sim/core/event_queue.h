// The virtual clock's event queue: a timer is a slot with at most one due
// time. Due events fire in time order; ties in the order they were
// scheduled. The scheduled slots form one list in that order: a board keeps a
// handful scheduled, and the ones rescheduled every few microseconds land at
// or near its front, so the walk to their place is a step or two.
#pragma once

#include <array>

#include "time.h"

namespace sim {

class EventQueue {
 public:
  using TimerFn = void (*)(void *ctx);

  EventQueue() { clear(); }

  // Registered once, at set-up; aborts past kMaxTimers.
  int add_timer(TimerFn fn, void *ctx);
  // At `now` at the earliest.
  void schedule(int slot, Time at, Time now);
  void cancel(int slot);
  Time due(int slot) const { return run_.slots[static_cast<size_t>(slot)].at; }
  // The first slot's time, kNever with none.
  Time next_due() const { return run_.next_due; }
  // Fires every event due up to `now` in order; a callback may schedule and
  // cancel (it runs with its own slot unscheduled).
  void fire_due(const Time &now);
  // No slot scheduled (the registrations stay).
  void clear();

  // The scheduled times: run state, saved and restored whole by snapshots.
  // What a slot calls is the host's, registered once.
  static constexpr int kMaxTimers = 63;
  struct TimerSlot {
    Time at = kNever;
    int next = 0;
    int prev = 0;
  };
  struct Run {
    // Circular through an anchor slot past the last one, whose time
    // (kNever) ends every walk; a slot is in the list exactly while it is
    // due at some time.
    std::array<TimerSlot, kMaxTimers + 1> slots{};
    Time next_due = kNever;
  };
  Run &run() { return run_; }
  const Run &run() const { return run_; }

 private:
  static constexpr int kAnchor = kMaxTimers;
  struct TimerTarget {
    TimerFn fn = nullptr;
    void *ctx = nullptr;
  };
  void unlink(TimerSlot &t) {
    run_.slots[static_cast<size_t>(t.prev)].next = t.next;
    run_.slots[static_cast<size_t>(t.next)].prev = t.prev;
  }

  Run run_;
  std::array<TimerTarget, kMaxTimers> targets_{};
  int count_ = 0;
};

// Inline: the kernel's calls, on every event, reach them in one step.
// After every slot due at the same time or earlier: a tie keeps the
// earlier-scheduled event first.
inline void EventQueue::schedule(int slot, Time at, Time now) {
  TimerSlot *const ts = run_.slots.data();
  TimerSlot &t = ts[slot];
  if (at < now) at = now;
  if (t.at != kNever) {
    unlink(t);
    run_.next_due = ts[ts[kAnchor].next].at;
  }
  t.at = at;
  const int first = ts[kAnchor].next;
  if (at < run_.next_due) {
    // Before every other, the common case of a slot rescheduled by its own
    // callback: the new first.
    t.prev = kAnchor;
    t.next = first;
    ts[kAnchor].next = slot;
    ts[first].prev = slot;
    run_.next_due = at;
  } else if (at != kNever) {
    int p = ts[first].next;
    while (ts[p].at <= at) p = ts[p].next;
    const int q = ts[p].prev;
    t.next = p;
    t.prev = q;
    ts[q].next = slot;
    ts[p].prev = slot;
  }
}

inline void EventQueue::cancel(int slot) {
  TimerSlot &t = run_.slots[static_cast<size_t>(slot)];
  if (t.at == kNever) return;
  unlink(t);
  t.at = kNever;
  run_.next_due = run_.slots[static_cast<size_t>(run_.slots[kAnchor].next)].at;
}

// A slot leaves the list before its callback runs: no longer due (due() and
// cancel() see it so), and rescheduling it from there, the common case,
// places it once. `now` is read afresh each round: a callback never moves
// it, but it lives where the register seam reads it.
inline void EventQueue::fire_due(const Time &now) {
  TimerSlot *const ts = run_.slots.data();
  while (run_.next_due <= now) {
    const int slot = ts[kAnchor].next;
    TimerSlot &t = ts[slot];
    const int next = t.next;
    ts[kAnchor].next = next;
    ts[next].prev = kAnchor;
    run_.next_due = ts[next].at;
    t.at = kNever;
    const TimerTarget &target = targets_[static_cast<size_t>(slot)];
    target.fn(target.ctx);
  }
}

}  // namespace sim
