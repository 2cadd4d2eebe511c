// The FP context across exceptions: the FP part of the frame, pushed at
// entry or lazily on first use as FPCCR says, and FPCAR.
#include "cpu.h"

namespace sim::emulated {

void Cpu::fp_reset() {
  fpccr = kFpccrReset;
  fpcar = 0;
  lazy_pending = false;
}

// Until the first FP instruction the registers hold what the deferred push
// will write; they are read now, the rest of the board never sees them.
void Cpu::read_fp_regs(std::array<uint32_t, kFpWords> *out) {
  RegBatch fp;
  const uint32_t *s0 = fp.add(UC_ARM_REG_S0);
  for (int i = 1; i < 16; ++i) (void)fp.add(UC_ARM_REG_S0 + i);
  (void)fp.add(UC_ARM_REG_FPSCR);
  fp.read(uc);
  std::copy(s0, s0 + kFpWords, out->begin());
}

bool Cpu::fp_push(uint32_t frame, bool from_thread, uint32_t control, int running) {
  read_fp_regs(&lazy_regs);
  const uint32_t at = frame + 32;
  if ((fpccr & kLspen) == 0) {
    bool ok = true;
    for (uint32_t i = 0; i < kFpWords && ok; ++i) ok = write32(at + 4 * i, lazy_regs[i]);
    return ok && write32(frame + 100, 0);
  }
  // The space is reserved, FPCAR points at it, and FPCCR records who may
  // take the faults the deferred push could raise.
  lazy_pending = true;
  fpcar = at;
  Kernel &k = kernel();
  uint32_t status = kLspact;
  if (from_thread && (control & 1U) != 0) status |= 1U << 1;  // USER
  if (from_thread) status |= 1U << 3;                          // THREAD
  if (running > -1) status |= 1U << 4;                         // HFRDY
  if ((shcsr & (1U << 16)) != 0 && k.vector_group(kMemManage) < running) status |= 1U << 5;  // MMRDY
  if ((shcsr & (1U << 17)) != 0 && k.vector_group(kBusFault) < running) status |= 1U << 6;   // BFRDY
  fpccr = (fpccr & (kAspen | kLspen)) | status;
  return true;
}

void Cpu::lazy_preserve() {
  for (uint32_t i = 0; i < kFpWords; ++i) (void)write32(fpcar + 4 * i, lazy_regs[i]);
  fpccr &= ~kLspact;
  lazy_pending = false;
}

uint32_t Cpu::fp_reg_read(uint32_t addr) {
  lazy_check();
  return addr == kFpccr ? fpccr : fpcar;
}

bool Cpu::fp_reg_write(uint32_t addr, uint32_t value) {
  lazy_check();
  if (addr == kFpcar) {
    fpcar = value & ~7U;
    return true;
  }
  if ((value & kAspen) == 0) return false;
  fpccr = value & kFpccrWritable;
  // LSPACT set by software defers a push of what the registers hold now.
  const bool lspact = (fpccr & kLspact) != 0;
  if (lspact && !lazy_pending) read_fp_regs(&lazy_regs);
  lazy_pending = lspact;
  return true;
}

bool Cpu::fp_pop() {
  if (!lazy_pending) return true;
  fpccr &= ~kLspact;
  lazy_pending = false;
  return false;
}

}  // namespace sim::emulated
