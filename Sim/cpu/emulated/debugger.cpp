// A debugger on the core: halts between engine runs, breakpoints and
// watchpoints as hooks, registers in the target description's order, and
// memory through the bus.
#include <cstring>

#include "cpu.h"
#include "debug_port.h"

namespace sim::emulated {

namespace {

// The subtraction is unsigned: an address below the base wraps to a large offset and fails the
// same comparison as one past the end. Comparing len with the room left avoids an overflow in addr
// + len.
bool in_ram(uint32_t addr, uint32_t len) {
  return (addr - kSramBase < kSramSize && len <= kSramSize - (addr - kSramBase)) ||
         (addr - kCcmBase < kCcmSize && len <= kCcmSize - (addr - kCcmBase));
}

// Maps r0 to control (0 to 22) by position, so the table must keep the order of DebugReg. The FP
// registers give -1 here; the callers handle them first.
int uc_reg_of(int n) {
  static const int ids[] = {UC_ARM_REG_R0,   UC_ARM_REG_R1,        UC_ARM_REG_R2,       UC_ARM_REG_R3,
                            UC_ARM_REG_R4,   UC_ARM_REG_R5,        UC_ARM_REG_R6,       UC_ARM_REG_R7,
                            UC_ARM_REG_R8,   UC_ARM_REG_R9,        UC_ARM_REG_R10,      UC_ARM_REG_R11,
                            UC_ARM_REG_R12,  UC_ARM_REG_SP,        UC_ARM_REG_LR,       UC_ARM_REG_PC,
                            UC_ARM_REG_XPSR, UC_ARM_REG_MSP,       UC_ARM_REG_PSP,      UC_ARM_REG_PRIMASK,
                            UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
  return n >= 0 && n < kRegD0 ? ids[n] : -1;
}

// The widest aligned access that fits. Six bytes from an address ending in 2 go as a halfword,
// then a word.
unsigned access_size(uint32_t addr, size_t left) {
  if ((addr & 3U) == 0 && left >= 4) return 4;
  if ((addr & 1U) == 0 && left >= 2) return 2;
  return 1;
}

}  // namespace

// Instructions in the block that starts at addr, or 0 when it has not been counted. Flash is
// indexed by halfword, other memory by exact start address.
uint16_t Cpu::counted(uint32_t addr) const {
  if (addr - kFlashBase < kFlashSize) return flash_counts[(addr - kFlashBase) / 2];
  auto it = other_counts.find(addr);
  return it == other_counts.end() ? 0 : it->second;
}
// The block's instructions from `pc` on were counted at its start; they
// are counted again when it resumes there.
void Cpu::uncount_rest(uint32_t pc) {
  const uint32_t start = last_block;
  const uint16_t n = counted(start);
  // Walks from the block's start to pc, as instructions are 2 or 4 bytes long. In a block of five
  // halted before its third, k ends at 2 and three cycles and three instructions are given back.
  if (pc < start || n == 0) return;
  uint16_t k = 0;
  for (uint32_t a = start; a < pc && k < n; ++k) {
    uint8_t b[2] = {0, 0};
    uc_mem_read(uc, a, b, 2);
    a += thumb32(static_cast<uint16_t>(b[0] | (b[1] << 8))) ? 4U : 2U;
  }
  if (k >= n) return;
  cycles -= n - k;
  insns -= n - k;
}
// Records where and why to halt, then asks the engine to stop. The hooks test stop_pending and
// resume_pc, so one that still fires in this run cannot replace the reason; debug_turn reports it
// later.
void Cpu::halt_at(uint32_t pc, const DebugStop &why) {
  uncount_rest(pc);
  resume_pc = pc;
  stop = why;
  stop_pending = true;
  uc_emu_stop(uc);
}
void Cpu::on_break(uc_engine *, uint64_t address, uint32_t, void *user) {
  auto *c = static_cast<Cpu *>(user);
  const auto a = static_cast<uint32_t>(address);
  // A hook deleted takes effect after the run; an exception taken at this
  // block's start runs first; a halt already asked for stands.
  if (c->breaks.count(a) == 0 || c->stop_pending || c->resume_pc != 0 || c->entered_block == a) return;
  // debug_turn sets this when the core resumes on a breakpoint. Without it the core would halt
  // again before running that instruction. It serves once, so a loop coming back here does halt.
  if (c->skip_break == a) {
    c->skip_break = kNoAddr;
    return;
  }
  DebugStop s;
  s.kind = StopKind::Breakpoint;
  c->halt_at(a, s);
}
void Cpu::on_trace(uc_engine *, uint64_t address, uint32_t, void *user) {
  auto *c = static_cast<Cpu *>(user);
  const auto a = static_cast<uint32_t>(address);
  if (c->stop_pending || c->resume_pc != 0 || c->entered_block == a) return;
  // on_watch has filled in stop but could not know the exact PC. This is the next instruction, so
  // the halt is made here, and it wins over a step that ends at the same place.
  if (c->watch_hit) {
    c->watch_hit = false;
    c->halt_at(a, c->stop);
    return;
  }
  if (!c->stepping) return;
  // The first call comes before the instruction to be stepped, which must run; the second comes
  // before its successor, where the step ends.
  if (!c->step_began) {
    c->step_began = true;
    return;
  }
  DebugStop s;
  s.kind = StopKind::Step;
  c->halt_at(a, s);
}
void Cpu::on_watch(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user) {
  auto *w = static_cast<Watch *>(user);
  Cpu *c = w->cpu;
  const auto a = static_cast<uint32_t>(address);
  if (c->watch_hit || c->stop_pending) return;
  // The hook's range starts below the watch, for wide accesses reaching in.
  if (a + static_cast<uint32_t>(size) <= w->addr || a >= w->addr + w->len) return;
  const bool write = type == UC_MEM_WRITE;
  if ((w->kind == kWatchWrite && !write) || (w->kind == kWatchRead && write)) return;
  // Stops before the next instruction: this access completes.
  c->watch_hit = true;
  // Only the reason is stored here; on_trace makes the halt. The address given is the start of the
  // watched range, even when the access touched a later byte.
  c->stop.kind = StopKind::Watch;
  c->stop.watch = w->kind;
  c->stop.data_addr = w->addr;
}
// To be called after any change to stepping or watches. Blocks already translated have the old set
// of hooks built in, so a change of the hook flushes them.
void Cpu::update_trace_hook() {
  const bool want = stepping || !watches.empty();
  if (want == (trace_hook != 0)) return;
  if (want) {
    // A begin above the end tells Unicorn to hook every address.
    uc_hook_add(uc, &trace_hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Cpu::on_trace), this, 1, 0);
  } else {
    uc_hook_del(uc, trace_hook);
    trace_hook = 0;
  }
  flush_blocks();
}
bool Cpu::set_break(uint32_t addr, bool on) {
  // Code pointers carry the Thumb bit; clearing it makes both forms name one breakpoint.
  addr &= ~1U;
  auto it = breaks.find(addr);
  if (on == (it != breaks.end())) return true;
  if (on) {
    uc_hook h = 0;
    if (uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&Cpu::on_break), this, addr, addr) !=
        UC_ERR_OK) {
      return false;
    }
    breaks[addr] = h;
  } else {
    uc_hook_del(uc, it->second);
    breaks.erase(it);
  }
  // Blocks translated earlier must be built again for the change to show. Flash is visible at its
  // base and at 0, so the same offset in the other view is dropped too.
  uc_ctl_remove_cache(uc, addr, addr + 4);
  if (addr < kFlashSize) uc_ctl_remove_cache(uc, addr + kFlashBase, addr + kFlashBase + 4);
  if (addr - kFlashBase < kFlashSize) uc_ctl_remove_cache(uc, addr - kFlashBase, addr - kFlashBase + 4);
  // An idle pass recorded before the change must not be used to skip passes that could now reach a
  // breakpoint.
  mark.valid = false;
  return true;
}
bool Cpu::set_watch(int kind, uint32_t addr, uint32_t len, bool on) {
  if (kind < kWatchWrite || kind > kWatchAccess || len == 0 || !in_ram(addr, len)) return false;
  // A watch is identified by kind, address and length together. Setting one twice adds no second
  // hook, and removing one that is not set succeeds.
  for (auto it = watches.begin(); it != watches.end(); ++it) {
    const Watch &w = **it;
    if (w.kind != kind || w.addr != addr || w.len != len) continue;
    if (on) return true;
    uc_hook_del(uc, w.hook);
    watches.erase(it);
    watches_changed();
    return true;
  }
  if (!on) return true;
  // The hook keeps a pointer to this Watch, so it lives on the heap, where growth of the vector
  // does not move it.
  auto w = std::make_unique<Watch>(Watch{this, kind, addr, len, 0});
  const int types = kind == kWatchWrite ? UC_HOOK_MEM_WRITE
                    : kind == kWatchRead ? UC_HOOK_MEM_READ
                                         : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
  // Seven bytes below is the furthest an 8-byte access can start and still reach in: for a watch
  // at 0x20000010 the hook begins at 0x20000009. The end is inclusive, and on_watch filters out
  // accesses that miss the watch.
  if (uc_hook_add(uc, &w->hook, types, reinterpret_cast<void *>(&Cpu::on_watch), w.get(),
                  static_cast<uint64_t>(addr) - 7U, static_cast<uint64_t>(addr) + len - 1U) != UC_ERR_OK) {
    return false;
  }
  watches.push_back(std::move(w));
  watches_changed();
  return true;
}
void Cpu::watches_changed() {
  mark.valid = false;
  update_trace_hook();
}
// Each removal goes through set_break or set_watch so that hooks and cached blocks follow the
// lists. It needs an open engine.
void Cpu::clear_points() {
  while (!breaks.empty()) (void)set_break(breaks.begin()->first, false);
  while (!watches.empty()) {
    const Watch &w = *watches.back();
    (void)set_watch(w.kind, w.addr, w.len, false);
  }
  stepping = false;
  update_trace_hook();
}
// At the loop's top: a halt asked for by a hook or by the debugger.
void Cpu::debug_turn() {
  // A halt already made by a hook keeps its reason; the debugger is polled only when there is
  // none.
  if (!stop_pending) {
    if (!dbg->wants_halt()) return;
    stop = DebugStop{};
    stop.kind = StopKind::Interrupt;
  }
  stop_pending = false;
  stepping = false;
  watch_hit = false;
  const Resume r = dbg->halted(stop);
  // The debugger may detach inside halted() by calling set_debugger(nullptr), so the pointer is
  // tested again before the run goes on.
  if (dbg == nullptr) {
    clear_points();
    return;
  }
  // The debugger may have changed registers or memory.
  mark.valid = false;
  pending_changed = true;
  // Read after halted() returns, because the debugger may have moved the PC.
  const uint32_t pc = reg(UC_ARM_REG_PC) & ~1U;
  skip_break = breaks.count(pc) != 0 ? pc : kNoAddr;
  stepping = r == Resume::Step;
  step_began = false;
  update_trace_hook();
  if (r == Resume::PowerOn) kernel().reset_from_firmware(ResetCause::PowerOn);
}

// Registers and memory as the debugger sees them.
bool Cpu::read_dbg_reg(int n, uint64_t *v) {
  if (n >= kRegD0 && n < kRegFpscr) {
    // Each double is a pair of singles, low word first: d3 is s6 and s7. This relies on Unicorn
    // numbering the S registers consecutively.
    const int s = UC_ARM_REG_S0 + 2 * (n - kRegD0);
    *v = reg(s) | (static_cast<uint64_t>(reg(s + 1)) << 32);
    return true;
  }
  if (n == kRegFpscr) {
    *v = reg(UC_ARM_REG_FPSCR);
    return true;
  }
  const int id = uc_reg_of(n);
  if (id < 0) return false;
  uint32_t x = reg(id);
  if (n == kRegPc) x &= ~1U;
  if (n == kRegXpsr) x |= 1U << 24;  // the core runs Thumb only
  *v = x;
  return true;
}
bool Cpu::write_dbg_reg(int n, uint64_t v) {
  const auto lo = static_cast<uint32_t>(v);
  if (n >= kRegD0 && n < kRegFpscr) {
    const int s = UC_ARM_REG_S0 + 2 * (n - kRegD0);
    set_reg(s, lo);
    set_reg(s + 1, static_cast<uint32_t>(v >> 32));
    return true;
  }
  if (n == kRegFpscr) {
    set_reg(UC_ARM_REG_FPSCR, lo);
    return true;
  }
  // The flags only: the exception number and the Thumb bit are the core's.
  if (n == kRegXpsr) {
    // The mask keeps N, Z, C, V and Q (bits 31 to 27) and the GE bits (19 to 16).
    set_reg(UC_ARM_REG_APSR, lo & 0xF80F0000U);
    return true;
  }
  const int id = uc_reg_of(n);
  if (id < 0) return false;
  // Unicorn takes the Thumb state from bit 0 of a written PC, so it is set here and removed again
  // in read_dbg_reg.
  set_reg(id, n == kRegPc ? (lo | 1U) : lo);
  return true;
}
// Plain memory, or nullptr: the flash (and its alias at 0), SRAM, CCM.
uint8_t *Cpu::plain(uint32_t addr, size_t len) {
  // The whole range must lie in one memory; one that crosses an end gives nullptr. Both views of
  // flash return the same bytes, so a write through either shows in the other.
  if (addr - kFlashBase < kFlashSize && len <= kFlashSize - (addr - kFlashBase)) return &flash[addr - kFlashBase];
  if (addr < kFlashSize && len <= kFlashSize - addr) return &flash[addr];
  if (addr - kSramBase < kSramSize && len <= kSramSize - (addr - kSramBase)) return &sram[addr - kSramBase];
  if (addr - kCcmBase < kCcmSize && len <= kCcmSize - (addr - kCcmBase)) return &ccm[addr - kCcmBase];
  return nullptr;
}
bool Cpu::read_dbg_mem(uint32_t addr, uint8_t *out, size_t len) {
  if (len > 0 && addr + (len - 1) < addr) return false;
  if (uint8_t *p = plain(addr, len)) {
    std::memcpy(out, p, len);
    return true;
  }
  // The peripheral region and the core's own registers, as the image sees them.
  for (size_t i = 0; i < len;) {
    const uint32_t a = addr + static_cast<uint32_t>(i);
    // Registers react to access width, so the range is split into aligned words, halfwords and
    // bytes, each a bus access of its own at the core's current time.
    const unsigned size = access_size(a, len - i);
    uint32_t v = 0;
    sync_for_access();
    bool ok = bus_read(a, size, &v);
    // The bus is asked first; these registers are kept in the CPU's own fields and answer when it
    // declines. CPACR is rebuilt from fpu_on as full access to CP10 and CP11, bits 20 to 23.
    if (!ok && a == kVtor) ok = (v = vtor, true);
    if (!ok && a == kShcsr) ok = (v = shcsr, true);
    if (!ok && a == kCpacr) ok = (v = fpu_on ? (0xFU << 20) : 0U, true);
    after_access();
    // A failure ends the read with the earlier pieces already in out and their side effects done.
    if (!ok) return false;
    std::memcpy(out + i, &v, size);
    i += size;
  }
  return true;
}
bool Cpu::write_dbg_mem(uint32_t addr, const uint8_t *in, size_t len) {
  if (len == 0) return true;
  if (addr + (len - 1) < addr) return false;
  if (uint8_t *p = plain(addr, len)) {
    std::memcpy(p, in, len);
    // Tested on the host pointer, so a write through the alias at 0 counts as code as well.
    const bool code = p >= flash.data() && p < flash.data() + flash.size();
    if (code) {
      // New code: what was counted or checked of the old is dropped.
      std::fill(flash_counts.begin(), flash_counts.end(), 0);
      drop_align_sites();
      uc_ctl_remove_cache(uc, 0, 0xFFFFFFFFULL);
    } else {
      // Counts are keyed by block start, and the write may fall in the middle of a block, so all
      // those outside flash are dropped.
      other_counts.clear();
      uc_ctl_remove_cache(uc, addr, addr + len);
    }
    mark.valid = false;
    return true;
  }
  for (size_t i = 0; i < len;) {
    const uint32_t a = addr + static_cast<uint32_t>(i);
    const unsigned size = access_size(a, len - i);
    uint32_t v = 0;
    std::memcpy(&v, in + i, size);
    const bool core = a == kVtor || a == kShcsr || a == kCpacr || a == kCcr || a == kAircr;
    if (core) {
      // Through the core's own handling: its copies and its reset request.
      mmio_write(uc, a, size, v);
    } else {
      sync_for_access();
      const bool ok = bus_write(a, v, size);
      after_access();
      // Pieces written before the refusal stay written.
      if (!ok) return false;
    }
    i += size;
  }
  return true;
}

void set_debugger(Debugger *d) {
  Cpu &c = cpu();
  c.dbg = d;
  // Before the engine is opened there are no hooks to delete, and clear_points would call Unicorn
  // with a null engine.
  if (d == nullptr && c.uc != nullptr) c.clear_points();
}
bool debug_read_reg(int n, uint64_t *v) { return cpu().read_dbg_reg(n, v); }
bool debug_write_reg(int n, uint64_t v) { return cpu().write_dbg_reg(n, v); }
bool debug_read_mem(uint32_t addr, uint8_t *out, size_t len) { return cpu().read_dbg_mem(addr, out, len); }
bool debug_write_mem(uint32_t addr, const uint8_t *in, size_t len) { return cpu().write_dbg_mem(addr, in, len); }
bool debug_set_break(uint32_t addr, bool on) { return cpu().set_break(addr, on); }
bool debug_set_watch(int kind, uint32_t addr, uint32_t len, bool on) { return cpu().set_watch(kind, addr, len, on); }
void debug_clear_points() { cpu().clear_points(); }
// Stops just short of an event that is due, so no event is overtaken while the core is halted.
void debug_sync_time() { cpu().sync_for_access(); }

}  // namespace sim::emulated
