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

// Pristine copy of the firmware's initialised data, taken before it first
// runs: what the target's reset entry copies from flash.
std::vector<unsigned char> &pristine_data() {
  static std::vector<unsigned char> copy;
  return copy;
}

// Byte loops that the address sanitizer leaves alone: the sections hold its
// red zones between the firmware's variables, and those bytes are copied too.
__attribute__((no_sanitize("address"))) void copy_bytes(unsigned char *dst, const unsigned char *src, size_t n) {
  volatile unsigned char *d = dst;
  for (size_t i = 0; i < n; ++i) d[i] = src[i];
}

__attribute__((no_sanitize("address"))) void zero_bytes(unsigned char *dst, size_t n) {
  volatile unsigned char *d = dst;
  for (size_t i = 0; i < n; ++i) d[i] = 0;
}

void restore_firmware_memory() {
  if (__start_fw_data != nullptr && __stop_fw_data != nullptr) {
    auto &copy = pristine_data();
    const size_t n = static_cast<size_t>(__stop_fw_data - __start_fw_data);
    if (copy.size() != n) {
      copy.resize(n);
      copy_bytes(copy.data(), __start_fw_data, n);
    } else {
      copy_bytes(__start_fw_data, copy.data(), n);
    }
  }
  if (__start_fw_bss != nullptr && __stop_fw_bss != nullptr) {
    zero_bytes(__start_fw_bss, static_cast<size_t>(__stop_fw_bss - __start_fw_bss));
  }
}

// Taken at static initialisation, before any firmware code could run.
struct PristineSnapshot {
  PristineSnapshot() { restore_firmware_memory(); }
} pristine_snapshot;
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

Kernel::Kernel() {
  stack_.resize(kFiberStack);
  clear_timers();
  for (int v = 0; v < kVectorCount; ++v) update_rank(v);
  update_masks();
}

// --- Event queue -------------------------------------------------------------

int Kernel::add_timer(TimerFn fn, void *ctx, bool /*hot*/) {
  if (timer_count_ == kMaxTimers) {
    std::fprintf(stderr, "sim: more than %d timer slots\n", kMaxTimers);
    std::abort();
  }
  const int slot = timer_count_++;
  targets_[static_cast<size_t>(slot)] = {fn, ctx};
  return slot;
}

void Kernel::clear_timers() {
  for (TimerSlot &t : slots_) t = TimerSlot{};
  slots_[kAnchor].next = slots_[kAnchor].prev = kAnchor;
  next_due_ = kNever;
}

// After every slot due at the same time or earlier: a tie keeps the
// earlier-scheduled event first.
void Kernel::schedule(int slot, Time at) {
  TimerSlot *const ts = slots_.data();
  TimerSlot &t = ts[slot];
  if (at < now_) at = now_;
  if (t.at != kNever) {
    unlink_slot(t);
    next_due_ = ts[ts[kAnchor].next].at;
  }
  t.at = at;
  const int first = ts[kAnchor].next;
  if (at < next_due_) {
    // Before every other, the common case of a slot rescheduled by its own
    // callback: the new first.
    t.prev = kAnchor;
    t.next = first;
    ts[kAnchor].next = slot;
    ts[first].prev = slot;
    next_due_ = at;
  } else if (at != kNever) {
    int p = ts[first].next;
    while (ts[p].at <= at) p = ts[p].next;
    const int q = ts[p].prev;
    t.next = p;
    t.prev = q;
    ts[q].next = slot;
    ts[p].prev = slot;
  }
  update_service_at();
}

void Kernel::cancel(int slot) {
  TimerSlot &t = slots_[static_cast<size_t>(slot)];
  if (t.at == kNever) return;
  unlink_slot(t);
  t.at = kNever;
  next_due_ = slots_[static_cast<size_t>(slots_[kAnchor].next)].at;
  update_service_at();
}

// A slot leaves the list before its callback runs: no longer due (due() and
// cancel() see it so), and rescheduling it from there, the common case,
// places it once.
void Kernel::fire_due_events() {
  TimerSlot *const ts = slots_.data();
  while (next_due_ <= now_) {
    const int slot = ts[kAnchor].next;
    TimerSlot &t = ts[slot];
    const int next = t.next;
    ts[kAnchor].next = next;
    ts[next].prev = kAnchor;
    next_due_ = ts[next].at;
    t.at = kNever;
    const TimerTarget &target = targets_[static_cast<size_t>(slot)];
    target.fn(target.ctx);
  }
}

// --- Interrupt controller ------------------------------------------------------

void Kernel::set_priority_grouping(uint32_t preempt_bits) {
  preempt_bits_ = std::min<uint32_t>(preempt_bits, 4U);
  for (int v = 0; v < kVectorCount; ++v) update_rank(v);
  update_masks();
  mark_nvic_dirty();
}

uint32_t Kernel::group_of(uint32_t raw) const { return raw >> (4U - preempt_bits_); }

// Order key of a vector: group priority (NMI and HardFault fixed below
// every group; the other system exceptions from SHPR1-3), then the raw
// priority, which orders the sub-priorities inside a group.
void Kernel::update_rank(int v) {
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

void Kernel::set_priority(int irqn, uint32_t preempt, uint32_t sub) {
  const uint32_t sub_bits = 4U - preempt_bits_;
  const uint32_t pre_mask = (1U << preempt_bits_) - 1U;
  const uint32_t sub_mask = (1U << sub_bits) - 1U;
  const uint32_t raw = ((preempt & pre_mask) << sub_bits) | (sub & sub_mask);
  raw_prio_[static_cast<size_t>(vector_of(irqn))] = static_cast<uint8_t>(raw & 0xFU);
  update_rank(vector_of(irqn));
  update_masks();
  mark_nvic_dirty();
}

void Kernel::set_raw_priority(int irqn, uint32_t raw4) {
  raw_prio_[static_cast<size_t>(vector_of(irqn))] = static_cast<uint8_t>(raw4 & 0xFU);
  update_rank(vector_of(irqn));
  update_masks();
  mark_nvic_dirty();
}

bool Kernel::active(int irqn) const {
  const int v = vector_of(irqn);
  for (size_t i = 0; i < depth_; ++i) {
    if (active_stack_[i] == v) return true;
  }
  return false;
}

uint32_t Kernel::preempt_priority(int irqn) const {
  return group_of(raw_prio_[static_cast<size_t>(vector_of(irqn))]);
}

void Kernel::enable_irq(int irqn, bool on) {
  const int v = vector_of(irqn);
  if (on) {
    enabled_bits_[v / 64] |= (1ULL << (v % 64));
  } else {
    enabled_bits_[v / 64] &= ~(1ULL << (v % 64));
  }
  update_masks();
  mark_nvic_dirty();
}

void Kernel::set_primask(bool on) {
  primask_ = on;
  update_level();
  mark_nvic_dirty();
}

// Best pending vector: lowest group priority, then sub-priority, then the
// lowest number. Faults (negative priority) come first; the system exceptions
// other than SysTick have no configurable priority here.
int Kernel::best_of(uint64_t low, uint64_t high) const {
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

int Kernel::best_pending(int *group) const {
  // System exceptions are always enabled; device lines by the NVIC.
  const int best = best_of(pending_[0] & (enabled_bits_[0] | 0xFFFFULL), pending_[1] & enabled_bits_[1]);
  *group = best < 0 ? kThreadPriority + 1 : vector_group(best);
  return best;
}

void Kernel::update_masks() {
  for (VectorMask &m : masks_) m = VectorMask{{0, 0}};
  for (int v = 0; v < kVectorCount; ++v) {
    const auto u = static_cast<unsigned>(v);
    const uint64_t bit = 1ULL << (u % 64U);
    // System exceptions are always enabled; device lines by the NVIC.
    if (v >= 16 && (enabled_bits_[u / 64U] & bit) == 0) continue;
    for (int i = (rank_[u] >> 4) + 1; i < kGroupLevels; ++i) masks_[static_cast<size_t>(i)].bits[u / 64U] |= bit;
  }
  constexpr uint64_t kFaults = 0x7CULL;  // vectors 2..6: NMI .. UsageFault
  for (size_t i = 0; i < 3; ++i) masks_[kFaultLevels + i] = VectorMask{{masks_[i].bits[0] & kFaults, 0}};
}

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
    const int found = (nvic_flags_ & kDirty) != 0 ? takeable_now() : nvic_flags_ != 0 ? best_vector_ : -1;
    if (found < 0) {
      nvic_flags_ = 0;
      service_at_ = next_due_;
      return took;
    }
    const auto v = static_cast<unsigned>(found);
    const int group = vector_group(found);
    pending_[v / 64U] &= ~(1ULL << (v % 64U));
    // Each handler taken over another is of a lower group: the groups bound
    // the nesting.
    static_assert(kMaxNesting > kGroupLevels, "a handler of every group, nested");
    exec_stack_[depth_] = group;
    active_stack_[depth_] = found;
    ++depth_;
    // Taken, so below the level before: PRIMASK holds back none of it.
    level_ = group <= 0 ? kFaultLevels + group + 2 : group + 2;
    // The best takeable vector is taken: one still pending that preempted it
    // would have been the better.
    note_takeable(-1);
    activity_ = true;
    took = true;
    Handler h = (*vectors_)[v];
    if (v - 2U <= 4U || h == nullptr) h = report_fault(found, h);
    if (h != nullptr) h();
    --depth_;
    update_level();
    // Nothing pending, before or since (a line raised, an enable or a mask
    // changed would have marked the controller): the level that drops lets
    // nothing through, and service_at_ is the next event's already.
    if (nvic_flags_ == 0 && (pending_[0] | pending_[1]) == 0) return true;
    nvic_flags_ |= kDirty;
  }
}

// --- Execution -----------------------------------------------------------------

void Kernel::service() { serve_all(); }

// --- A core that takes its own exceptions ------------------------------------

void Kernel::advance_to(Time t) {
  while (next_due_ <= t) {
    if (next_due_ > now_) now_ = next_due_;
    fire_due();
  }
  if (t > now_) now_ = t;
}

void Kernel::yield_to_host() {
  in_firmware_ = false;
  switch_context(&fw_ctx_, &host_ctx_, nullptr, 0);
  in_firmware_ = true;
}

int Kernel::takeable_vector(int limit_group) {
  if ((nvic_flags_ & kDirty) != 0) recompute_takeable();
  if (nvic_flags_ != kTakeable || best_group_ >= limit_group) return -1;
  return best_vector_;
}

bool Kernel::wake_pending() {
  if ((nvic_flags_ & kDirty) != 0) recompute_takeable();
  if (nvic_flags_ == kTakeable) return true;
  if (!primask_) return false;
  // Inside a handler of group 0 or below only a fault wakes.
  constexpr uint64_t kFaults = 0x7CULL;
  if (depth_ != 0 && exec_stack_[depth_ - 1] <= 0 && (pending_[0] & kFaults) == 0) return false;
  int group = 0;
  return best_pending(&group) >= 0 && group < execution_priority();
}

void Kernel::enter_vector(int v) {
  if (depth_ == kMaxNesting) std::abort();  // cannot happen: priorities bound the nesting
  pending_[static_cast<unsigned>(v) / 64U] &= ~(1ULL << (static_cast<unsigned>(v) % 64U));
  exec_stack_[depth_] = vector_group(v);
  active_stack_[depth_] = v;
  ++depth_;
  update_level();
  activity_ = true;
  recompute_takeable();
}

void Kernel::leave_vector() {
  if (depth_ > 0) --depth_;
  update_level();
  recompute_takeable();
}

// The address sanitizer is told which stack the switch goes to (null: the
// host's own) and finds its bearings again when this context resumes.
void Kernel::switch_context(ucontext_t *from, ucontext_t *to, const void *to_stack, size_t to_size) {
#ifdef SIM_ASAN
  void *fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, to_stack, to_size);
#else
  (void)to_stack;
  (void)to_size;
#endif
  swapcontext(from, to);
#ifdef SIM_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

void Kernel::idle() {
  service();
  // Only the firmware waits; on the host side time moves by run_until alone.
  if (!in_firmware_) return;
  if (next_due_ > until_) {
    now_ = until_;
    in_firmware_ = false;
    switch_context(&fw_ctx_, &host_ctx_, nullptr, 0);
    in_firmware_ = true;
    return;
  }
  now_ = next_due_;
  service();
}

void Kernel::wait_for_interrupt() {
  activity_ = false;
  // As service(), but for its test alone when nothing is due or pending:
  // the pass that ended has just served.
  if (now_ >= service_at_) serve_all();
  while (!activity_ && in_firmware_) {
    if (next_due_ > until_) {
      idle();  // yields to the host, which may change what the loop sees
      return;
    }
    // Served, nothing is pending: what the clock reaches is the next event.
    now_ = next_due_;
    serve_all();
  }
}

void Kernel::fiber_main() {
  Kernel &k = kernel();
#ifdef SIM_ASAN
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
  if (k.entry_ != nullptr) k.entry_();
  for (;;) k.idle();
}

void Kernel::make_fiber() {
#ifdef SIM_ASAN
  __asan_unpoison_memory_region(stack_.data(), stack_.size());
#endif
  getcontext(&fw_ctx_);
  fw_ctx_.uc_stack.ss_sp = stack_.data();
  fw_ctx_.uc_stack.ss_size = stack_.size();
  fw_ctx_.uc_link = nullptr;
  makecontext(&fw_ctx_, &Kernel::fiber_main, 0);
}

void Kernel::chip_reset(ResetCause cause) {
  restore_firmware_memory();
  depth_ = 0;
  pending_[0] = pending_[1] = 0;
  enabled_bits_[0] = enabled_bits_[1] = 0;
  raw_prio_.fill(0);
  preempt_bits_ = 4;  // four implemented priority bits: all preemption at reset
  for (int v = 0; v < kVectorCount; ++v) update_rank(v);
  primask_ = false;
  update_masks();
  update_level();
  nvic_flags_ = 0;
  best_vector_ = -1;
  update_service_at();
  activity_ = false;
  for (const OrderedHook &h : reset_hooks_) h.fn();
  make_fiber();
  started_ = true;
  ++resets_;
  const Time t = now_;
  notify([&](Observer &o) { o.on_reset(t, cause); });
}

void Kernel::power_on() {
  clear_timers();
  update_service_at();
  now_ = 0;
  until_ = 0;
  resets_ = 0;
  // Whatever an earlier run left in the models is not an event of this one.
  std::vector<Observer *> listening;
  listening.swap(observers_);
  for (const OrderedHook &h : world_hooks_) h.fn();
  for (const OrderedHook &h : reset_hooks_) h.fn();
  observers_.swap(listening);
  chip_reset(ResetCause::PowerOn);
}

void Kernel::run_until(Time t) {
  if (!started_) power_on();
  if (t < now_) return;
  until_ = t;
  for (;;) {
    in_firmware_ = true;
    switch_context(&host_ctx_, &fw_ctx_, stack_.data(), stack_.size());
    in_firmware_ = false;
    if (reset_requested_) {
      reset_requested_ = false;
      chip_reset(reset_cause_);
      continue;
    }
    break;
  }
}

void Kernel::external_reset() {
  if (!started_) {
    power_on();
    return;
  }
  chip_reset(ResetCause::External);
}

void Kernel::switch_to_host_for_reset() {
  in_firmware_ = false;
#ifdef SIM_ASAN
  __sanitizer_start_switch_fiber(nullptr, nullptr, 0);
#endif
  swapcontext(&fw_ctx_, &host_ctx_);
  std::abort();  // an abandoned fiber is never resumed
}

void Kernel::reset_from_firmware(ResetCause cause) {
  reset_requested_ = true;
  reset_cause_ = cause;
  if (!in_firmware_) {
    // Called from the host side: reset at once.
    reset_requested_ = false;
    chip_reset(cause);
    std::abort();
  }
  switch_to_host_for_reset();
}

void Kernel::request_reset(ResetCause cause) {
  if (in_firmware_) {
    reset_from_firmware(cause);
  }
  chip_reset(cause);
}

void Kernel::add_reset_hook(Hook fn, int order) {
  reset_hooks_.push_back({fn, order});
  std::stable_sort(reset_hooks_.begin(), reset_hooks_.end(),
                   [](const OrderedHook &a, const OrderedHook &b) { return a.order < b.order; });
}

void Kernel::add_world_hook(Hook fn, int order) {
  world_hooks_.push_back({fn, order});
  std::stable_sort(world_hooks_.begin(), world_hooks_.end(),
                   [](const OrderedHook &a, const OrderedHook &b) { return a.order < b.order; });
}

void Kernel::add_observer(Observer *o) { observers_.push_back(o); }

void Kernel::remove_observer(Observer *o) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), o), observers_.end());
}

}  // namespace sim
