// The main loop's idle fast-forward: passes that change nothing are
// skipped whole, with the time and trace of running them.
#include "cpu.h"

namespace sim::emulated {

void Cpu::state_regs(std::array<uint32_t, kStateRegs> *out) {
  static int ids[kStateRegs] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,      UC_ARM_REG_R3,      UC_ARM_REG_R4,
                                UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,      UC_ARM_REG_R8,      UC_ARM_REG_R9,
                                UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12,     UC_ARM_REG_SP,      UC_ARM_REG_LR,
                                UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_CONTROL,
                                UC_ARM_REG_FPSCR, UC_ARM_REG_FPEXC, UC_ARM_REG_FAULTMASK};
  void *ptrs[kStateRegs];
  for (int i = 0; i < kStateRegs; ++i) ptrs[i] = &(*out)[static_cast<size_t>(i)];
  uc_reg_read_batch(uc, ids, ptrs, kStateRegs);
}

bool Cpu::same_memory(const std::array<uint32_t, kStateRegs> &regs) const {
  const uint32_t sp = regs[13];
  if (sp - kCcmBase > kCcmSize) return false;
  const size_t live = kCcmBase + kCcmSize - sp;
  return mark.stack.size() == live && std::memcmp(mark.stack.data(), &ccm[sp - kCcmBase], live) == 0 &&
         std::memcmp(mark.ram.data(), &sram[ram_lo - kSramBase], mark.ram.size()) == 0;
}

void Cpu::take_mark(const std::array<uint32_t, kStateRegs> &regs) {
  mark.valid = false;
  const uint32_t sp = regs[13];
  if (sp - kCcmBase > kCcmSize) return;
  mark.stack.assign(ccm.begin() + (sp - kCcmBase), ccm.end());
  mark.ram.assign(sram.begin() + (ram_lo - kSramBase), sram.begin() + (ram_hi - kSramBase));
  mark.regs = regs;
  mark.cycles = cycles;
  mark.insns = insns;
  mark.exceptions = exceptions;
  mark.accesses = accesses;
  mark.block = last_block;
  mark.valid = true;
}

// At a reload from thread mode, just written.
void Cpu::pass_end() {
  std::array<uint32_t, kStateRegs> regs{};
  state_regs(&regs);
  if (!mark.valid || mark.exceptions != exceptions || mark.accesses != accesses || mark.block != last_block ||
      mark.regs != regs || !same_memory(regs)) {
    take_mark(regs);
    return;
  }
  const uint64_t pass = cycles - mark.cycles;
  if (pass == 0 || stop_cycles == ~0ULL || stop_cycles <= cycles) {
    take_mark(regs);
    return;
  }
  // Every block start of a skipped pass stays below the stop.
  const uint64_t n = (stop_cycles - cycles) / pass;
  if (n > 0) {
    cycles += n * pass;
    insns += n * (insns - mark.insns);
    skipped_passes += n;
    sync_for_access();
    (void)bus_write(kIwdgKr, kReloadKey, 4);
    after_access();
  }
  mark.cycles = cycles;
  mark.insns = insns;
}

}  // namespace sim::emulated
