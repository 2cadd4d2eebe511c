// The emulated core's state and the jobs that share it, one file each:
// emulated.cpp (set-up, reset, the run loop, block accounting),
// exceptions.cpp (entry, return, tail-chain, faults taken), memory_hooks.cpp
// (the peripheral and core-register windows), fault_checks.cpp (the faults
// Unicorn does not raise), idle_skip.cpp (the main loop's fast-forward),
// profiler.cpp (per-handler figures), image_loading.cpp (flash, symbols,
// the operations' hooks) and debugger.cpp (a debugger's halts, points,
// registers and memory).
#pragma once

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/bus.h"
#include "core/kernel.h"
#include "debug_port.h"
#include "elf_image.h"
#include "emulated.h"
#include "fields/iwdg.h"
#include "fields/scb.h"
#include "models/rcc.h"
#include "stm32f407.h"
#include "thumb_checks.h"

namespace sim::emulated {

// The chip's memories as the core sees them.
inline constexpr uint32_t kFlashBase = BHAL_FLASH_BASE;
inline constexpr uint32_t kFlashSize = BHAL_FLASH_SIZE;
inline constexpr uint32_t kSramBase = BHAL_SRAM_BASE;
inline constexpr uint32_t kSramSize = BHAL_SRAM_SIZE;
inline constexpr uint32_t kCcmBase = BHAL_CCM_BASE;
inline constexpr uint32_t kCcmSize = BHAL_CCM_SIZE;
inline constexpr uint32_t kPeriphBase = BHAL_PERIPH_BASE;
// APB1, APB2 and AHB1, where every modelled block lies: the rest of the
// peripheral region stays unmapped and faults as the chip's reserved space.
inline constexpr uint32_t kPeriphSpan = 0x80000U;
inline constexpr uint32_t kScsBase = BHAL_SCS_BASE;
inline constexpr uint32_t kScsSize = 0x1000U;
inline constexpr uint32_t kVtor = BHAL_SCB_BASE + 0x08U;
inline constexpr uint32_t kAircr = BHAL_SCB_BASE + 0x0CU;
inline constexpr uint32_t kCcr = BHAL_SCB_BASE + 0x14U;
inline constexpr uint32_t kShcsr = BHAL_SCB_BASE + 0x24U;
inline constexpr uint32_t kCpacr = BHAL_SCB_BASE + 0x88U;
inline constexpr uint32_t kMpuCtrl = BHAL_SCB_BASE + 0x94U;
inline constexpr uint32_t kFpccr = BHAL_SCS_BASE + 0xF34U;
inline constexpr uint32_t kFpcar = BHAL_SCS_BASE + 0xF38U;
inline constexpr uint32_t kDiv0Trp = stm32f407::scb::ccr::DIV_0_TRP.mask();
inline constexpr uint32_t kUnalignTrp = stm32f407::scb::ccr::UNALIGN_TRP.mask();
inline constexpr uint32_t kCcrTraps = kDiv0Trp | kUnalignTrp;
inline constexpr uint32_t kIwdgKr = BHAL_IWDG_BASE + 0x00U;
inline constexpr uint32_t kReloadKey = stm32f407::iwdg::kr::kReload;

// Fault status bits (CFSR: MMFSR, BFSR, UFSR; HFSR).
inline constexpr uint32_t kIaccviol = 1U << 0;
inline constexpr uint32_t kPreciserr = 1U << 9;
inline constexpr uint32_t kBfarvalid = 1U << 15;
inline constexpr uint32_t kUndefinstr = 1U << 16;
inline constexpr uint32_t kInvstate = 1U << 17;
inline constexpr uint32_t kInvpc = 1U << 18;
inline constexpr uint32_t kNocp = 1U << 19;
inline constexpr uint32_t kUnaligned = 1U << 24;
inline constexpr uint32_t kDivbyzero = 1U << 25;
inline constexpr uint32_t kForced = 1U << 30;

inline constexpr uint32_t kEntryCycles = 12;
inline constexpr uint32_t kReturnCycles = 10;
inline constexpr uint32_t kTailChainCycles = 6;

inline constexpr int kNmi = 2;
inline constexpr int kHardFault = 3;
inline constexpr int kMemManage = 4;
inline constexpr int kBusFault = 5;
inline constexpr int kUsageFault = 6;
inline constexpr int kSvc = 11;

// BRENLO_EMU_DEBUG in the environment: entries, returns and faults on stderr.
inline bool debug() {
  static const bool on = std::getenv("BRENLO_EMU_DEBUG") != nullptr;
  return on;
}
std::string with_addr(const char *cause, uint32_t addr);
// The same hardware conditions the native CPU holds for a failing call.
bool hold_condition(int op, bool on);

struct VectorProfile {
  uint64_t entries = 0;
  uint64_t cycles = 0;  // own cycles, without the handlers nested in it
  Time worst_latency = 0;
  uint32_t lowest_sp = 0xFFFFFFFFU;
};

struct Frame {
  int vector;
  uint64_t entered_at;  // cycle count at entry
  uint64_t nested;      // cycles of the handlers nested in it
};

class Cpu final : public Memory {
 public:
  ElfImage image;
  std::vector<uint8_t> flash = std::vector<uint8_t>(kFlashSize, 0xFF);
  std::vector<uint8_t> sram = std::vector<uint8_t>(kSramSize, 0);
  std::vector<uint8_t> ccm = std::vector<uint8_t>(kCcmSize, 0);
  uc_engine *uc = nullptr;
  bool loaded = false;

  // Clock: cycles executed, and the time they stand for since the last
  // change of HCLK.
  uint64_t cycles = 0;
  uint64_t insns = 0;
  uint64_t base_cycles = 0;
  Time base_time = 0;
  uint64_t hclk = 16'000'000;
  uint64_t stop_cycles = ~0ULL;

  // What the core's registers hold that the bus models do not see.
  uint32_t vtor = 0;
  uint32_t shcsr = 0;
  bool fpu_on = false;
  bool reset_requested = false;
  bool locked_up = false;
  // A fault raised inside Unicorn, taken when it has stopped.
  int fault_vector = -1;
  std::string fault_cause;
  uint32_t fault_pc = 0;
  uint32_t fault_cfsr = 0;  // the status bits the fault sets
  uint32_t fault_addr = 0;  // MMFAR or BFAR, when a valid bit says so
  bool pc_after_stop = false;
  uint32_t resume_pc = 0;  // 0: take PC from Unicorn
  uint64_t exceptions = 0;
  uint64_t engine_runs = 0;  // uc_emu_start calls: one per event, stop or fault

  // --- Set-up and the run loop (emulated.cpp) ------------------------------
  bool open(std::string *error);
  void core_reset();
  void run();
  std::vector<uint16_t> flash_counts = std::vector<uint16_t>(kFlashSize / 2, 0);
  std::unordered_map<uint32_t, uint16_t> other_counts;
  uint16_t count_block(uint32_t addr, uint32_t size);
  // Every block start asks: flash blocks already counted answer here.
  uint16_t block_size(uint32_t addr, uint32_t size) {
    if (addr - kFlashBase < kFlashSize) {
      const uint16_t n = flash_counts[(addr - kFlashBase) / 2];
      if (n != 0) return n;
    }
    return count_block(addr, size);
  }
  static void on_block(uc_engine *uc, uint64_t address, uint32_t size, void *user);

  uint8_t *at(uint32_t addr, uint32_t len) override {
    if (addr - kSramBase < kSramSize && len <= kSramSize - (addr - kSramBase)) return &sram[addr - kSramBase];
    return nullptr;
  }

  // --- Time ----------------------------------------------------------------
  // Accesses in one block share its cycle count, and stops mostly aim at
  // the same next event: the last conversion each way is kept.
  uint64_t memo_cycles = ~0ULL;
  Time memo_now = 0;
  Time memo_due = kNever;
  uint64_t memo_due_cycles = ~0ULL;
  void set_clock_base(Time t, uint64_t c) {
    base_time = t;
    base_cycles = c;
    memo_cycles = ~0ULL;
    memo_due = kNever;
  }
  Time now_from_cycles() {
    if (cycles != memo_cycles) {
      memo_cycles = cycles;
      memo_now = base_time + static_cast<Time>((static_cast<__int128>(cycles - base_cycles) * kUnitsPerSecond) /
                                               static_cast<__int128>(hclk));
    }
    return memo_now;
  }
  void rebase_clock() {
    const uint64_t h = rcc().hclk_hz();
    if (h == hclk || h == 0) return;
    set_clock_base(now_from_cycles(), cycles);
    hclk = h;
  }
  uint64_t cycles_for(Time t) {
    if (t == kNever) return ~0ULL;
    if (t <= base_time) return base_cycles;
    if (t != memo_due) {
      const __int128 c = (static_cast<__int128>(t - base_time) * static_cast<__int128>(hclk) + kUnitsPerSecond - 1) /
                         kUnitsPerSecond;
      memo_due = t;
      memo_due_cycles = base_cycles + static_cast<uint64_t>(c);
    }
    return memo_due_cycles;
  }
  // Time of an access made now: never past an event not fired yet (that
  // fires when Unicorn stops), never before the kernel's clock.
  void sync_for_access() {
    pending_changed = true;
    Kernel &k = kernel();
    Time t = now_from_cycles();
    const Time due = k.next_due();
    if (t >= due) t = due - 1;
    if (t > k.now()) k.advance_to(t);
  }
  // Unicorn stopped from inside a memory access leaves PC at the start of
  // its block: the stop waits for the next block, whose start is exact.
  void stop_soon() { stop_cycles = 0; }
  // An access may have scheduled an event before the current stop.
  void after_access() {
    const Time due = kernel().next_due();
    if (due != kNever) stop_cycles = std::min(stop_cycles, cycles_for(due));
  }

  // --- Registers -----------------------------------------------------------
  uint32_t reg(int r) {
    uint32_t v = 0;
    uc_reg_read(uc, r, &v);
    return v;
  }
  void set_reg(int r, uint32_t v) { uc_reg_write(uc, r, &v); }
  // Several registers in one call to the library, in the order given.
  struct RegBatch {
    static constexpr int kMax = 32;
    int ids[kMax];
    uint32_t vals[kMax];
    void *ptrs[kMax];
    int n = 0;
    uint32_t *add(int id, uint32_t v = 0) {
      ids[n] = id;
      vals[n] = v;
      ptrs[n] = &vals[n];
      return &vals[n++];
    }
    void read(uc_engine *u) { uc_reg_read_batch(u, ids, ptrs, n); }
    void write(uc_engine *u) { uc_reg_write_batch(u, ids, ptrs, n); }
  };
  bool read32(uint32_t addr, uint32_t *v) {
    if (addr - kCcmBase <= kCcmSize - 4) {
      std::memcpy(v, &ccm[addr - kCcmBase], 4);
    } else if (addr - kSramBase <= kSramSize - 4) {
      std::memcpy(v, &sram[addr - kSramBase], 4);
    } else if (addr - kFlashBase <= kFlashSize - 4) {
      std::memcpy(v, &flash[addr - kFlashBase], 4);
    } else if (addr <= kFlashSize - 4) {
      std::memcpy(v, &flash[addr], 4);
    } else {
      return false;
    }
    return true;
  }
  bool write32(uint32_t addr, uint32_t v) {
    if (addr - kCcmBase <= kCcmSize - 4) {
      std::memcpy(&ccm[addr - kCcmBase], &v, 4);
    } else if (addr - kSramBase <= kSramSize - 4) {
      std::memcpy(&sram[addr - kSramBase], &v, 4);
    } else {
      return false;
    }
    return true;
  }

  // --- Exceptions (exceptions.cpp) -----------------------------------------
  // Group limit from BASEPRI (4 implemented bits).
  int basepri_limit() {
    const uint32_t b = reg(UC_ARM_REG_BASEPRI) & 0xF0U;
    if (b == 0) return kThreadPriority;
    Kernel &k = kernel();
    return static_cast<int>((b >> 4) >> (4U - k.priority_grouping()));
  }
  void note_fault(int vector, const std::string &cause, uint32_t pc, uint32_t cfsr = 0, uint32_t addr = 0) {
    fault_vector = vector;
    fault_cause = cause;
    fault_pc = pc;
    fault_cfsr = cfsr;
    fault_addr = addr;
  }
  // PRIMASK or FAULTMASK: no interrupt is taken.
  bool interrupts_masked() {
    RegBatch b;
    const uint32_t *fm = b.add(UC_ARM_REG_FAULTMASK);
    const uint32_t *pm = b.add(UC_ARM_REG_PRIMASK);
    b.read(uc);
    return ((*pm | *fm) & 1U) != 0;
  }
  int masked_priority();
  void report_fault(int vector, const std::string &cause, uint32_t pc, uint32_t lr);
  int escalate(int vector, int running) const;
  bool enter(int v, uint32_t pc);
  void exception_return(uint32_t exc_return);
  uint32_t take_on_frame(int v, uint32_t lr, uint32_t control, uint32_t sp, uint32_t cost);
  void take_pending();
  void take_fault();
  static void on_intr(uc_engine *uc, uint32_t intno, void *user);

  // --- FP context (fp_state.cpp) -------------------------------------------
  // FPCCR and FPCAR live in the core. With lazy stacking (LSPEN, set at
  // reset) an entry from FP context reserves the FP part of the frame and
  // keeps the registers aside; they are written to FPCAR when the handler
  // (or one nested in it) first uses the FPU, seen as CONTROL.FPCA set at
  // the next block start or exception, or at a read of FPCCR.
  static constexpr uint32_t kAspen = 1U << 31;
  static constexpr uint32_t kLspen = 1U << 30;
  static constexpr uint32_t kLspact = 1U << 0;
  static constexpr uint32_t kFpccrWritable = 0xC000017BU;
  static constexpr uint32_t kFpccrReset = kAspen | kLspen;
  static constexpr int kFpWords = 17;  // S0-S15, FPSCR
  uint32_t fpccr = kFpccrReset;
  uint32_t fpcar = 0;
  bool lazy_pending = false;
  std::array<uint32_t, kFpWords> lazy_regs{};
  void fp_reset();
  // At an entry that stacks FP state: pushes it, or reserves it lazily.
  bool fp_push(uint32_t frame, bool from_thread, uint32_t control, int running);
  // At a return to an FP frame: false if the state was never pushed (the
  // registers still hold it).
  bool fp_pop();
  void lazy_check() {
    if (lazy_pending && (reg(UC_ARM_REG_CONTROL) & 4U) != 0) lazy_preserve();
  }
  void lazy_preserve();
  void read_fp_regs(std::array<uint32_t, kFpWords> *out);
  uint32_t fp_reg_read(uint32_t addr);
  // False when the value asks for what is not modelled (ASPEN clear).
  bool fp_reg_write(uint32_t addr, uint32_t value);

  // --- Memory hooks (memory_hooks.cpp) -------------------------------------
  uint64_t accesses = 0;  // register accesses, the reload excepted
  uint64_t mmio_read(uc_engine *u, uint32_t addr, unsigned size);
  void mmio_write(uc_engine *u, uint32_t addr, unsigned size, uint32_t value);
  static void on_mmio_write_periph(uc_engine *uc, uint64_t offset, unsigned size, uint64_t value, void *user);
  static void on_mmio_write_scs(uc_engine *uc, uint64_t offset, unsigned size, uint64_t value, void *user);
  static uint64_t on_mmio_read_periph(uc_engine *uc, uint64_t offset, unsigned size, void *user);
  static uint64_t on_mmio_read_scs(uc_engine *, uint64_t offset, unsigned size, void *user);
  static bool on_unmapped(uc_engine *uc, uc_mem_type type, uint64_t address, int size, int64_t value, void *user);

  // --- Faults Unicorn does not raise (fault_checks.cpp) --------------------
  // Unicorn's FPU works whatever CPACR says, and Unicorn knows nothing of
  // CCR's traps: until CPACR grants CP10/CP11, and while CCR.UNALIGN_TRP or
  // DIV_0_TRP is set, a hook on every instruction raises NOCP, UNALIGNED and
  // DIVBYZERO as the chip does. Only the start-up code runs under it, unless
  // the image sets a trap. A change of CCR holds from the next block (the
  // architecture asks for an ISB after it).
  uc_hook every_hook = 0;
  bool every_update = false;
  uint32_t traps = 0;  // CCR's trap bits
  // Unicorn deletes a hook at the end of the next run, and the blocks built
  // meanwhile still call it: they are flushed once more after that run.
  int every_flushes = 0;
  // LDRD/STRD, LDM/STM, LDREX/STREX, VLDR/VSTR, VLDM/VSTM: word (LDREXH
  // halfword) alignment whatever CCR says. Each is found when a block that
  // holds it first runs and gets a hook of its own; the block is then
  // translated again with the hook in.
  struct AlignSite {
    Cpu *cpu;
    uint32_t insn;  // the halfwords it was found with: code in SRAM may change
    ThumbCheck check;
    uc_hook hook;
  };
  std::vector<std::unique_ptr<AlignSite>> align_sites;
  std::unordered_map<uint32_t, AlignSite *> align_at;
  uint32_t retranslate_lo = 0, retranslate_hi = 0;
  uint32_t reg_n(uint8_t n);
  void apply_check(const ThumbCheck &ch, uint32_t pc);
  static void on_align_site(uc_engine *uc, uint64_t address, uint32_t, void *user);
  bool add_align_site(uint32_t addr, const ThumbCheck &ch);
  void drop_align_sites();
  static void on_every(uc_engine *uc, uint64_t address, uint32_t size, void *user);
  void every_hook_wanted();
  void flush_blocks();
  void update_every_hook();

  // --- Idle fast-forward (idle_skip.cpp) -----------------------------------
  // The main loop reloads the watchdog once a pass. A pass from one reload
  // to the next that took no exception, made no register access but the
  // reload, and came back to the same registers, the same data and bss and
  // the same live stack (nothing reads below SP) is a fixed point: run again
  // it does the same, until an event or the host changes something. Whole
  // passes are skipped up to the next stop, the last reload is made at the
  // time it would have been, and the rest runs as usual: time and trace are
  // those of running every pass.
  static constexpr int kStateRegs = 22;
  struct PassMark {
    bool valid = false;
    uint64_t cycles = 0, insns = 0, exceptions = 0, accesses = 0;
    uint32_t block = 0;
    std::array<uint32_t, kStateRegs> regs{};
    std::vector<uint8_t> ram, stack;
  } mark;
  uint32_t last_block = 0;
  uint64_t skipped_passes = 0;
  bool fast_forward = std::getenv("BRENLO_EMU_NO_SKIP") == nullptr;
  uint32_t ram_lo = kSramBase, ram_hi = kSramBase + kSramSize;
  void state_regs(std::array<uint32_t, kStateRegs> *out);
  bool same_memory(const std::array<uint32_t, kStateRegs> &regs) const;
  void take_mark(const std::array<uint32_t, kStateRegs> &regs);
  void pass_end();

  // --- Profile (profiler.cpp) ----------------------------------------------
  std::vector<Frame> frames;
  std::array<VectorProfile, kVectorCount> vprof{};
  std::array<Time, kVectorCount> pending_since{};
  uint64_t thread_cycles_mark = 0;
  uint32_t min_sp = 0xFFFFFFFFU;
  // Pending lines are stamped with the time they were first seen pending at
  // a block's start; they change only where this is set, so blocks between
  // skip the look.
  bool pending_changed = true;
  void stamp_pending();
  // The core's own time, one past it: 0 marks a line not stamped.
  Time profile_now() { return std::max(kernel().now(), now_from_cycles()) + 1; }
  void begin_handler(int v, uint32_t frame);
  void end_handler();

  // --- The image (image_loading.cpp) ---------------------------------------
  // Board-layer operations: entry hooks, and the calls made to fail that
  // have not returned yet (they return through the trampoline).
  struct OpHook {
    Cpu *cpu;
    int op;
    uc_hook hook;
  };
  std::vector<std::unique_ptr<OpHook>> op_hooks;
  struct OpCall {
    uint32_t ret;
    int op;
  };
  std::vector<OpCall> failing;
  uc_hook trampoline_hook = 0;
  FailSwitch fail_switch = &hold_condition;
  static constexpr uint32_t kTrampoline = kFlashBase + kFlashSize - 16U;
  uc_hook error_hook = 0;
  uint32_t default_handler = 0;
  static void on_op(uc_engine *, uint64_t, uint32_t, void *user);
  static void on_trampoline(uc_engine *, uint64_t, uint32_t, void *user);
  static void on_error_handler(uc_engine *, uint64_t, uint32_t, void *user);
  void hook_image_symbols();
  void load_flash();

  // --- A debugger (debugger.cpp) -------------------------------------------
  // Breakpoints are code hooks at their addresses; watchpoints memory hooks
  // on their ranges. A halt inside a block stops the engine before the
  // instruction there runs, and gives back the cycles counted for the rest
  // of the block: time is that of the instructions run. While stepping or
  // watching, a hook on every instruction knows the exact PC (memory hooks
  // see only the block's start).
  static constexpr uint32_t kNoAddr = 1;  // no Thumb instruction starts there
  Debugger *dbg = nullptr;
  std::unordered_map<uint32_t, uc_hook> breaks;
  struct Watch {
    Cpu *cpu;
    int kind;
    uint32_t addr, len;
    uc_hook hook;
  };
  std::vector<std::unique_ptr<Watch>> watches;
  uc_hook trace_hook = 0;
  bool stepping = false, step_began = false;
  bool watch_hit = false;
  bool stop_pending = false;
  DebugStop stop;
  uint32_t skip_break = kNoAddr;     // the breakpoint the core resumes at runs once
  uint32_t entered_block = kNoAddr;  // a block at whose start an exception was taken
  uint16_t counted(uint32_t addr) const;
  void uncount_rest(uint32_t pc);
  void halt_at(uint32_t pc, const DebugStop &why);
  static void on_break(uc_engine *, uint64_t address, uint32_t, void *user);
  static void on_trace(uc_engine *, uint64_t address, uint32_t, void *user);
  static void on_watch(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user);
  void update_trace_hook();
  bool set_break(uint32_t addr, bool on);
  bool set_watch(int kind, uint32_t addr, uint32_t len, bool on);
  void watches_changed();
  void clear_points();
  void debug_turn();
  bool read_dbg_reg(int n, uint64_t *v);
  bool write_dbg_reg(int n, uint64_t v);
  uint8_t *plain(uint32_t addr, size_t len);
  bool read_dbg_mem(uint32_t addr, uint8_t *out, size_t len);
  bool write_dbg_mem(uint32_t addr, const uint8_t *in, size_t len);
};

Cpu &cpu();

}  // namespace sim::emulated
