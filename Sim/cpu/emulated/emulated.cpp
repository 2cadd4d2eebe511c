#include "emulated.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/bus.h"
#include "ops_table.h"
#include "core/kernel.h"
#include "core/ops.h"
#include "debug_port.h"
#include "elf_image.h"
#include "fast_stores.h"
#include "models/rcc.h"
#include "models/scs.h"
#include "stm32f407.h"
#include "thumb_checks.h"

namespace sim::emulated {

namespace {
// The same hardware conditions the native CPU holds for a failing call.
bool hold_condition(int op, bool on) {
  const HoldFn hold = hold_for(op_name(op));
  if (hold == nullptr) return false;
  hold(on);
  return true;
}
}  // namespace

namespace {

constexpr uint32_t kFlashBase = 0x08000000U;
constexpr uint32_t kFlashSize = 512U * 1024U;
constexpr uint32_t kSramBase = 0x20000000U;
constexpr uint32_t kSramSize = 128U * 1024U;
constexpr uint32_t kCcmBase = 0x10000000U;
constexpr uint32_t kCcmSize = 64U * 1024U;
constexpr uint32_t kPeriphBase = 0x40000000U;
constexpr uint32_t kPeriphSpan = 0x80000U;
constexpr uint32_t kScsBase = 0xE000E000U;
constexpr uint32_t kScsSize = 0x1000U;
constexpr uint32_t kVtor = 0xE000ED08U;
constexpr uint32_t kAircr = 0xE000ED0CU;
constexpr uint32_t kShcsr = 0xE000ED24U;
constexpr uint32_t kCpacr = 0xE000ED88U;
constexpr uint32_t kCcr = 0xE000ED14U;
constexpr uint32_t kMpuCtrl = 0xE000ED94U;
constexpr uint32_t kCcrTraps = 0x18U;  // UNALIGN_TRP, DIV_0_TRP
constexpr uint32_t kDiv0Trp = 0x10U;
constexpr uint32_t kUnalignTrp = 0x08U;

// Fault status bits (CFSR: MMFSR, BFSR, UFSR; HFSR).
constexpr uint32_t kIaccviol = 1U << 0;
constexpr uint32_t kPreciserr = 1U << 9;
constexpr uint32_t kBfarvalid = 1U << 15;
constexpr uint32_t kUndefinstr = 1U << 16;
constexpr uint32_t kInvstate = 1U << 17;
constexpr uint32_t kNocp = 1U << 19;
constexpr uint32_t kUnaligned = 1U << 24;
constexpr uint32_t kDivbyzero = 1U << 25;
constexpr uint32_t kForced = 1U << 30;
constexpr uint32_t kIwdgKr = 0x40003000U;
constexpr uint32_t kReloadKey = 0xAAAAU;

constexpr uint32_t kEntryCycles = 12;
constexpr uint32_t kReturnCycles = 10;
constexpr uint32_t kTailChainCycles = 6;

constexpr int kHardFault = 3;
constexpr int kMemManage = 4;
constexpr int kBusFault = 5;
constexpr int kUsageFault = 6;
constexpr int kSvc = 11;
constexpr int kNmi = 2;

std::string with_addr(const char *cause, uint32_t addr) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s addr=%08" PRIX32, cause, addr);
  return buf;
}

// BRENLO_EMU_DEBUG in the environment: entries, returns and faults on stderr.
bool debug() {
  static const bool on = std::getenv("BRENLO_EMU_DEBUG") != nullptr;
  return on;
}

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
  // Unicorn's FPU works whatever CPACR says, and Unicorn knows nothing of
  // CCR's traps: until CPACR grants CP10/CP11, and while CCR.UNALIGN_TRP or
  // DIV_0_TRP is set, a hook on every instruction raises NOCP, UNALIGNED and
  // DIVBYZERO as the chip does. Only the start-up code runs under it, unless
  // the image sets a trap. A change of CCR holds from the next block (the
  // architecture asks for an ISB after it).
  uc_hook every_hook = 0;
  bool every_update = false;
  uint32_t traps = 0;  // CCR's trap bits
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

  std::vector<Frame> frames;
  std::array<VectorProfile, kVectorCount> vprof{};
  std::array<Time, kVectorCount> pending_since{};
  uint64_t thread_cycles_mark = 0;
  uint64_t exceptions = 0;
  uint32_t min_sp = 0xFFFFFFFFU;

  // Idle fast-forward. The main loop reloads the watchdog once a pass. A
  // pass from one reload to the next that took no exception, made no
  // register access but the reload, and came back to the same registers,
  // the same data and bss and the same live stack (nothing reads below SP)
  // is a fixed point: run again it does the same, until an event or the
  // host changes something. Whole passes are skipped up to the next stop,
  // the last reload is made at the time it would have been, and the rest
  // runs as usual: time and trace are those of running every pass.
  static constexpr int kStateRegs = 22;
  struct PassMark {
    bool valid = false;
    uint64_t cycles = 0, insns = 0, exceptions = 0, accesses = 0;
    uint32_t block = 0;
    std::array<uint32_t, kStateRegs> regs{};
    std::vector<uint8_t> ram, stack;
  } mark;
  uint64_t accesses = 0;  // register accesses, the reload excepted
  uint32_t last_block = 0;
  uint64_t skipped_passes = 0;
  uint64_t engine_runs = 0;  // uc_emu_start calls: one per event, stop or fault
  bool fast_forward = std::getenv("BRENLO_EMU_NO_SKIP") == nullptr;
  uint32_t ram_lo = kSramBase, ram_hi = kSramBase + kSramSize;

  void state_regs(std::array<uint32_t, kStateRegs> *out) {
    static int ids[kStateRegs] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,      UC_ARM_REG_R3,      UC_ARM_REG_R4,
                                  UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,      UC_ARM_REG_R8,      UC_ARM_REG_R9,
                                  UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12,     UC_ARM_REG_SP,      UC_ARM_REG_LR,
                                  UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_CONTROL,
                                  UC_ARM_REG_FPSCR, UC_ARM_REG_FPEXC, UC_ARM_REG_FAULTMASK};
    void *ptrs[kStateRegs];
    for (int i = 0; i < kStateRegs; ++i) ptrs[i] = &(*out)[static_cast<size_t>(i)];
    uc_reg_read_batch(uc, ids, ptrs, kStateRegs);
  }
  bool same_memory(const std::array<uint32_t, kStateRegs> &regs) const {
    const uint32_t sp = regs[13];
    if (sp - kCcmBase > kCcmSize) return false;
    const size_t live = kCcmBase + kCcmSize - sp;
    return mark.stack.size() == live && std::memcmp(mark.stack.data(), &ccm[sp - kCcmBase], live) == 0 &&
           std::memcmp(mark.ram.data(), &sram[ram_lo - kSramBase], mark.ram.size()) == 0;
  }
  void take_mark(const std::array<uint32_t, kStateRegs> &regs) {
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
  void pass_end() {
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

  std::vector<uint16_t> flash_counts = std::vector<uint16_t>(kFlashSize / 2, 0);
  std::unordered_map<uint32_t, uint16_t> other_counts;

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

  // --- Exceptions ----------------------------------------------------------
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
  // The priority the core runs at, with its masks: FAULTMASK -1, PRIMASK 0.
  int masked_priority() {
    RegBatch b;
    const uint32_t *fm = b.add(UC_ARM_REG_FAULTMASK);
    const uint32_t *pm = b.add(UC_ARM_REG_PRIMASK);
    b.read(uc);
    int p = std::min(kernel().execution_priority(), basepri_limit());
    if ((*pm & 1U) != 0) p = std::min(p, 0);
    if ((*fm & 1U) != 0) p = std::min(p, -1);
    return p;
  }
  // PRIMASK or FAULTMASK: no interrupt is taken.
  bool interrupts_masked() {
    RegBatch b;
    const uint32_t *fm = b.add(UC_ARM_REG_FAULTMASK);
    const uint32_t *pm = b.add(UC_ARM_REG_PRIMASK);
    b.read(uc);
    return ((*pm | *fm) & 1U) != 0;
  }
  // As the trace shows it: handler, cause, faulting PC, stacked LR, and the
  // address for an access that failed.
  void report_fault(int vector, const std::string &cause, uint32_t pc, uint32_t lr) {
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
  int escalate(int vector, int running) const {
    const bool enabled = (vector == kMemManage && (shcsr & (1U << 16)) != 0) ||
                         (vector == kBusFault && (shcsr & (1U << 17)) != 0) ||
                         (vector == kUsageFault && (shcsr & (1U << 18)) != 0);
    if (enabled && kernel().vector_group(vector) < running) return vector;
    return kHardFault;
  }

  // Pushes the frame and enters `v`; `pc` is the return address. False when
  // the frame does not fit the stack: the core locks up.
  bool enter(int v, uint32_t pc) {
    Kernel &k = kernel();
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
    if (ok && fp_frame) {
      RegBatch fp;
      const uint32_t *s0 = fp.add(UC_ARM_REG_S0);
      for (int i = 1; i < 16; ++i) (void)fp.add(UC_ARM_REG_S0 + i);
      (void)fp.add(UC_ARM_REG_FPSCR);
      fp.read(uc);
      for (uint32_t i = 0; i < 17 && ok; ++i) ok = write32(frame + 32 + 4 * i, s0[i]);
      if (ok) ok = write32(frame + 100, 0);
    }
    if (!ok) {
      report_fault(kHardFault, "stack-overflow", pc & ~1U, lr);
      locked_up = true;
      return false;
    }
    if (frame < min_sp) min_sp = frame;
    const bool from_thread = frames.empty();
    if (from_thread) thread_cycles_mark = cycles;
    const bool psp = from_thread && (control & 2U) != 0;
    uint32_t exc_return = 0xFFFFFFE1U | (fp_frame ? 0U : 0x10U) | (from_thread ? 8U : 0U) | (psp ? 4U : 0U);
    uint32_t handler = 0;
    if (!read32(vtor + 4U * static_cast<uint32_t>(v), &handler)) handler = 0;
    if (debug())
      std::fprintf(stderr, "emu: enter %d pc=%08x sp=%08x handler=%08x lr=%08x\n", v, pc, frame, handler, exc_return);
    RegBatch out;
    (void)out.add(UC_ARM_REG_SP, frame);
    (void)out.add(UC_ARM_REG_LR, exc_return);
    (void)out.add(UC_ARM_REG_IPSR, static_cast<uint32_t>(v));
    (void)out.add(UC_ARM_REG_CONTROL, control & ~4U);
    (void)out.add(UC_ARM_REG_PC, handler | 1U);
    out.write(uc);
    begin_handler(v, frame);
    k.enter_vector(v);
    cycles += kEntryCycles;
    if ((handler & ~1U) == default_handler && default_handler != 0) {
      const Time t = k.now();
      k.notify([&](Observer &o) { o.on_fault(t, "Default_Handler"); });
    }
    return true;
  }
  void begin_handler(int v, uint32_t frame) {
    Kernel &k = kernel();
    VectorProfile &p = vprof[static_cast<size_t>(v)];
    pending_changed = true;
    ++p.entries;
    ++exceptions;
    if (frame < p.lowest_sp) p.lowest_sp = frame;
    const Time since = pending_since[static_cast<size_t>(v)];
    if (since != 0 && k.now() + 1 - since > p.worst_latency) p.worst_latency = k.now() + 1 - since;
    pending_since[static_cast<size_t>(v)] = 0;
    frames.push_back({v, cycles, 0});
  }
  void end_handler() {
    if (frames.empty()) return;
    const Frame f = frames.back();
    frames.pop_back();
    const uint64_t total = cycles - f.entered_at;
    vprof[static_cast<size_t>(f.vector)].cycles += total - f.nested;
    if (!frames.empty()) frames.back().nested += total;
  }

  // Exception return through an EXC_RETURN value in PC.
  void exception_return(uint32_t exc_return) {
    Kernel &k = kernel();
    pending_changed = true;
    ++exceptions;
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
    const int next = k.takeable_vector(kThreadPriority + 1) >= 0 ? k.takeable_vector(basepri_limit()) : -1;
    if (next >= 0 && !(*primask & 1U) && !faultmask_on) {
      uint32_t handler = 0;
      if (!read32(vtor + 4U * static_cast<uint32_t>(next), &handler)) handler = 0;
      RegBatch out;
      (void)out.add(UC_ARM_REG_LR, exc_return | 0xFFFFFFE0U | 1U);
      (void)out.add(UC_ARM_REG_IPSR, static_cast<uint32_t>(next));
      (void)out.add(UC_ARM_REG_PC, handler | 1U);
      out.write(uc);
      if (to_thread) thread_cycles_mark = cycles;
      begin_handler(next, sp);
      k.enter_vector(next);
      cycles += kTailChainCycles;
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
      for (uint32_t i = 0; i < 17; ++i) {
        uint32_t s = 0;
        (void)read32(sp + 32 + 4 * i, &s);
        (void)out.add(i < 16 ? UC_ARM_REG_S0 + static_cast<int>(i) : UC_ARM_REG_FPSCR, s);
      }
      next_sp += 72;
    }
    if ((w[7] & (1U << 9)) != 0) next_sp += 4;
    (void)out.add(UC_ARM_REG_SP, next_sp);
    (void)out.add(UC_ARM_REG_XPSR, w[7] & ~(1U << 9));
    (void)out.add(UC_ARM_REG_IPSR, w[7] & 0x1FFU);
    if (fp_frame) (void)out.add(UC_ARM_REG_CONTROL, *control | 4U);
    (void)out.add(UC_ARM_REG_PC, w[6] | 1U);
    out.write(uc);
    cycles += kReturnCycles;
  }

  // --- Hooks ---------------------------------------------------------------
  // Unicorn stopped from inside a memory access leaves PC at the start of
  // its block: the stop waits for the next block, whose start is exact.
  void stop_soon() { stop_cycles = 0; }
  // An access may have scheduled an event before the current stop.
  void after_access() {
    const Time due = kernel().next_due();
    if (due != kNever) stop_cycles = std::min(stop_cycles, cycles_for(due));
  }

  uint16_t count_block(uint32_t addr, uint32_t size) {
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

  static void on_block(uc_engine *uc, uint64_t address, uint32_t size, void *user) {
    auto *c = static_cast<Cpu *>(user);
    const uint16_t n = c->count_block(static_cast<uint32_t>(address), size);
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
    c->entered_at = 1;
    Kernel &k = kernel();
    if (k.any_pending()) {
      if (c->pending_changed) c->stamp_pending();
      // The core's masks are read only when something could pass them.
      if (k.takeable_vector(kThreadPriority + 1) >= 0 && !c->interrupts_masked()) {
        const int v = k.takeable_vector(c->basepri_limit());
        // Taken here, at the block's start: Unicorn restarts at the handler.
        if (v >= 0) {
          (void)c->enter(v, static_cast<uint32_t>(address));
          c->entered_at = static_cast<uint32_t>(address);
        }
      }
    }
  }

  // Pending lines are stamped with the time they were first seen pending at
  // a block's start; they change only where this is set, so blocks between
  // skip the look.
  bool pending_changed = true;
  void stamp_pending() {
    pending_changed = false;
    Kernel &k = kernel();
    const Time t = k.now() + 1;
    for (int v = 2; v < kVectorCount; ++v) {
      if (pending_since[static_cast<size_t>(v)] == 0 && k.pending(v - 16)) pending_since[static_cast<size_t>(v)] = t;
    }
  }

  static uint64_t on_mmio_read(uc_engine *uc, uint64_t offset, unsigned size, void *user) {
    auto *c = static_cast<Cpu *>(user);
    return c->mmio_read(uc, static_cast<uint32_t>(offset), size);
  }
  uint64_t mmio_read(uc_engine *u, uint32_t addr, unsigned size) {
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
  static void on_mmio_write_periph(uc_engine *uc, uint64_t offset, unsigned size, uint64_t value, void *user) {
    static_cast<Cpu *>(user)->mmio_write(uc, kPeriphBase + static_cast<uint32_t>(offset), size,
                                         static_cast<uint32_t>(value));
  }
  static void on_mmio_write_scs(uc_engine *uc, uint64_t offset, unsigned size, uint64_t value, void *user) {
    static_cast<Cpu *>(user)->mmio_write(uc, kScsBase + static_cast<uint32_t>(offset), size,
                                         static_cast<uint32_t>(value));
  }
  static uint64_t on_mmio_read_periph(uc_engine *uc, uint64_t offset, unsigned size, void *user) {
    return static_cast<Cpu *>(user)->mmio_read(uc, kPeriphBase + static_cast<uint32_t>(offset), size);
  }
  static uint64_t on_mmio_read_scs(uc_engine *, uint64_t offset, unsigned size, void *user) {
    auto *c = static_cast<Cpu *>(user);
    const uint32_t addr = kScsBase + static_cast<uint32_t>(offset);
    uint32_t v = 0;
    ++c->accesses;
    c->sync_for_access();
    if (!bus_read(addr, size, &v)) {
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
  void every_hook_wanted() {
    if ((!fpu_on || traps != 0) != (every_hook != 0)) {
      every_update = true;
      stop_soon();
    }
  }
  void mmio_write(uc_engine *u, uint32_t addr, unsigned size, uint32_t value) {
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
    if (addr == kAircr && (value >> 16) == 0x05FAU && (value & 4U) != 0) {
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
    // A skipped pass would pass a breakpoint or watchpoint by.
    if (reload && fast_forward && !debug_points()) pass_end();
  }

  // --- Faults Unicorn does not raise ----------------------------------------
  uint32_t reg_n(uint8_t n) {
    static const int ids[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                                UC_ARM_REG_PC};
    return reg(ids[n & 15U]);
  }
  // Faults the instruction at `pc` before it runs, if its check fails.
  void apply_check(const ThumbCheck &ch, uint32_t pc) {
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
  static void on_align_site(uc_engine *uc, uint64_t address, uint32_t, void *user) {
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
  bool add_align_site(uint32_t addr, const ThumbCheck &ch) {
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
  void drop_align_sites() {
    for (auto &site : align_sites) uc_hook_del(uc, site->hook);
    align_sites.clear();
    align_at.clear();
  }

  static void on_every(uc_engine *uc, uint64_t address, uint32_t size, void *user) {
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
  void flush_blocks() {
    uc_ctl_remove_cache(uc, 0, kFlashSize);
    uc_ctl_remove_cache(uc, kFlashBase, kFlashBase + kFlashSize);
    uc_ctl_remove_cache(uc, kSramBase, kSramBase + kSramSize);
  }
  // Unicorn deletes a hook at the end of the next run, and the blocks built
  // meanwhile still call it: they are flushed once more after that run.
  int every_flushes = 0;
  void update_every_hook() {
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

  static void on_error_handler(uc_engine *, uint64_t, uint32_t, void *user) {
    static_cast<Cpu *>(user)->pending_changed = true;
    Kernel &k = kernel();
    const Time t = k.now();
    k.notify([&](Observer &o) { o.on_error_handler(t); });
  }

  static void on_intr(uc_engine *uc, uint32_t intno, void *user) {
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

  static bool on_unmapped(uc_engine *uc, uc_mem_type type, uint64_t address, int size, int64_t value, void *user) {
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

  // --- Debugger --------------------------------------------------------------
  // Breakpoints are code hooks at their addresses; watchpoints memory hooks on
  // their ranges. A halt inside a block stops the engine before the
  // instruction there runs; its cycles are given back, so time is that of the
  // instructions run. While stepping or watching, a hook on every instruction
  // knows the exact PC (memory hooks see only the block's start).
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
  uint32_t skip_break = kNoAddr;  // the breakpoint the core resumes at runs once
  uint32_t entered_at = kNoAddr;  // a block at whose start an exception was taken
  bool saved_inline[2] = {false, false};
  bool inline_off = false;

  bool debug_points() const { return !breaks.empty() || !watches.empty(); }

  uint16_t counted(uint32_t addr) const {
    if (addr - kFlashBase < kFlashSize) return flash_counts[(addr - kFlashBase) / 2];
    auto it = other_counts.find(addr);
    return it == other_counts.end() ? 0 : it->second;
  }
  // The block's instructions from `pc` on were counted at its start; they
  // are counted again when it resumes there.
  void uncount_rest(uint32_t pc) {
    const uint32_t start = last_block;
    const uint16_t n = counted(start);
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
  void halt_at(uint32_t pc, const DebugStop &why) {
    uncount_rest(pc);
    resume_pc = pc;
    stop = why;
    stop_pending = true;
    uc_emu_stop(uc);
  }
  static void on_break(uc_engine *, uint64_t address, uint32_t, void *user) {
    auto *c = static_cast<Cpu *>(user);
    const auto a = static_cast<uint32_t>(address);
    // A hook deleted takes effect after the run; an exception taken at this
    // block's start runs first; a halt already asked for stands.
    if (c->breaks.count(a) == 0 || c->stop_pending || c->resume_pc != 0 || c->entered_at == a) return;
    if (c->skip_break == a) {
      c->skip_break = kNoAddr;
      return;
    }
    DebugStop s;
    s.kind = StopKind::Breakpoint;
    c->halt_at(a, s);
  }
  static void on_trace(uc_engine *, uint64_t address, uint32_t, void *user) {
    auto *c = static_cast<Cpu *>(user);
    const auto a = static_cast<uint32_t>(address);
    if (c->stop_pending || c->resume_pc != 0 || c->entered_at == a) return;
    if (c->watch_hit) {
      c->watch_hit = false;
      c->halt_at(a, c->stop);
      return;
    }
    if (!c->stepping) return;
    if (!c->step_began) {
      c->step_began = true;
      return;
    }
    DebugStop s;
    s.kind = StopKind::Step;
    c->halt_at(a, s);
  }
  static void on_watch(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user) {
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
    c->stop.kind = StopKind::Watch;
    c->stop.watch = w->kind;
    c->stop.data_addr = w->addr;
  }
  void update_trace_hook() {
    const bool want = stepping || !watches.empty();
    if (want == (trace_hook != 0)) return;
    if (want) {
      uc_hook_add(uc, &trace_hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Cpu::on_trace), this, 1, 0);
    } else {
      uc_hook_del(uc, trace_hook);
      trace_hook = 0;
    }
    flush_blocks();
  }
  bool set_break(uint32_t addr, bool on) {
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
    uc_ctl_remove_cache(uc, addr, addr + 4);
    if (addr < kFlashSize) uc_ctl_remove_cache(uc, addr + kFlashBase, addr + kFlashBase + 4);
    if (addr - kFlashBase < kFlashSize) uc_ctl_remove_cache(uc, addr - kFlashBase, addr - kFlashBase + 4);
    mark.valid = false;
    return true;
  }
  static bool in_ram(uint32_t addr, uint32_t len) {
    return (addr - kSramBase < kSramSize && len <= kSramSize - (addr - kSramBase)) ||
           (addr - kCcmBase < kCcmSize && len <= kCcmSize - (addr - kCcmBase));
  }
  bool set_watch(int kind, uint32_t addr, uint32_t len, bool on) {
    if (kind < kWatchWrite || kind > kWatchAccess || len == 0 || !in_ram(addr, len)) return false;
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
    auto w = std::make_unique<Watch>(Watch{this, kind, addr, len, 0});
    const int types = kind == kWatchWrite ? UC_HOOK_MEM_WRITE
                      : kind == kWatchRead ? UC_HOOK_MEM_READ
                                           : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    if (uc_hook_add(uc, &w->hook, types, reinterpret_cast<void *>(&Cpu::on_watch), w.get(),
                    static_cast<uint64_t>(addr) - 7U, static_cast<uint64_t>(addr) + len - 1U) != UC_ERR_OK) {
      return false;
    }
    watches.push_back(std::move(w));
    watches_changed();
    return true;
  }
  // Stores kept inline skip the library's memory hooks: off while watching.
  void watches_changed() {
    mark.valid = false;
    if (!watches.empty() && !inline_off) {
      inline_off = true;
      saved_inline[0] = inline_stores(0);
      saved_inline[1] = inline_stores(1);
      (void)set_inline_stores(0, 0, 0);
      (void)set_inline_stores(1, 0, 0);
    } else if (watches.empty() && inline_off) {
      inline_off = false;
      if (saved_inline[0]) (void)set_inline_stores(0, kCcmBase, kCcmBase + kCcmSize);
      if (saved_inline[1]) (void)set_inline_stores(1, kSramBase, kSramBase + kSramSize);
    }
    update_trace_hook();
  }
  void clear_points() {
    while (!breaks.empty()) (void)set_break(breaks.begin()->first, false);
    while (!watches.empty()) {
      const Watch &w = *watches.back();
      (void)set_watch(w.kind, w.addr, w.len, false);
    }
    stepping = false;
    update_trace_hook();
  }
  // At the loop's top: a halt asked for by a hook or by the debugger.
  void debug_turn() {
    if (!stop_pending) {
      if (!dbg->wants_halt()) return;
      stop = DebugStop{};
      stop.kind = StopKind::Interrupt;
    }
    stop_pending = false;
    stepping = false;
    watch_hit = false;
    const Resume r = dbg->halted(stop);
    if (dbg == nullptr) {
      clear_points();
      return;
    }
    // The debugger may have changed registers or memory.
    mark.valid = false;
    pending_changed = true;
    const uint32_t pc = reg(UC_ARM_REG_PC) & ~1U;
    skip_break = breaks.count(pc) != 0 ? pc : kNoAddr;
    stepping = r == Resume::Step;
    step_began = false;
    update_trace_hook();
    if (r == Resume::PowerOn) kernel().reset_from_firmware(ResetCause::PowerOn);
  }

  // Registers and memory as the debugger sees them.
  static int uc_reg_of(int n) {
    static const int ids[] = {UC_ARM_REG_R0,   UC_ARM_REG_R1,        UC_ARM_REG_R2,       UC_ARM_REG_R3,
                              UC_ARM_REG_R4,   UC_ARM_REG_R5,        UC_ARM_REG_R6,       UC_ARM_REG_R7,
                              UC_ARM_REG_R8,   UC_ARM_REG_R9,        UC_ARM_REG_R10,      UC_ARM_REG_R11,
                              UC_ARM_REG_R12,  UC_ARM_REG_SP,        UC_ARM_REG_LR,       UC_ARM_REG_PC,
                              UC_ARM_REG_XPSR, UC_ARM_REG_MSP,       UC_ARM_REG_PSP,      UC_ARM_REG_PRIMASK,
                              UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
    return n >= 0 && n < kRegD0 ? ids[n] : -1;
  }
  bool read_dbg_reg(int n, uint64_t *v) {
    if (n >= kRegD0 && n < kRegFpscr) {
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
  bool write_dbg_reg(int n, uint64_t v) {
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
      set_reg(UC_ARM_REG_APSR, lo & 0xF80F0000U);
      return true;
    }
    const int id = uc_reg_of(n);
    if (id < 0) return false;
    set_reg(id, n == kRegPc ? (lo | 1U) : lo);
    return true;
  }
  // Plain memory, or nullptr: the flash (and its alias at 0), SRAM, CCM.
  uint8_t *plain(uint32_t addr, size_t len) {
    if (addr - kFlashBase < kFlashSize && len <= kFlashSize - (addr - kFlashBase)) return &flash[addr - kFlashBase];
    if (addr < kFlashSize && len <= kFlashSize - addr) return &flash[addr];
    if (addr - kSramBase < kSramSize && len <= kSramSize - (addr - kSramBase)) return &sram[addr - kSramBase];
    if (addr - kCcmBase < kCcmSize && len <= kCcmSize - (addr - kCcmBase)) return &ccm[addr - kCcmBase];
    return nullptr;
  }
  static unsigned access_size(uint32_t addr, size_t left) {
    if ((addr & 3U) == 0 && left >= 4) return 4;
    if ((addr & 1U) == 0 && left >= 2) return 2;
    return 1;
  }
  bool read_dbg_mem(uint32_t addr, uint8_t *out, size_t len) {
    if (len > 0 && addr + (len - 1) < addr) return false;
    if (uint8_t *p = plain(addr, len)) {
      std::memcpy(out, p, len);
      return true;
    }
    // The peripheral region and the core's own registers, as the image sees them.
    for (size_t i = 0; i < len;) {
      const uint32_t a = addr + static_cast<uint32_t>(i);
      const unsigned size = access_size(a, len - i);
      uint32_t v = 0;
      sync_for_access();
      bool ok = bus_read(a, size, &v);
      if (!ok && a == kVtor) ok = (v = vtor, true);
      if (!ok && a == kShcsr) ok = (v = shcsr, true);
      if (!ok && a == kCpacr) ok = (v = fpu_on ? (0xFU << 20) : 0U, true);
      after_access();
      if (!ok) return false;
      std::memcpy(out + i, &v, size);
      i += size;
    }
    return true;
  }
  bool write_dbg_mem(uint32_t addr, const uint8_t *in, size_t len) {
    if (len == 0) return true;
    if (addr + (len - 1) < addr) return false;
    if (uint8_t *p = plain(addr, len)) {
      std::memcpy(p, in, len);
      const bool code = p >= flash.data() && p < flash.data() + flash.size();
      if (code) {
        // New code: what was counted or checked of the old is dropped.
        std::fill(flash_counts.begin(), flash_counts.end(), 0);
        drop_align_sites();
        uc_ctl_remove_cache(uc, 0, 0xFFFFFFFFULL);
      } else {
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
        if (!ok) return false;
      }
      i += size;
    }
    return true;
  }

  // --- Set-up --------------------------------------------------------------
  bool open(std::string *error) {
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

  static void on_op(uc_engine *, uint64_t, uint32_t, void *user) {
    auto *h = static_cast<OpHook *>(user);
    Cpu *c = h->cpu;
    c->pending_changed = true;
    if (g_record_calls) log_call(h->op);
    if (!g_faults_armed || !fault_take(h->op)) return;
    const uint32_t lr = c->reg(UC_ARM_REG_LR);
    if (c->fail_switch != nullptr && c->fail_switch(h->op, true)) {
      c->failing.push_back({lr, h->op});
      c->set_reg(UC_ARM_REG_LR, kTrampoline | 1U);
      return;
    }
    // No hardware condition: the call fails without doing anything.
    c->set_reg(UC_ARM_REG_R0, 1U);
    c->set_reg(UC_ARM_REG_PC, lr | 1U);
  }
  static void on_trampoline(uc_engine *, uint64_t, uint32_t, void *user) {
    auto *c = static_cast<Cpu *>(user);
    c->pending_changed = true;
    if (c->failing.empty()) return;
    const OpCall call = c->failing.back();
    c->failing.pop_back();
    if (c->fail_switch != nullptr) (void)c->fail_switch(call.op, false);
    c->set_reg(UC_ARM_REG_PC, call.ret | 1U);
  }

  uc_hook error_hook = 0;
  uint32_t default_handler = 0;
  void hook_image_symbols() {
    if (error_hook != 0) uc_hook_del(uc, error_hook);
    error_hook = 0;
    auto it = image.symbols.find("Error_Handler");
    if (it != image.symbols.end()) {
      const uint64_t a = it->second & ~1U;
      uc_hook_add(uc, &error_hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Cpu::on_error_handler), this, a, a);
    }
    for (auto &h : op_hooks) uc_hook_del(uc, h->hook);
    op_hooks.clear();
    for (const auto &[addr, name] : image.functions) {
      const int op = find_op(name);
      if (op < 0) continue;
      auto h = std::make_unique<OpHook>(OpHook{this, op, 0});
      uc_hook_add(uc, &h->hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Cpu::on_op), h.get(), addr, addr);
      op_hooks.push_back(std::move(h));
    }
    if (trampoline_hook == 0) {
      uc_hook_add(uc, &trampoline_hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Cpu::on_trampoline), this,
                  kTrampoline, kTrampoline);
    }
    auto d = image.symbols.find("Default_Handler");
    default_handler = d == image.symbols.end() ? 0 : (d->second & ~1U);
  }

  void load_flash() {
    std::fill(flash.begin(), flash.end(), 0xFF);
    for (const Segment &s : image.segments) {
      for (size_t i = 0; i < s.bytes.size(); ++i) {
        const uint32_t a = s.addr + static_cast<uint32_t>(i);
        if (a - kFlashBase < kFlashSize) flash[a - kFlashBase] = s.bytes[i];
      }
    }
    std::fill(flash_counts.begin(), flash_counts.end(), 0);
    other_counts.clear();
    drop_align_sites();
    uc_ctl_remove_cache(uc, 0, 0xFFFFFFFFULL);
  }

  // The core out of reset: registers from the vector table at 0, the
  // memories as a power-on leaves them (the image sets up its own data).
  void core_reset() {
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

  // Takes what is pending, if the core can.
  void take_pending() {
    Kernel &k = kernel();
    if (!k.any_pending()) return;
    stamp_pending();
    if (interrupts_masked()) return;
    const int v = k.takeable_vector(basepri_limit());
    if (v >= 0) (void)enter(v, reg(UC_ARM_REG_PC));
  }

  void take_fault() {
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

  // The fiber's entry: runs the image until the host's turn or a reset.
  void run() {
    Kernel &k = kernel();
    core_reset();
    for (;;) {
      pending_changed = true;  // events and the host
      rebase_clock();
      const Time t = std::max(now_from_cycles(), k.now());
      if (t > k.now()) k.advance_to(std::min(t, std::max(k.now(), k.run_end())));
      // Before anything pending is taken: the debugger sees the core where
      // it stopped.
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
};

Cpu &cpu() {
  static Cpu c;
  return c;
}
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
void set_debugger(Debugger *d) {
  Cpu &c = cpu();
  c.dbg = d;
  if (d == nullptr && c.uc != nullptr) c.clear_points();
}
bool debug_read_reg(int n, uint64_t *v) { return cpu().read_dbg_reg(n, v); }
bool debug_write_reg(int n, uint64_t v) { return cpu().write_dbg_reg(n, v); }
bool debug_read_mem(uint32_t addr, uint8_t *out, size_t len) { return cpu().read_dbg_mem(addr, out, len); }
bool debug_write_mem(uint32_t addr, const uint8_t *in, size_t len) { return cpu().write_dbg_mem(addr, in, len); }
bool debug_set_break(uint32_t addr, bool on) { return cpu().set_break(addr, on); }
bool debug_set_watch(int kind, uint32_t addr, uint32_t len, bool on) { return cpu().set_watch(kind, addr, len, on); }
void debug_clear_points() { cpu().clear_points(); }
void debug_sync_time() { cpu().sync_for_access(); }
uint32_t read_word(uint32_t addr) {
  uint32_t v = 0;
  (void)cpu().read32(addr, &v);
  return v;
}

namespace {
std::string vector_name(const Cpu &c, int v) {
  if (v == 0) return "main loop";
  uint32_t handler = 0;
  if (const_cast<Cpu &>(c).read32(c.vtor + 4U * static_cast<uint32_t>(v), &handler)) {
    if (const std::string *n = c.image.function_at(handler & ~1U)) return *n;
  }
  return "vector " + std::to_string(v);
}
}  // namespace

std::string profile_summary() {
  Cpu &c = cpu();
  // Handlers still running (a fault handler that never returns) count up to now.
  std::array<VectorProfile, kVectorCount> prof = c.vprof;
  uint64_t inner = 0;
  for (auto f = c.frames.rbegin(); f != c.frames.rend(); ++f) {
    const uint64_t total = c.cycles - f->entered_at;
    prof[static_cast<size_t>(f->vector)].cycles += total - f->nested - inner;
    inner = total;
  }
  uint64_t handlers = 0;
  for (int v = 1; v < kVectorCount; ++v) handlers += prof[static_cast<size_t>(v)].cycles;
  const uint64_t total = c.cycles == 0 ? 1 : c.cycles;
  std::string out;
  char line[200];
  std::snprintf(line, sizeof line, "%-28s %10s %14s %7s %12s %10s\n", "context", "entries", "cycles", "share",
                "worst-lat-us", "lowest-sp");
  out += line;
  const uint64_t main_cycles = c.cycles > handlers ? c.cycles - handlers : 0;
  std::snprintf(line, sizeof line, "%-28s %10s %14" PRIu64 " %6.2f%% %12s %10s\n", "main loop", "-", main_cycles,
                100.0 * static_cast<double>(main_cycles) / static_cast<double>(total), "-", "-");
  out += line;
  for (int v = 1; v < kVectorCount; ++v) {
    const VectorProfile &p = prof[static_cast<size_t>(v)];
    if (p.entries == 0) continue;
    std::snprintf(line, sizeof line, "%-28s %10" PRIu64 " %14" PRIu64 " %6.2f%% %12.3f %10" PRIx32 "\n",
                  vector_name(c, v).c_str(), p.entries, p.cycles,
                  100.0 * static_cast<double>(p.cycles) / static_cast<double>(total),
                  static_cast<double>(p.worst_latency) * 1e6 / static_cast<double>(kUnitsPerSecond), p.lowest_sp);
    out += line;
  }
  std::snprintf(line, sizeof line, "instructions: %" PRIu64 ", cycles: %" PRIu64 ", HCLK now: %" PRIu64 " Hz\n",
                c.insns, c.cycles, c.hclk);
  out += line;
  std::snprintf(line, sizeof line, "idle main-loop passes skipped: %" PRIu64 ", engine runs: %" PRIu64 "\n",
                c.skipped_passes, c.engine_runs);
  out += line;
  std::snprintf(line, sizeof line, "deepest stack: %08" PRIx32 " (%" PRIu32 " bytes below the top of CCM)\n", c.min_sp,
                c.min_sp == 0xFFFFFFFFU ? 0U : kCcmBase + kCcmSize - c.min_sp);
  out += line;
  return out;
}

bool write_profile(const std::string &path) {
  std::ofstream out(path);
  if (!out) return false;
  out << profile_summary();
  return static_cast<bool>(out);
}

}  // namespace sim::emulated
