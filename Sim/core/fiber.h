// The firmware's execution context: one fiber with its own stack, entered
// from the host and left back to it. Exactly one of the two runs at a time.
#pragma once

#include <ucontext.h>

#include <cstddef>
#include <vector>

namespace sim {

class Fiber {
 public:
  using Body = void (*)();

  explicit Fiber(size_t stack_bytes);

  // A fresh context on the whole stack, which runs `body` when entered (a
  // body never returns).
  void make(Body body);
  // Host side: runs the fiber until it leaves.
  void enter();
  // Fiber side: back to the host; returns when the host enters again.
  void leave();
  // Fiber side: back to the host for good; the context is never resumed.
  [[noreturn]] void abandon();
  // A body's first step on its new stack.
  static void started();

  bool in_fiber() const { return in_fiber_; }
  unsigned char *stack_base() { return stack_.data(); }
  size_t stack_size() const { return stack_.size(); }

  // Run state, saved and restored by snapshots with the used part of the
  // stack: where the fiber stands, and whether it runs.
  struct Run {
    ucontext_t ctx{};
    bool in_fiber = false;
  };
  Run run() const { return {ctx_, in_fiber_}; }
  void set_run(const Run &r) {
    ctx_ = r.ctx;
    in_fiber_ = r.in_fiber;
  }
  // The saved context's stack pointer.
  static unsigned char *stack_pointer(const Run &r);

 private:
  static void switch_context(ucontext_t *from, ucontext_t *to, const void *to_stack, size_t to_size);

  ucontext_t ctx_{};
  bool in_fiber_ = false;
  // The host's, never saved.
  ucontext_t host_ctx_{};
  std::vector<unsigned char> stack_;
};

}  // namespace sim
