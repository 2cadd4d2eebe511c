#include "snapshot.h"

#include <ucontext.h>

#include <cstring>
#include <type_traits>

#include "firmware_sections.h"
#include "kernel.h"

namespace sim {

namespace {
// Never destroyed: a snapshot that outlives static destruction still drops
// its copies through it.
std::vector<const SnapshotPart *> &parts() {
  static auto *all = new std::vector<const SnapshotPart *>;
  return *all;
}

// The firmware's sections and the fiber's stack hold the address
// sanitizer's red zones: copied byte by byte where it does not look.
#ifdef SIM_ASAN
__attribute__((no_sanitize("address"))) void copy_raw(unsigned char *dst, const unsigned char *src, size_t n) {
  volatile unsigned char *d = dst;
  for (size_t i = 0; i < n; ++i) d[i] = src[i];
}
#else
void copy_raw(unsigned char *dst, const unsigned char *src, size_t n) { std::memcpy(dst, src, n); }
#endif

size_t section_size(const unsigned char *start, const unsigned char *stop) {
  return start != nullptr && stop != nullptr ? static_cast<size_t>(stop - start) : 0;
}

// Below the stack pointer a suspended fiber keeps nothing; a margin is kept
// all the same for the red zone of the frame that switched.
constexpr size_t kBelowSp = 256;

}  // namespace

// Everything of the kernel but the host's: its observers, hooks, entry point,
// vector table, timer callbacks and own context stay as they are. The run
// state is the parts' own: the interrupt controller whole, the event queue's,
// the fiber's and the reset's Run, the clock words and the end of the run.
struct KernelSnapshot {
  CoreWords words{};
  Time until = 0;
  EventQueue::Run events;
  InterruptController ic;
  Fiber::Run fiber;
  ResetControl::Run reset;

  // Copied whole by assignment: no part of the run state may own memory or
  // point into the host's.
  static_assert(std::is_trivially_copyable_v<EventQueue::Run> && std::is_trivially_copyable_v<InterruptController> &&
                    std::is_trivially_copyable_v<ResetControl::Run> && std::is_trivially_copyable_v<CoreWords>,
                "the kernel's run state is plain data");

  void save(const Kernel &k) {
    words = g_core_words;
    until = k.until_;
    events = k.events_.run();
    ic = k.ic_;
    fiber = k.fiber_.run();
    reset = k.reset_.run;
  }
  void restore(Kernel &k) const {
    g_core_words = words;
    k.until_ = until;
    k.events_.run() = events;
    k.ic_ = ic;
    k.fiber_.set_run(fiber);
    k.reset_.run = reset;
  }
  Time now() const { return words.now; }

  static unsigned char *stack_base(Kernel &k) { return k.fiber_.stack_base(); }
  static size_t stack_size(const Kernel &k) { return k.fiber_.stack_size(); }
};

struct Snapshot::Impl {
  bool filled = false;
  KernelSnapshot kernel;
  std::vector<unsigned char> stack;  // the top of the fiber's stack
  size_t stack_used = 0;
  std::vector<unsigned char> data;
  std::vector<unsigned char> bss;
  std::vector<void *> copies;  // one per part, in the order of parts()

  ~Impl() {
    for (size_t i = 0; i < copies.size(); ++i) parts()[i]->drop(copies[i]);
  }
};

void add_snapshot_part(const SnapshotPart *part) { parts().push_back(part); }

Snapshot::Snapshot() : impl_(std::make_unique<Impl>()) {}
Snapshot::~Snapshot() = default;
Snapshot::Snapshot(Snapshot &&) noexcept = default;
Snapshot &Snapshot::operator=(Snapshot &&) noexcept = default;

bool Snapshot::empty() const { return impl_ == nullptr || !impl_->filled; }
Time Snapshot::time() const { return empty() ? 0 : impl_->kernel.now(); }
size_t Snapshot::stack_bytes() const { return empty() ? 0 : impl_->stack_used; }

void save_board(Snapshot &s) {
  Kernel &k = kernel();
  if (k.in_firmware()) throw std::logic_error("save_board: only from the host, between runs");
  // The emulated CPU takes its own exceptions: it leaves no vector table.
  if (k.vector_table() == nullptr) throw std::logic_error("save_board: the emulated CPU's state cannot be saved");
#ifdef SIM_ASAN
  if (__asan_get_current_fake_stack() != nullptr) {
    throw std::logic_error("save_board: frames on the sanitizer's fake stack (detect_stack_use_after_return=0)");
  }
#endif
  if (s.impl_ == nullptr) s.impl_ = std::make_unique<Snapshot::Impl>();
  Snapshot::Impl &m = *s.impl_;
  m.kernel.save(k);

  unsigned char *const base = KernelSnapshot::stack_base(k);
  const size_t size = KernelSnapshot::stack_size(k);
  m.stack_used = 0;
  if (m.kernel.reset.started) {
    unsigned char *const sp = Fiber::stack_pointer(m.kernel.fiber);
    unsigned char *from = sp - base > static_cast<ptrdiff_t>(kBelowSp) ? sp - kBelowSp : base;
    m.stack_used = static_cast<size_t>(base + size - from);
    if (m.stack.size() < m.stack_used) m.stack.resize(m.stack_used);
    copy_raw(m.stack.data(), from, m.stack_used);
  }

  m.data.resize(section_size(__start_fw_data, __stop_fw_data));
  copy_raw(m.data.data(), __start_fw_data, m.data.size());
  m.bss.resize(section_size(__start_fw_bss, __stop_fw_bss));
  copy_raw(m.bss.data(), __start_fw_bss, m.bss.size());

  const auto &all = parts();
  for (size_t i = 0; i < all.size(); ++i) {
    if (i < m.copies.size()) {
      all[i]->save(m.copies[i]);
    } else {
      m.copies.push_back(all[i]->make());
    }
  }
  m.filled = true;
}

void restore_board(const Snapshot &s) {
  Kernel &k = kernel();
  if (s.empty()) throw std::logic_error("restore_board: the snapshot is empty");
  if (k.in_firmware()) throw std::logic_error("restore_board: only from the host, between runs");
  const Snapshot::Impl &m = *s.impl_;
  m.kernel.restore(k);

  unsigned char *const base = KernelSnapshot::stack_base(k);
  const size_t size = KernelSnapshot::stack_size(k);
  copy_raw(base + size - m.stack_used, m.stack.data(), m.stack_used);
#ifdef SIM_ASAN
  // The frames put back need not match the red zones the sanitizer last
  // marked there.
  __asan_unpoison_memory_region(base, size);
#endif

  copy_raw(__start_fw_data, m.data.data(), m.data.size());
  copy_raw(__start_fw_bss, m.bss.data(), m.bss.size());

  const auto &all = parts();
  for (size_t i = 0; i < m.copies.size(); ++i) all[i]->restore(m.copies[i]);
  for (size_t i = 0; i < m.copies.size(); ++i) all[i]->post_restore();
}

}  // namespace sim
