// Exception entry, return and tail-chain, and the faults taken when Unicorn
// has stopped: the core's own job, which Unicorn leaves to us.
#include "cpu.h"

#include <cinttypes>
#include <cstdio>

#include "models/scs.h"

namespace sim::emulated {

// The priority the core runs at, with its masks: FAULTMASK -1, PRIMASK 0.
int Cpu::masked_priority() {
  RegBatch b;
  const uint32_t *fm = b.add(UC_ARM_REG_FAULTMASK);
  const uint32_t *pm = b.add(UC_ARM_REG_PRIMASK);
  b.read(uc);
  int p = std::min(kernel().execution_priority(), basepri_limit());
  if ((*pm & 1U) != 0) p = std::min(p, 0);
  if ((*fm & 1U) != 0) p = std::min(p, -1);
  return p;
}

// As the trace shows it: handler, cause, faulting PC, stacked LR, and the
// address for an access that failed.
void Cpu::report_fault(int vector, const std::string &cause, uint32_t pc, uint32_t lr) {
  static const char *const names[] = {"", "", "NMI_Handler", "HardFault_Handler", "MemManage_Handler",
                                      "BusFault_Handler", "UsageFault_Handler"};
  const size_t sp = cause.find(' ');
  const std::string kind = cause.substr(0, sp);
  const std::string extra = sp == std::string::npos ? "" : cause.substr(sp);
  char buf[200];
  std::snprintf(buf, sizeof buf, "%s %s pc=%08" PRIX32 " lr=%08" PRIX32 "%s", names[vector], kind.c_str(), pc, lr,
                extra.c_str());
  const Time t = kernel().now();
  pending_changed = true;
  const std::string text = buf;
  if (debug()) std::fprintf(stderr, "emu: %s\n", buf);
  kernel().notify([&](Observer &o) { o.on_fault(t, text); });
}

// A configurable fault that is not enabled in SHCSR, or whose priority
// (SHPR1) is not above the one the core runs at, escalates to HardFault.
int Cpu::escalate(int vector, int running) const {
  const bool enabled = (vector == kMemManage && (shcsr & (1U << 16)) != 0) ||
                       (vector == kBusFault && (shcsr & (1U << 17)) != 0) ||
                       (vector == kUsageFault && (shcsr & (1U << 18)) != 0);
  if (enabled && kernel().vector_group(vector) < running) return vector;
  return kHardFault;
}

// Pushes the frame and enters `v`; `pc` is the return address. False when
// the frame does not fit the stack: the core locks up.
bool Cpu::enter(int v, uint32_t pc) {
  Kernel &k = kernel();
  lazy_check();
  RegBatch in;
  const uint32_t *r0 = in.add(UC_ARM_REG_R0);
  (void)in.add(UC_ARM_REG_R1);
  (void)in.add(UC_ARM_REG_R2);
  (void)in.add(UC_ARM_REG_R3);
  (void)in.add(UC_ARM_REG_R12);
  const uint32_t *lr_in = in.add(UC_ARM_REG_LR);
  const uint32_t *control_in = in.add(UC_ARM_REG_CONTROL);
  const uint32_t *sp_in = in.add(UC_ARM_REG_SP);
  const uint32_t *xpsr_in = in.add(UC_ARM_REG_XPSR);
  in.read(uc);
  const uint32_t control = *control_in;
  const bool fp_frame = fpu_on && (control & 4U) != 0;
  const uint32_t sp = *sp_in;
  const uint32_t words = fp_frame ? 26U : 8U;
  const bool realign = ((sp - words * 4U) & 4U) != 0;
  uint32_t frame = sp - words * 4U - (realign ? 4U : 0U);
  const uint32_t stacked_psr = (*xpsr_in & ~(1U << 9)) | (realign ? (1U << 9) : 0U) | (1U << 24);
  const uint32_t lr = *lr_in;
  const uint32_t regs[8] = {r0[0], r0[1], r0[2], r0[3], r0[4], lr, pc & ~1U, stacked_psr};
  bool ok = true;
  for (uint32_t i = 0; i < 8 && ok; ++i) ok = write32(frame + 4 * i, regs[i]);
  const bool from_thread = frames.empty();
  if (ok && fp_frame) ok = fp_push(frame, from_thread, control, masked_priority());
  if (!ok) {
    report_fault(kHardFault, "stack-overflow", pc & ~1U, lr);
    locked_up = true;
    return false;
  }
  if (frame < min_sp) min_sp = frame;
  if (from_thread) thread_cycles_mark = cycles;
  const bool psp = from_thread && (control & 2U) != 0;
  uint32_t exc_return = 0xFFFFFFE1U | (fp_frame ? 0U : 0x10U) | (from_thread ? 8U : 0U) | (psp ? 4U : 0U);
  const uint32_t handler = take_on_frame(v, exc_return, control, frame, kEntryCycles);
  if (debug())
    std::fprintf(stderr, "emu: enter %d pc=%08x sp=%08x handler=%08x lr=%08x\n", v, pc, frame, handler, exc_return);
  if ((handler & ~1U) == default_handler && default_handler != 0) {
    const Time t = k.now();
    k.notify([&](Observer &o) { o.on_fault(t, "Default_Handler"); });
  }
  return true;
}

// Enters `v` on the frame at `sp`, with `lr` as its EXC_RETURN: after a
// push, in a tail-chain, or for a fault taken at a return. Its handler's
// address is returned.
uint32_t Cpu::take_on_frame(int v, uint32_t lr, uint32_t control, uint32_t sp, uint32_t cost) {
  uint32_t handler = 0;
  if (!read32(vtor + 4U * static_cast<uint32_t>(v), &handler)) handler = 0;
  RegBatch out;
  (void)out.add(UC_ARM_REG_SP, sp);
  (void)out.add(UC_ARM_REG_LR, lr);
  (void)out.add(UC_ARM_REG_IPSR, static_cast<uint32_t>(v));
  // Every entry, a chained one too, starts without FP context.
  (void)out.add(UC_ARM_REG_CONTROL, control & ~4U);
  (void)out.add(UC_ARM_REG_PC, handler | 1U);
  out.write(uc);
  begin_handler(v, sp);
  kernel().enter_vector(v);
  cycles += cost;
  return handler;
}

// Exception return through an EXC_RETURN value in PC.
void Cpu::exception_return(uint32_t exc_return) {
  Kernel &k = kernel();
  pending_changed = true;
  ++exceptions;
  lazy_check();
  const bool to_thread = (exc_return & 8U) != 0;
  const bool fp_frame = (exc_return & 0x10U) == 0;
  const int left = frames.empty() ? -1 : frames.back().vector;
  end_handler();
  k.leave_vector();
  // A line still asserted at the return is pending again (a flag raised
  // while the handler ran, after it had read the flags).
  if (left >= 16 && k.line_level_vector(left)) k.set_pending_vector(left);
  // Tail-chain: the next exception is taken on the same frame.
  RegBatch state;
  const uint32_t *sp_in = state.add(UC_ARM_REG_SP);
  const uint32_t *primask = state.add(UC_ARM_REG_PRIMASK);
  const uint32_t *control = state.add(UC_ARM_REG_CONTROL);
  const uint32_t *faultmask = state.add(UC_ARM_REG_FAULTMASK);
  state.read(uc);
  const uint32_t sp = *sp_in;
  // Returning from any exception but NMI clears FAULTMASK.
  const bool faultmask_on = (*faultmask & 1U) != 0 && left == kNmi;
  if ((*faultmask & 1U) != 0 && !faultmask_on) set_reg(UC_ARM_REG_FAULTMASK, 0);
  // EXC_RETURN must name a mode the return can reach: Handler only with
  // another exception active, Thread only with none (CCR.NONBASETHRDENA
  // clear). Otherwise the frame stays and UsageFault INVPC is taken on it.
  const uint32_t mode = exc_return & 0xFU;
  const bool others = !frames.empty();
  const bool valid = mode == 1U ? others : (mode == 9U || mode == 13U) && (!others || (scs_ccr() & 1U) != 0);
  if (!valid) {
    const uint32_t lr = 0xF0000000U + exc_return;
    const int running = masked_priority();
    const int target = escalate(kUsageFault, running);
    scs_record_fault(kInvpc, target != kUsageFault ? kForced : 0U, 0U, 0U);
    report_fault(target, "invalid-pc", exc_return, lr);
    if (running <= -1) {
      locked_up = true;
      return;
    }
    (void)take_on_frame(target, lr, *control, sp, kTailChainCycles);
    return;
  }
  const int next = k.takeable_vector(kThreadPriority + 1) >= 0 ? k.takeable_vector(basepri_limit()) : -1;
  if (next >= 0 && !(*primask & 1U) && !faultmask_on) {
    if (to_thread) thread_cycles_mark = cycles;
    (void)take_on_frame(next, exc_return | 0xFFFFFFE0U | 1U, *control, sp, kTailChainCycles);
    return;
  }
  uint32_t w[8];
  for (uint32_t i = 0; i < 8; ++i) {
    if (!read32(sp + 4 * i, &w[i])) w[i] = 0;
  }
  RegBatch out;
  static const int core[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
  for (int i = 0; i < 6; ++i) (void)out.add(core[i], w[i]);
  uint32_t next_sp = sp + 32;
  if (fp_frame) {
    if (fp_pop()) {
      for (uint32_t i = 0; i < kFpWords; ++i) {
        uint32_t s = 0;
        (void)read32(sp + 32 + 4 * i, &s);
        (void)out.add(i < 16 ? UC_ARM_REG_S0 + static_cast<int>(i) : UC_ARM_REG_FPSCR, s);
      }
    }
    next_sp += 72;
  }
  if ((w[7] & (1U << 9)) != 0) next_sp += 4;
  (void)out.add(UC_ARM_REG_SP, next_sp);
  (void)out.add(UC_ARM_REG_XPSR, w[7] & ~(1U << 9));
  (void)out.add(UC_ARM_REG_IPSR, w[7] & 0x1FFU);
  // CONTROL.FPCA = NOT(EXC_RETURN[4]).
  (void)out.add(UC_ARM_REG_CONTROL, fp_frame ? (*control | 4U) : (*control & ~4U));
  (void)out.add(UC_ARM_REG_PC, w[6] | 1U);
  out.write(uc);
  cycles += kReturnCycles;
}

// Takes what is pending, if the core can.
void Cpu::take_pending() {
  Kernel &k = kernel();
  if (!k.any_pending()) return;
  stamp_pending();
  if (interrupts_masked()) return;
  const int v = k.takeable_vector(basepri_limit());
  if (v >= 0) (void)enter(v, reg(UC_ARM_REG_PC));
}

void Cpu::take_fault() {
  Kernel &k = kernel();
  const int v = fault_vector;
  fault_vector = -1;
  const uint32_t pc = reg(UC_ARM_REG_PC);
  if (v == kSvc) {
    k.set_pending_vector(kSvc);
    return;
  }
  const int running = masked_priority();
  const int target = escalate(v, running);
  const uint32_t lr = reg(UC_ARM_REG_LR);
  // The status registers are set whether or not the fault is taken.
  const uint32_t valid = fault_cfsr & (kBfarvalid | (1U << 7));
  scs_record_fault(fault_cfsr, target != v ? kForced : 0U, (valid & (1U << 7)) != 0 ? fault_addr : 0U,
                   (valid & kBfarvalid) != 0 ? fault_addr : 0U);
  report_fault(target, fault_cause, fault_pc, lr);
  // A fault at priority -1 or above (in HardFault or NMI, or under
  // FAULTMASK) cannot be taken: the core locks up.
  if (running <= -1) {
    locked_up = true;
    return;
  }
  (void)k;
  if (!enter(target, fault_pc != 0 ? fault_pc : pc)) return;
}

void Cpu::on_intr(uc_engine *uc, uint32_t intno, void *user) {
  auto *c = static_cast<Cpu *>(user);
  const uint32_t pc = c->reg(UC_ARM_REG_PC);
  if (debug()) std::fprintf(stderr, "emu: intr %u pc=%08x\n", intno, pc);
  if ((pc & 0xFFFFFFE0U) == 0xFFFFFFE0U && !c->frames.empty()) {
    c->exception_return(pc | 1U);
    return;
  }
  switch (intno) {
    case 2:  // SVC: the return address is the next instruction
      c->note_fault(kSvc, "svc", pc);
      break;
    case 1:
      c->note_fault(kUsageFault, "undefined-instruction", pc, kUndefinstr);
      break;
    case 17:
      c->note_fault(kUsageFault, "no-coprocessor", pc, kNocp);
      break;
    case 18:
      c->note_fault(kUsageFault, "invalid-state", pc, kInvstate);
      break;
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "exception-%u", intno);
      c->note_fault(kBusFault, buf, pc);
    }
  }
  uc_emu_stop(uc);
}

}  // namespace sim::emulated
