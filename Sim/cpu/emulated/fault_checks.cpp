// The faults the architecture raises and Unicorn does not: alignment that
// no CCR setting relaxes, CCR's traps, and the FPU before CPACR grants it.
#include "cpu.h"

namespace sim::emulated {

uint32_t Cpu::reg_n(uint8_t n) {
  static const int ids[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                              UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                              UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                              UC_ARM_REG_PC};
  return reg(ids[n & 15U]);
}

// Faults the instruction at `pc` before it runs, if its check fails.
void Cpu::apply_check(const ThumbCheck &ch, uint32_t pc) {
  if (ch.kind == ThumbCheck::kSpWrite) {
    // The instruction is done here when it would leave SP unaligned.
    const uint32_t v = reg_n(ch.rm) + (ch.sp_op == ThumbCheck::kAdd ? reg(UC_ARM_REG_SP) : 0U);
    if ((v & 3U) == 0) return;
    const int target = ch.sp_op == ThumbCheck::kMsrMsp   ? UC_ARM_REG_MSP
                       : ch.sp_op == ThumbCheck::kMsrPsp ? UC_ARM_REG_PSP
                                                         : UC_ARM_REG_SP;
    set_reg(target, v & ~3U);
    set_reg(UC_ARM_REG_PC, (pc + (ch.sp_op >= ThumbCheck::kMsrMsp ? 4U : 2U)) | 1U);
    return;
  }
  if (ch.kind == ThumbCheck::kDivide) {
    if (reg_n(ch.rn) != 0) return;
    note_fault(kUsageFault, "divide-by-zero", pc, kDivbyzero);
  } else {
    uint32_t a = ch.rn == 15 ? ((pc + 4U) & ~3U) : reg_n(ch.rn);
    a += static_cast<uint32_t>(ch.offset);
    if (ch.rm != 0xFF) a += reg_n(ch.rm) << ch.shift;
    if ((a & ch.mask) == 0) return;
    note_fault(kUsageFault, "unaligned", pc, kUnaligned);
  }
  uc_emu_stop(uc);
}

void Cpu::on_align_site(uc_engine *uc, uint64_t address, uint32_t, void *user) {
  auto *site = static_cast<AlignSite *>(user);
  if (address - kFlashBase >= kFlashSize) {
    uint32_t insn = 0;
    (void)uc_mem_read(uc, address, &insn, 4);
    if (insn != site->insn) return;
  }
  site->cpu->apply_check(site->check, static_cast<uint32_t>(address));
}

// Called on a block's first run: hooks its alignment-checked instructions;
// true if one was new (the block must be translated again).
bool Cpu::add_align_site(uint32_t addr, const ThumbCheck &ch) {
  if (align_at.count(addr) != 0) return false;
  uint32_t insn = 0;
  (void)uc_mem_read(uc, addr, &insn, 4);
  auto site = std::make_unique<AlignSite>(AlignSite{this, insn, ch, 0});
  if (uc_hook_add(uc, &site->hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Cpu::on_align_site), site.get(), addr,
                  addr) != UC_ERR_OK) {
    return false;
  }
  align_at[addr] = site.get();
  align_sites.push_back(std::move(site));
  return true;
}

void Cpu::drop_align_sites() {
  for (auto &site : align_sites) uc_hook_del(uc, site->hook);
  align_sites.clear();
  align_at.clear();
}

void Cpu::on_every(uc_engine *uc, uint64_t address, uint32_t size, void *user) {
  auto *c = static_cast<Cpu *>(user);
  const uint32_t pc = static_cast<uint32_t>(address);
  uint8_t b[4] = {0, 0, 0, 0};
  if (uc_mem_read(uc, address, b, size >= 4 ? 4 : 2) != UC_ERR_OK) return;
  const uint16_t hw = static_cast<uint16_t>(b[0] | (b[1] << 8));
  // 0xEC00-0xEFFF and 0xFC00-0xFFFF: the coprocessor and FP encodings.
  if (!c->fpu_on && (hw & 0xEC00U) == 0xEC00U) {
    c->note_fault(kUsageFault, "no-coprocessor", pc, kNocp);
    uc_emu_stop(uc);
    return;
  }
  if (c->traps == 0) return;
  const ThumbCheck ch = thumb_check(hw, static_cast<uint16_t>(b[2] | (b[3] << 8)));
  if (ch.kind == ThumbCheck::kNone || ch.kind == ThumbCheck::kSpWrite) return;
  if (ch.kind == ThumbCheck::kDivide ? (c->traps & kDiv0Trp) == 0 : !ch.always && (c->traps & kUnalignTrp) == 0) {
    return;
  }
  c->apply_check(ch, pc);
}

void Cpu::every_hook_wanted() {
  if ((!fpu_on || traps != 0) != (every_hook != 0)) {
    every_update = true;
    stop_soon();
  }
}

void Cpu::flush_blocks() {
  uc_ctl_remove_cache(uc, 0, kFlashSize);
  uc_ctl_remove_cache(uc, kFlashBase, kFlashBase + kFlashSize);
  uc_ctl_remove_cache(uc, kSramBase, kSramBase + kSramSize);
}

void Cpu::update_every_hook() {
  every_update = false;
  const bool want = !fpu_on || traps != 0;
  if (want == (every_hook != 0)) return;
  if (want) {
    uc_hook_add(uc, &every_hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Cpu::on_every), this, 1, 0);
    every_flushes = 0;
  } else {
    uc_hook_del(uc, every_hook);
    every_hook = 0;
    every_flushes = 2;
  }
  flush_blocks();
}

}  // namespace sim::emulated
