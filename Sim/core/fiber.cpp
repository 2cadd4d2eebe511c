#include "fiber.h"

#include <cstdlib>

#include "firmware_sections.h"

namespace sim {

Fiber::Fiber(size_t stack_bytes) : stack_(stack_bytes) {}

// The address sanitizer is told which stack the switch goes to (null: the
// host's own) and finds its bearings again when this context resumes.
void Fiber::switch_context(ucontext_t *from, ucontext_t *to, const void *to_stack, size_t to_size) {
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

void Fiber::make(Body body) {
#ifdef SIM_ASAN
  __asan_unpoison_memory_region(stack_.data(), stack_.size());
#endif
  getcontext(&ctx_);
  ctx_.uc_stack.ss_sp = stack_.data();
  ctx_.uc_stack.ss_size = stack_.size();
  ctx_.uc_link = nullptr;
  makecontext(&ctx_, body, 0);
}

void Fiber::started() {
#ifdef SIM_ASAN
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

void Fiber::enter() {
  in_fiber_ = true;
  switch_context(&host_ctx_, &ctx_, stack_.data(), stack_.size());
  in_fiber_ = false;
}

void Fiber::leave() {
  in_fiber_ = false;
  switch_context(&ctx_, &host_ctx_, nullptr, 0);
  in_fiber_ = true;
}

void Fiber::abandon() {
  in_fiber_ = false;
#ifdef SIM_ASAN
  __sanitizer_start_switch_fiber(nullptr, nullptr, 0);
#endif
  swapcontext(&ctx_, &host_ctx_);
  std::abort();  // an abandoned fiber is never resumed
}

unsigned char *Fiber::stack_pointer(const Run &r) {
  return reinterpret_cast<unsigned char *>(r.ctx.uc_mcontext.gregs[REG_RSP]);
}

}  // namespace sim
