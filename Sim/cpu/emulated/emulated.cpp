// Set-up, reset and the run loop of the emulated core; block accounting.
#include "cpu.h"

#include "fast_stores.h"
#include "models/scs.h"

namespace sim::emulated {

bool Cpu::open(std::string *error) {
  if (uc != nullptr) return true;
  if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc) != UC_ERR_OK) {
    if (error != nullptr) *error = "unicorn: cannot open an ARM engine";
    return false;
  }
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4);
  bool ok = uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()) == UC_ERR_OK;
  ok = ok && uc_mem_map_ptr(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()) == UC_ERR_OK;
  ok = ok && uc_mem_map_ptr(uc, kSramBase, kSramSize, UC_PROT_ALL, sram.data()) == UC_ERR_OK;
  ok = ok && uc_mem_map_ptr(uc, kCcmBase, kCcmSize, UC_PROT_READ | UC_PROT_WRITE, ccm.data()) == UC_ERR_OK;
  ok = ok && uc_mmio_map(uc, kPeriphBase, kPeriphSpan, &Cpu::on_mmio_read_periph, this, &Cpu::on_mmio_write_periph,
                         this) == UC_ERR_OK;
  ok = ok && uc_mmio_map(uc, kScsBase, kScsSize, &Cpu::on_mmio_read_scs, this, &Cpu::on_mmio_write_scs, this) ==
                 UC_ERR_OK;
  uc_hook h;
  ok = ok && uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(&Cpu::on_block), this, 1, 0) == UC_ERR_OK;
  ok = ok && uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void *>(&Cpu::on_intr), this, 1, 0) == UC_ERR_OK;
  ok = ok && uc_hook_add(uc, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void *>(&Cpu::on_unmapped), this, 1, 0) ==
                 UC_ERR_OK;
  if (!ok && error != nullptr) *error = "unicorn: cannot map the chip's memory";
  return ok;
}

// The core out of reset: registers from the vector table at 0, the
// memories as a power-on leaves them (the image sets up its own data).
void Cpu::core_reset() {
  Kernel &k = kernel();
  if (k.resets() <= 1) {
    std::fill(sram.begin(), sram.end(), 0);
    std::fill(ccm.begin(), ccm.end(), 0);
  }
  static const int gp[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                           UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                           UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_LR};
  for (int r : gp) set_reg(r, 0);
  set_reg(UC_ARM_REG_PRIMASK, 0);
  set_reg(UC_ARM_REG_FAULTMASK, 0);
  set_reg(UC_ARM_REG_BASEPRI, 0);
  set_reg(UC_ARM_REG_CONTROL, 0);
  set_reg(UC_ARM_REG_IPSR, 0);
  set_reg(UC_ARM_REG_XPSR, 1U << 24);
  uint32_t sp = 0;
  uint32_t pc = 0;
  (void)read32(0, &sp);
  (void)read32(4, &pc);
  set_reg(UC_ARM_REG_SP, sp);
  set_reg(UC_ARM_REG_PC, pc | 1U);
  vtor = 0;
  shcsr = 0;
  fpu_on = false;
  traps = 0;
  fp_reset();
  update_every_hook();
  reset_requested = false;
  locked_up = false;
  fault_vector = -1;
  frames.clear();
  for (const OpCall &call : failing) {
    if (fail_switch != nullptr) (void)fail_switch(call.op, false);
  }
  failing.clear();
  pending_since.fill(0);
  pending_changed = true;
  cycles = 0;
  set_clock_base(k.now(), 0);
  hclk = rcc().hclk_hz() != 0 ? rcc().hclk_hz() : 16'000'000;
  thread_cycles_mark = 0;
  k.clear_line_levels();
  mark.valid = false;
}

uint16_t Cpu::count_block(uint32_t addr, uint32_t size) {
  uint16_t *slot = nullptr;
  if (addr - kFlashBase < kFlashSize) {
    slot = &flash_counts[(addr - kFlashBase) / 2];
    if (*slot != 0) return *slot;
  } else {
    auto it = other_counts.find(addr);
    if (it != other_counts.end()) return it->second;
    // Code in SRAM: stores there must find the blocks they overwrite.
    if (addr - kSramBase < kSramSize && inline_stores(1)) (void)set_inline_stores(1, 0, 0);
  }
  uint16_t n = 0;
  bool added = false;
  uint8_t aligned = 0xFF;  // register the previous instruction left word-aligned
  for (uint32_t a = addr; a < addr + size;) {
    uint8_t b[4] = {0, 0, 0, 0};
    uc_mem_read(uc, a, b, 2);
    const uint16_t h = static_cast<uint16_t>(b[0] | (b[1] << 8));
    const bool wide = thumb32(h);
    if (wide) uc_mem_read(uc, a + 2, b + 2, 2);
    const ThumbCheck ch = thumb_check(h, static_cast<uint16_t>(b[2] | (b[3] << 8)));
    // A word-aligned base just set (a constant's address, a frame slot)
    // needs no check: the hot ones in compiled code are mostly these.
    const bool known = ch.kind == ThumbCheck::kAlign && ch.mask == 3 && ch.rn == aligned;
    if (ch.always && !known && add_align_site(a, ch)) added = true;
    aligned = wide ? 0xFF : sets_aligned(h);
    a += wide ? 4U : 2U;
    ++n;
  }
  if (added) {
    retranslate_lo = addr;
    retranslate_hi = addr + size;
  }
  if (n == 0) n = 1;
  if (slot != nullptr) {
    *slot = n;
  } else {
    other_counts[addr] = n;
  }
  return n;
}

void Cpu::on_block(uc_engine *uc, uint64_t address, uint32_t size, void *user) {
  auto *c = static_cast<Cpu *>(user);
  const uint16_t n = c->block_size(static_cast<uint32_t>(address), size);
  if (c->cycles >= c->stop_cycles || c->retranslate_hi != 0) {
    // A block whose hook stops Unicorn does not run, and PC after the
    // stop is not reliably its start: the loop resumes from here.
    c->resume_pc = static_cast<uint32_t>(address);
    uc_emu_stop(uc);
    return;
  }
  c->insns += n;
  c->cycles += n;
  c->last_block = static_cast<uint32_t>(address);
  c->entered_block = kNoAddr;
  c->lazy_check();
  Kernel &k = kernel();
  if (k.any_pending()) {
    if (c->pending_changed) c->stamp_pending();
    // The core's masks are read only when something could pass them.
    if (k.takeable_vector(kThreadPriority + 1) >= 0 && !c->interrupts_masked()) {
      const int v = k.takeable_vector(c->basepri_limit());
      // Taken here, at the block's start: Unicorn restarts at the handler.
      if (v >= 0) {
        (void)c->enter(v, static_cast<uint32_t>(address));
        c->entered_block = static_cast<uint32_t>(address);
      }
    }
  }
}

// The fiber's entry: runs the image until the host's turn or a reset.
void Cpu::run() {
  Kernel &k = kernel();
  core_reset();
  for (;;) {
    pending_changed = true;  // events and the host
    rebase_clock();
    const Time t = std::max(now_from_cycles(), k.now());
    if (t > k.now()) k.advance_to(std::min(t, std::max(k.now(), k.run_end())));
    // Before anything pending is taken: the debugger sees the core where it
    // stopped.
    if (dbg != nullptr) debug_turn();
    if (reset_requested) {
      reset_requested = false;
      k.reset_from_firmware(ResetCause::Software);
    }
    if (fault_vector >= 0) take_fault();
    take_pending();
    if (k.now() >= k.run_end()) {
      k.yield_to_host();
      // The host's changes take effect from here; the core's clock was
      // already there.
      continue;
    }
    if (locked_up) {
      // Nothing runs until a reset; time goes on for the rest of the board.
      const Time to = std::min(k.next_due(), k.run_end());
      set_clock_base(to, cycles);
      k.advance_to(to);
      continue;
    }
    stop_cycles = cycles_for(std::min(k.next_due(), k.run_end()));
    if (stop_cycles <= cycles) stop_cycles = cycles + 1;
    uint32_t pc = reg(UC_ARM_REG_PC);
    uc_err err = UC_ERR_OK;
    for (;;) {
      resume_pc = 0;
      ++engine_runs;
      err = uc_emu_start(uc, pc | 1U, 0, 0, 0);
      skip_break = kNoAddr;
      if (every_update) {
        update_every_hook();
      } else if (every_flushes > 0 && --every_flushes == 0) {
        flush_blocks();
      }
      if (retranslate_hi == 0) break;
      uc_ctl_remove_cache(uc, retranslate_lo, retranslate_hi);
      retranslate_lo = retranslate_hi = 0;
      // A stop made only to translate a block again with its checks goes
      // on at once: the loop's work at a stop would move the clock's
      // bookkeeping (an HCLK change is taken at a stop).
      if (err != UC_ERR_OK || fault_vector >= 0 || resume_pc == 0 || cycles >= stop_cycles || reset_requested ||
          locked_up || stop_pending) {
        break;
      }
      pc = resume_pc;
    }
    if (resume_pc != 0 && fault_vector < 0) set_reg(UC_ARM_REG_PC, resume_pc | 1U);
    if (err != UC_ERR_OK && fault_vector >= 0 && pc_after_stop) {
      // The hook saw PC at its block's start; Unicorn has the exact one now.
      fault_pc = reg(UC_ARM_REG_PC);
      pc_after_stop = false;
    }
    if (err != UC_ERR_OK && fault_vector < 0) {
      const uint32_t epc = reg(UC_ARM_REG_PC);
      switch (err) {
        case UC_ERR_READ_UNALIGNED:
        case UC_ERR_WRITE_UNALIGNED:
        case UC_ERR_FETCH_UNALIGNED:
          note_fault(kUsageFault, "unaligned", epc, kUnaligned);
          break;
        case UC_ERR_INSN_INVALID:
          note_fault(kUsageFault, "undefined-instruction", epc, kUndefinstr);
          break;
        default:
          note_fault(kBusFault, "bus-error", epc);
      }
    }
  }
}
Cpu &cpu() {
  static Cpu c;
  return c;
}

namespace {
bool g_active = false;

void fiber_entry() { cpu().run(); }
}  // namespace

bool use_image(const std::string &path, std::string *error) {
  Cpu &c = cpu();
  if (!c.image.load(path, error)) return false;
  if (!c.open(error)) return false;
  c.load_flash();
  c.hook_image_symbols();
  {
    auto lo = c.image.symbols.find("_sdata");
    auto hi = c.image.symbols.find("_ebss");
    if (lo != c.image.symbols.end() && hi != c.image.symbols.end() && lo->second >= kSramBase &&
        hi->second <= kSramBase + kSramSize && lo->second <= hi->second) {
      c.ram_lo = lo->second;
      c.ram_hi = hi->second;
    } else {
      c.ram_lo = kSramBase;
      c.ram_hi = kSramBase + kSramSize;
    }
  }
  // The CCM cannot hold code; SRAM can, but holds none until a block runs
  // there (all blocks were dropped with the old image).
  (void)set_inline_stores(0, kCcmBase, kCcmBase + kCcmSize);
  (void)set_inline_stores(1, kSramBase, kSramBase + kSramSize);
  c.loaded = true;
  g_active = true;
  set_bus_memory(&c);
  Kernel &k = kernel();
  k.set_vector_table(nullptr, nullptr);
  k.set_entry(&fiber_entry);
  return true;
}

bool active() { return g_active; }

void set_fail_switch(FailSwitch fn) { cpu().fail_switch = fn; }

uint64_t instructions() { return cpu().insns; }
uint64_t cycles() { return cpu().cycles; }
uint64_t exceptions_taken() { return cpu().exceptions; }
uint64_t skipped_passes() { return cpu().skipped_passes; }
uint64_t engine_runs() { return cpu().engine_runs; }
void set_fast_forward(bool on) { cpu().fast_forward = on; }
uint32_t lowest_sp() { return cpu().min_sp; }
uint32_t read_word(uint32_t addr) {
  uint32_t v = 0;
  (void)cpu().read32(addr, &v);
  return v;
}

}  // namespace sim::emulated
