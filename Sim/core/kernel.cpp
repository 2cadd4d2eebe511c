#include "kernel.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware_sections.h"

namespace sim {

namespace {
constexpr size_t kFiberStack = 1U << 20;
}  // namespace

std::string format_time(Time t) {
  const Time s = t / kUnitsPerSecond;
  const Time micro = (t % kUnitsPerSecond) / (kUnitsPerSecond / 1'000'000);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%" PRId64 ".%06" PRId64, s, micro);
  return buf;
}

double to_seconds(Time t) { return static_cast<double>(t) / static_cast<double>(kUnitsPerSecond); }

const char *reset_cause_name(ResetCause cause) {
  switch (cause) {
    case ResetCause::PowerOn:
      return "power-on";
    case ResetCause::Software:
      return "software";
    case ResetCause::Watchdog:
      return "watchdog";
    case ResetCause::External:
      return "external";
  }
  return "?";
}

CoreWords g_core_words = {0, kNever, false};
Kernel g_kernel SIM_EARLY(1);
const std::array<Kernel::Handler, kVectorCount> Kernel::kNoVectors{};

Kernel::Kernel() : fiber_(kFiberStack) {}

// --- Event queue -------------------------------------------------------------

void Kernel::schedule(int slot, Time at) {
  events_.schedule(slot, at, now_);
  update_service_at();
}

void Kernel::cancel(int slot) {
  if (events_.due(slot) == kNever) return;
  events_.cancel(slot);
  update_service_at();
}

// --- Interrupts ----------------------------------------------------------------

void Kernel::set_vector_table(const std::array<Handler, kVectorCount> *table, Handler default_handler) {
  vectors_ = table != nullptr ? table : &kNoVectors;
  default_handler_ = default_handler;
}

// Apart from the loop that takes interrupts: it runs on every handler's way.
Kernel::Handler Kernel::report_fault(int v, Handler h) {
  static const char *const fault_names[] = {nullptr, nullptr, "NMI_Handler", "HardFault_Handler",
                                            "MemManage_Handler", "BusFault_Handler", "UsageFault_Handler"};
  if (v >= 2 && v <= 6) {
    const Time t = now_;
    notify([&](Observer &o) { o.on_fault(t, fault_names[v]); });
  }
  if (h == nullptr) {
    h = default_handler_;
    const Time t = now_;
    notify([&](Observer &o) { o.on_fault(t, "Default_Handler"); });
  }
  return h;
}

bool Kernel::take_pending_interrupts() {
  bool took = false;
  for (;;) {
    // Worked out again after every change and every handler; a takeable
    // vector found by a preemption point is taken as found.
    const uint8_t flags = ic_.flags();
    const int found = (flags & InterruptController::kDirty) != 0 ? ic_.takeable_now()
                      : flags != 0                               ? ic_.best_vector()
                                                                 : -1;
    if (found < 0) {
      ic_.clear_flags();
      service_at_ = events_.next_due();
      return took;
    }
    const auto v = static_cast<unsigned>(found);
    ic_.enter(found);
    // The best takeable vector is taken: one still pending that preempted it
    // would have been the better.
    note_takeable(-1);
    activity_ = true;
    took = true;
    Handler h = (*vectors_)[v];
    if (v - 2U <= 4U || h == nullptr) h = report_fault(found, h);
    if (h != nullptr) h();
    ic_.leave();
    // Nothing pending, before or since (a line raised, an enable or a mask
    // changed would have marked the controller): the level that drops lets
    // nothing through, and service_at_ is the next event's already.
    if (ic_.flags() == 0 && !ic_.any_pending()) return true;
    ic_.mark_dirty();
  }
}

// --- Execution -----------------------------------------------------------------

void Kernel::service() { serve_all(); }

// --- A core that takes its own exceptions ------------------------------------

void Kernel::advance_to(Time t) {
  while (events_.next_due() <= t) {
    if (events_.next_due() > now_) now_ = events_.next_due();
    fire_due();
  }
  if (t > now_) now_ = t;
}

int Kernel::takeable_vector(int limit_group) {
  if ((ic_.flags() & InterruptController::kDirty) != 0) recompute_takeable();
  if (ic_.flags() != InterruptController::kTakeable || ic_.best_group() >= limit_group) return -1;
  return ic_.best_vector();
}

bool Kernel::wake_pending() {
  if ((ic_.flags() & InterruptController::kDirty) != 0) recompute_takeable();
  if (ic_.flags() == InterruptController::kTakeable) return true;
  if (!ic_.primask()) return false;
  // Inside a handler of group 0 or below only a fault wakes.
  if (ic_.depth() != 0 && ic_.execution_priority() <= 0 && !ic_.fault_pending()) return false;
  int group = 0;
  return ic_.best_pending(&group) >= 0 && group < execution_priority();
}

void Kernel::enter_vector(int v) {
  if (ic_.full()) std::abort();  // cannot happen: priorities bound the nesting
  ic_.enter(v);
  ic_.relevel();
  activity_ = true;
  recompute_takeable();
}

void Kernel::leave_vector() {
  ic_.leave();
  recompute_takeable();
}

void Kernel::idle() {
  service();
  // Only the firmware waits; on the host side time moves by run_until alone.
  if (!fiber_.in_fiber()) return;
  if (events_.next_due() > until_) {
    now_ = until_;
    fiber_.leave();
    return;
  }
  now_ = events_.next_due();
  service();
}

void Kernel::wait_for_interrupt() {
  activity_ = false;
  // As service(), but for its test alone when nothing is due or pending:
  // the pass that ended has just served.
  if (now_ >= service_at_) serve_all();
  while (!activity_ && fiber_.in_fiber()) {
    if (events_.next_due() > until_) {
      idle();  // yields to the host, which may change what the loop sees
      return;
    }
    // Served, nothing is pending: what the clock reaches is the next event.
    now_ = events_.next_due();
    serve_all();
  }
}

void Kernel::fiber_main() {
  Fiber::started();
  Kernel &k = kernel();
  if (k.entry_ != nullptr) k.entry_();
  for (;;) k.idle();
}

// --- Reset -----------------------------------------------------------------------

void Kernel::chip_reset(ResetCause cause) {
  ResetControl::restore_firmware_memory();
  ic_.reset();
  update_service_at();
  activity_ = false;
  reset_.run_reset_hooks();
  fiber_.make(&Kernel::fiber_main);
  reset_.run.started = true;
  ++reset_.run.resets;
  const Time t = now_;
  notify([&](Observer &o) { o.on_reset(t, cause); });
}

void Kernel::power_on() {
  events_.clear();
  update_service_at();
  now_ = 0;
  until_ = 0;
  reset_.run.resets = 0;
  // Whatever an earlier run left in the models is not an event of this one.
  std::vector<Observer *> listening;
  listening.swap(observers_);
  reset_.run_world_hooks();
  reset_.run_reset_hooks();
  observers_.swap(listening);
  chip_reset(ResetCause::PowerOn);
}

void Kernel::run_until(Time t) {
  if (!reset_.run.started) power_on();
  if (t < now_) return;
  until_ = t;
  for (;;) {
    fiber_.enter();
    if (reset_.run.requested) {
      reset_.run.requested = false;
      chip_reset(reset_.run.cause);
      continue;
    }
    break;
  }
}

void Kernel::external_reset() {
  if (!reset_.run.started) {
    power_on();
    return;
  }
  chip_reset(ResetCause::External);
}

void Kernel::reset_from_firmware(ResetCause cause) {
  reset_.run.requested = true;
  reset_.run.cause = cause;
  if (!fiber_.in_fiber()) {
    // Called from the host side: reset at once.
    reset_.run.requested = false;
    chip_reset(cause);
    std::abort();
  }
  fiber_.abandon();
}

void Kernel::request_reset(ResetCause cause) {
  if (fiber_.in_fiber()) {
    reset_from_firmware(cause);
  }
  chip_reset(cause);
}

void Kernel::add_observer(Observer *o) { observers_.push_back(o); }

void Kernel::remove_observer(Observer *o) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), o), observers_.end());
}

}  // namespace sim
