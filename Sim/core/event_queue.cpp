/*
 * Hands out timer slots in registration order and empties the schedule; clear() links the anchor
 * to itself, so a first insertion needs no special case.
 */
#include "event_queue.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

int EventQueue::add_timer(TimerFn fn, void *ctx) {
  if (count_ == kMaxTimers) {
    std::fprintf(stderr, "sim: more than %d timer slots\n", kMaxTimers);
    std::abort();
  }
  const int slot = count_++;
  targets_[static_cast<size_t>(slot)] = {fn, ctx};
  return slot;
}

void EventQueue::clear() {
  for (TimerSlot &t : run_.slots) t = TimerSlot{};
  run_.slots[kAnchor].next = run_.slots[kAnchor].prev = kAnchor;
  run_.next_due = kNever;
}

}  // namespace sim
