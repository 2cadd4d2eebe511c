// The peripheral window and the core's system-control space: every access
// reaches the bus models at the time the cycles so far stand for.
#include "cpu.h"

#include <cinttypes>
#include <cstdio>

#include "models/scs.h"

namespace sim::emulated {

std::string with_addr(const char *cause, uint32_t addr) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s addr=%08" PRIX32, cause, addr);
  return buf;
}

uint64_t Cpu::mmio_read(uc_engine *u, uint32_t addr, unsigned size) {
  if (locked_up) return 0;
  ++accesses;
  sync_for_access();
  uint32_t v = 0;
  (void)u;
  if (!bus_read(addr, size, &v)) {
    note_fault(kBusFault, with_addr("bus-error", addr), reg(UC_ARM_REG_PC), kPreciserr | kBfarvalid, addr);
    stop_soon();
  }
  after_access();
  return v;
}

void Cpu::on_mmio_write_periph(uc_engine *uc, uint64_t offset, unsigned size, uint64_t value, void *user) {
  static_cast<Cpu *>(user)->mmio_write(uc, kPeriphBase + static_cast<uint32_t>(offset), size,
                                       static_cast<uint32_t>(value));
}

void Cpu::on_mmio_write_scs(uc_engine *uc, uint64_t offset, unsigned size, uint64_t value, void *user) {
  static_cast<Cpu *>(user)->mmio_write(uc, kScsBase + static_cast<uint32_t>(offset), size,
                                       static_cast<uint32_t>(value));
}

uint64_t Cpu::on_mmio_read_periph(uc_engine *uc, uint64_t offset, unsigned size, void *user) {
  return static_cast<Cpu *>(user)->mmio_read(uc, kPeriphBase + static_cast<uint32_t>(offset), size);
}

uint64_t Cpu::on_mmio_read_scs(uc_engine *, uint64_t offset, unsigned size, void *user) {
  auto *c = static_cast<Cpu *>(user);
  const uint32_t addr = kScsBase + static_cast<uint32_t>(offset);
  uint32_t v = 0;
  ++c->accesses;
  c->sync_for_access();
  if (addr == kFpccr || addr == kFpcar) {
    v = c->fp_reg_read(addr);
  } else if (!bus_read(addr, size, &v)) {
    // The core's own registers answer even without a model behind them.
    if (addr == kVtor) return c->vtor;
    if (addr == kShcsr) return c->shcsr;
    if (addr == kCpacr) return c->fpu_on ? (0xFU << 20) : 0U;
    c->note_fault(kBusFault, with_addr("bus-error", addr), c->reg(UC_ARM_REG_PC), kPreciserr | kBfarvalid, addr);
    c->stop_soon();
  }
  c->after_access();
  return v;
}

void Cpu::mmio_write(uc_engine *u, uint32_t addr, unsigned size, uint32_t value) {
  if (locked_up) return;
  const bool reload = addr == kIwdgKr && value == kReloadKey && size == 4 && frames.empty();
  if (!reload) ++accesses;
  sync_for_access();
  if (addr == kVtor) vtor = value & 0xFFFFFE00U;
  if (addr == kShcsr) shcsr = value;
  if (addr == kCpacr) {
    // CP10 privileged or full access (CP11 is set the same, as required).
    fpu_on = ((value >> 20) & 3U) != 0U;
    every_hook_wanted();
  }
  if (addr == kMpuCtrl && (value & 1U) != 0) {
    // Nothing of the MPU's protection is modelled: the run stops here
    // rather than go on unprotected, and no further access of the block
    // reaches the bus.
    (void)bus_write(addr, value, size);
    report_fault(kHardFault, "mpu-not-modelled", reg(UC_ARM_REG_PC), reg(UC_ARM_REG_LR));
    locked_up = true;
    stop_soon();
    return;
  }
  if ((addr == kFpccr || addr == kFpcar) && size == 4) {
    if (!fp_reg_write(addr, value)) {
      // With ASPEN clear FPCA would be software's alone; Unicorn sets it
      // on every first FP use, so the run stops rather than stack wrong.
      report_fault(kHardFault, "aspen-off-not-modelled", reg(UC_ARM_REG_PC), reg(UC_ARM_REG_LR));
      locked_up = true;
      stop_soon();
      return;
    }
    after_access();
    return;
  }
  if (addr == kAircr && stm32f407::scb::aircr::VECTKEY.in(value) == stm32f407::scb::aircr::kVectkey &&
      stm32f407::scb::aircr::SYSRESETREQ.set_in(value)) {
    // The reset is requested when Unicorn has stopped, off its stack.
    reset_requested = true;
    stop_soon();
    return;
  }
  const bool scs = addr - kScsBase < kScsSize;
  const bool written = bus_write(addr, value, size);
  if (addr == kCcr && written) {
    traps = scs_ccr() & kCcrTraps;
    every_hook_wanted();
  }
  if (!written && !(scs && (addr == kVtor || addr == kShcsr || addr == kCpacr))) {
    note_fault(kBusFault, with_addr("bus-error", addr), reg(UC_ARM_REG_PC), kPreciserr | kBfarvalid, addr);
    stop_soon();
    return;
  }
  (void)u;
  after_access();
  if (reload && fast_forward) pass_end();
}

bool Cpu::on_unmapped(uc_engine *uc, uc_mem_type type, uint64_t address, int size, int64_t value, void *user) {
  (void)size;
  (void)value;
  auto *c = static_cast<Cpu *>(user);
  char buf[64];
  const bool fetch = type == UC_MEM_FETCH_UNMAPPED;
  std::snprintf(buf, sizeof buf, "%s addr=%08" PRIX32, fetch ? "fetch-error" : "bus-error",
                static_cast<uint32_t>(address));
  const uint32_t pc = c->reg(UC_ARM_REG_PC);
  if (fetch) {
    c->note_fault(kMemManage, buf, static_cast<uint32_t>(address), kIaccviol);
  } else {
    c->note_fault(kBusFault, buf, pc, kPreciserr | kBfarvalid, static_cast<uint32_t>(address));
  }
  c->pc_after_stop = type != UC_MEM_FETCH_UNMAPPED;
  (void)uc;
  return false;
}

}  // namespace sim::emulated
