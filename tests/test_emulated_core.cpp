// The emulated core's exception edges, on a small purpose-built image
// (tests/emu_images/edges.c): one case per power-on, chosen and logged
// through a probe block on the bus.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/kernel.h"
#include "core/ops.h"
#include "core/snapshot.h"
#include "cpu/emulated/elf_image.h"
#include "cpu/emulated/emulated.h"
#include "models/systick.h"

namespace {

using sim::Time;

struct Entry {
  Time t;
  uint32_t v;
};

class Probe final : public sim::Peripheral {
 public:
  uint32_t case_no = 0;
  bool done = false;
  bool switch_on = false;
  std::vector<Entry> log;

  uint32_t read(uint32_t offset, unsigned) override { return offset == 0 ? case_no : 0; }
  void write(uint32_t offset, uint32_t v, unsigned) override {
    sim::Kernel &k = sim::kernel();
    switch (offset / 4) {
      case 1:
        log.push_back({k.now(), v | (switch_on ? 0x100000U : 0U)});
        break;
      case 2:
        k.set_pending(static_cast<int>(v));
        break;
      case 3:
        done = true;
        break;
      case 4:
        k.set_raw_priority(static_cast<int>(v >> 8), v & 0xFU);
        break;
      case 5:
        k.enable_irq(static_cast<int>(v), true);
        break;
      case 6:
        k.set_raw_priority(-1, 15);
        sim::systick().configure(v, true, true);
        break;
      case 7:
        // A level line (line B), as a model's flags and enables hold it.
        k.set_line_level(29, v != 0);
        if (v != 0) k.set_pending(29);
        break;
      default:
        break;
    }
  }
};

Probe g_probe;
struct MapProbe {
  MapProbe() { sim::bus_map(0x40007C00U, 0x400U, &g_probe); }
} g_map_probe;

struct Faults : sim::Observer {
  std::vector<std::string> lines;
  void on_fault(Time, std::string_view h) override { lines.emplace_back(h); }
};

const std::string kImage = std::string(BRENLO_EMU_IMAGE_DIR) + "/edges.elf";

std::vector<uint32_t> run_case(uint32_t case_no, Faults *faults = nullptr, const std::string &image = kImage) {
  std::string error;
  EXPECT_TRUE(sim::emulated::use_image(image, &error)) << error;
  g_probe = Probe{};
  g_probe.case_no = case_no;
  sim::Kernel &k = sim::kernel();
  if (faults != nullptr) k.add_observer(faults);
  k.power_on();
  k.run_until(sim::ms(10));
  if (faults != nullptr) k.remove_observer(faults);
  std::vector<uint32_t> values;
  for (const Entry &e : g_probe.log) values.push_back(e.v);
  return values;
}

struct EdgeCase {
  const char *name;
  uint32_t case_no;
  std::vector<uint32_t> log;  // after the data check (1), before the stack check
  bool completes;
};

// Each log says in which order the core took what: the fault each catches
// is in its name.
const EdgeCase kCases[] = {
    // A priority-0 line raised inside the tick runs before the tick ends.
    {"priority0_nests_in_tick", 1, {0x5100, 0xA001, 0x5101}, true},
    // Pending lines of one priority are taken lowest number first, and none
    // while PRIMASK is set.
    {"equal_priority_in_line_order_after_primask", 2, {0x2000, 0xA002, 0xC002, 0x2001}, true},
    // BASEPRI holds back its own level; a higher one passes; clearing it
    // lets the held line in.
    {"basepri_masks_level", 3, {0x3000, 0x3001, 0xB003, 0x3002, 0xA003, 0x3003}, true},
    // A line raised by a handler at its own priority waits for it, then
    // runs before the main code resumes.
    {"tail_chain", 4, {0xA004, 0xA0FF, 0xC004, 0x4000}, true},
    // The interrupted code's FP registers survive a handler that uses them:
    // 1.5 + 2.25 = 3.75.
    {"fp_frame", 5, {0xA005, 10, 375}, true},
    // A line still asserted when its handler returns is taken again; once
    // dropped, it is not.
    {"level_line_pends_again", 11, {0xB00B, 0xB00B, 0x1102}, true},
    // Code in SRAM overwritten after it ran: the new instructions run, not
    // the blocks translated from the old ones.
    {"code_rewritten_in_sram", 12, {0xE001, 0xE002}, true},
};

class EmulatedEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(EmulatedEdges, LogInOrder) {
  const EdgeCase &c = GetParam();
  const std::vector<uint32_t> got = run_case(c.case_no);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), 1U) << "initialised data not copied from flash";
  std::vector<uint32_t> middle(got.begin() + 1, got.end() - (c.completes && got.size() > 1 ? 1 : 0));
  EXPECT_EQ(middle, c.log);
  if (c.completes) {
    EXPECT_EQ(got.back(), 0x5AU) << "stack pointer not restored by the exception return";
    EXPECT_TRUE(g_probe.done);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EmulatedEdges, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EdgeCase> &i) { return std::string(i.param.name); });

TEST(EmulatedCore, TickEveryMillisecondOfVirtualTime) {
  (void)run_case(1);
  // The tick's second entry is logged at 2 ms plus the few cycles of the
  // handler's way there, at 16 MHz.
  ASSERT_GE(g_probe.log.size(), 2U);
  const Time t = g_probe.log[1].t;
  EXPECT_GE(t, sim::ms(2));
  EXPECT_LT(t, sim::ms(2) + sim::us(10));
}

// A line pending for about 3 ms while it cannot be taken: the profile's
// latency counts from the moment it can, not from when it was raised.
struct MaskedCase {
  const char *name;
  uint32_t case_no;
};
const MaskedCase kMaskedCases[] = {{"primask", 13}, {"basepri", 14}, {"running_priority", 15}};

class EmulatedMaskedLatency : public ::testing::TestWithParam<MaskedCase> {};

TEST_P(EmulatedMaskedLatency, CountsFromWhenTakeable) {
  (void)run_case(GetParam().case_no);
  // 0x1300 before the line is raised, 0x1302 once it has been taken.
  Time raised = 0, after = 0;
  for (const Entry &e : g_probe.log) {
    if (e.v == 0x1300U) raised = e.t;
    if (e.v == 0x1302U) after = e.t;
  }
  ASSERT_GT(after, raised + sim::ms(1)) << "the line was not held back long";
  const std::string prof = sim::emulated::profile_summary();
  std::istringstream in(prof.substr(prof.find("\nline_a_entry ") + 1));
  std::string name, share;
  uint64_t entries = 0, cycles = 0;
  double latency_us = -1;
  in >> name >> entries >> cycles >> share >> latency_us;
  ASSERT_GE(latency_us, 0.0) << prof;
  EXPECT_LT(latency_us, 20.0) << prof;
}

INSTANTIATE_TEST_SUITE_P(Cases, EmulatedMaskedLatency, ::testing::ValuesIn(kMaskedCases),
                         [](const ::testing::TestParamInfo<MaskedCase> &i) { return std::string(i.param.name); });

// The image's state lives in the engine: a snapshot of it is refused rather
// than taken in part.
TEST(EmulatedCore, SnapshotRefused) {
  (void)run_case(1);
  sim::Snapshot s;
  EXPECT_THROW(sim::save_board(s), std::logic_error);
  EXPECT_TRUE(s.empty());
}

// Unicorn stops a faulting access at the start of the access's basic block:
// the reported PC is that block's first instruction, up to the faulting one.
TEST(EmulatedCore, FaultReportedWithItsPc) {
  sim::emulated::ElfImage img;
  std::string error;
  ASSERT_TRUE(img.load(kImage, &error)) << error;
  const uint32_t insn = img.symbols.at("fault_insn") & ~1U;
  const uint32_t fn = img.symbols.at("fault_case") & ~1U;
  Faults faults;
  const std::vector<uint32_t> got = run_case(6, &faults);
  ASSERT_EQ(faults.lines.size(), 1U);
  const std::string &line = faults.lines[0];
  EXPECT_EQ(line.rfind("HardFault_Handler ", 0), 0U) << line;
  const size_t at = line.find("pc=");
  ASSERT_NE(at, std::string::npos) << line;
  const uint32_t pc = static_cast<uint32_t>(std::stoul(line.substr(at + 3, 8), nullptr, 16));
  EXPECT_GE(pc, fn) << line;
  EXPECT_LE(pc, insn) << line;
  EXPECT_NE(line.find(" bus-error pc="), std::string::npos) << line;
  EXPECT_NE(line.find(" addr=30000000"), std::string::npos) << line;
  // The caller's return address is the stacked LR.
  EXPECT_NE(line.find(" lr=0800"), std::string::npos) << line;
  // The handler finds the same PC in its frame, and the case never ends.
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[1], pc);
  EXPECT_FALSE(g_probe.done);
}

// The FPU before CPACR grants it: the coprocessor instruction faults with
// NOCP, in HardFault unless UsageFault is enabled, with the instruction's PC
// stacked. Catches an FPU that runs ungranted, a wrong PC, no escalation.
struct NocpCase {
  const char *name;
  uint32_t case_no;
  const char *handler;
};
const NocpCase kNocpCases[] = {
    {"escalated_to_hardfault", 9, "HardFault_Handler no-coprocessor pc="},
    {"usagefault_enabled", 10, "UsageFault_Handler no-coprocessor pc="},
};
class EmulatedNocp : public ::testing::TestWithParam<NocpCase> {};
TEST_P(EmulatedNocp, FpuNotGrantedFaults) {
  const NocpCase &c = GetParam();
  sim::emulated::ElfImage img;
  std::string error;
  ASSERT_TRUE(img.load(kImage, &error)) << error;
  const uint32_t insn = img.symbols.at("nocp_insn") & ~1U;
  Faults faults;
  const std::vector<uint32_t> got = run_case(c.case_no, &faults);
  ASSERT_GE(faults.lines.size(), 1U);
  const std::string &line = faults.lines[0];
  EXPECT_EQ(line.rfind(c.handler, 0), 0U) << line;
  const size_t at = line.find("pc=");
  ASSERT_NE(at, std::string::npos) << line;
  EXPECT_EQ(static_cast<uint32_t>(std::stoul(line.substr(at + 3, 8), nullptr, 16)), insn) << line;
  EXPECT_FALSE(g_probe.done);
  if (c.case_no == 9) {
    // The HardFault handler found the instruction's address in its frame.
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[1], insn);
  } else {
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[1], 0xDEADU);  // the vector table sends UsageFault to the default handler
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, EmulatedNocp, ::testing::ValuesIn(kNocpCases),
                         [](const ::testing::TestParamInfo<NocpCase> &i) { return std::string(i.param.name); });

// What the operation's hardware condition saw: on, off, in order.
std::vector<std::pair<int, bool>> g_switches;
bool g_has_switch = false;
bool record_switch(int op, bool on) {
  if (!g_has_switch) return false;
  g_switches.emplace_back(op, on);
  g_probe.switch_on = on;
  return true;
}

struct FailCase {
  const char *name;
  uint32_t count;
  bool hardware;  // the operation has a hardware condition
  std::vector<uint32_t> log;
};

// 0x9000: the operation ran (0x100000 while its condition was on); 0x8000 +
// what it returned.
const FailCase kFailCases[] = {
    {"not_armed", 0, true, {0x9000, 0x8000, 0x9000, 0x8000}},
    // Without a hardware condition the call returns HAL_ERROR and does nothing.
    {"software", 1, false, {0x8001, 0x9000, 0x8000}},
    // With one, the call runs under it, and the condition ends with the call.
    {"hardware", 1, true, {0x109000, 0x8000, 0x9000, 0x8000}},
    {"hardware_both_calls", 2, true, {0x109000, 0x8000, 0x109000, 0x8000}},
};

class EmulatedFail : public ::testing::TestWithParam<FailCase> {};

TEST_P(EmulatedFail, OperationFailsThroughItsSwitch) {
  const FailCase &c = GetParam();
  sim::emulated::set_fail_switch(&record_switch);
  g_has_switch = c.hardware;
  g_switches.clear();
  sim::clear_faults();
  const int op = sim::find_op("HAL_IWDG_Refresh");
  ASSERT_GE(op, 0);
  if (c.count > 0) sim::fail_next("HAL_IWDG_Refresh", c.count);
  std::vector<uint32_t> got = run_case(8);
  sim::clear_faults();
  sim::emulated::set_fail_switch(nullptr);
  ASSERT_GE(got.size(), 2U);
  const std::vector<uint32_t> middle(got.begin() + 1, got.end() - 1);
  EXPECT_EQ(middle, c.log);
  EXPECT_EQ(got.back(), 0x5AU);
  std::vector<std::pair<int, bool>> want;
  if (c.hardware) {
    for (uint32_t i = 0; i < c.count; ++i) {
      want.emplace_back(op, true);
      want.emplace_back(op, false);
    }
  }
  EXPECT_EQ(g_switches, want);
}

INSTANTIATE_TEST_SUITE_P(Cases, EmulatedFail, ::testing::ValuesIn(kFailCases),
                         [](const ::testing::TestParamInfo<FailCase> &i) { return std::string(i.param.name); });

// The architecture's faults on tests/emu_images/faults.c: which handler,
// which CFSR and HFSR bits, which fault address, the faulting instruction's
// PC stacked and in the trace; or, for what must not fault, the case's log.
const std::string kFaultImage = std::string(BRENLO_EMU_IMAGE_DIR) + "/faults.elf";
constexpr uint32_t kHard = 0xF3, kMem = 0xF4, kBus = 0xF5, kUsage = 0xF6;
constexpr uint32_t kUnaligned = 1U << 24, kDivByZero = 1U << 25, kPrecise = (1U << 9) | (1U << 15);
constexpr uint32_t kForced = 1U << 30, kInvpc = 1U << 18;

struct FaultCase {
  const char *name;
  uint32_t case_no;
  uint32_t handler;  // tag of the handler entered; 0: none
  const char *insn;  // symbol of the faulting instruction
  uint32_t cfsr, hfsr, bfar;
  const char *trace;               // start of the fault event; null: none
  std::vector<uint32_t> log = {};  // no handler: the case's own log
};

const FaultCase kFaultCases[] = {
    // Multi-word and exclusive accesses need alignment whatever CCR says;
    // UsageFault is off at reset, so HardFault is entered with FORCED.
    {"ldrd_unaligned", 1, kHard, "f_ldrd", kUnaligned, kForced, 0, "HardFault_Handler unaligned pc="},
    {"ldrd_usagefault_enabled", 2, kUsage, "f_ldrd", kUnaligned, 0, 0, "UsageFault_Handler unaligned pc="},
    {"strd_unaligned", 3, kHard, "f_strd", kUnaligned, kForced, 0, "HardFault_Handler unaligned pc="},
    {"ldm_unaligned", 4, kHard, "f_ldm", kUnaligned, kForced, 0, "HardFault_Handler unaligned pc="},
    {"stmdb_unaligned", 5, kHard, "f_stmdb", kUnaligned, kForced, 0, "HardFault_Handler unaligned pc="},
    {"ldrex_unaligned", 6, kHard, "f_ldrex", kUnaligned, kForced, 0, "HardFault_Handler unaligned pc="},
    {"ldrexh_odd", 7, kHard, "f_ldrexh", kUnaligned, kForced, 0, "HardFault_Handler unaligned pc="},
    {"strex_unaligned", 8, kHard, "f_strex", kUnaligned, kForced, 0, "HardFault_Handler unaligned pc="},
    {"vldr_unaligned", 9, kHard, "f_vldr", kUnaligned, kForced, 0, "HardFault_Handler unaligned pc="},
    // Without UNALIGN_TRP single loads run unaligned (little-endian bytes).
    {"ldr_ldrh_unaligned_allowed", 10, 0, nullptr, 0, 0, 0, nullptr, {0x22221111, 0x2211, 0x600D}},
    {"unalign_trp_ldr", 11, kHard, "f_ldr", kUnaligned, kForced, 0, "HardFault_Handler unaligned pc="},
    {"unalign_trp_strh", 12, kHard, "f_strh", kUnaligned, kForced, 0, "HardFault_Handler unaligned pc="},
    // Without DIV_0_TRP a divide by zero gives 0.
    {"divide_by_zero_allowed", 13, 0, nullptr, 0, 0, 0, nullptr, {0, 0x600D}},
    {"div_0_trp_udiv", 14, kHard, "f_udiv", kDivByZero, kForced, 0, "HardFault_Handler divide-by-zero pc="},
    {"div_0_trp_sdiv", 15, kHard, "f_sdiv", kDivByZero, kForced, 0, "HardFault_Handler divide-by-zero pc="},
    // A precise bus fault: PRECISERR and BFARVALID, the address in BFAR.
    {"bus_fault_bfar", 16, kBus, nullptr, kPrecise, 0, 0x30000004, "BusFault_Handler bus-error pc="},
    // UsageFault at 8 under BASEPRI 4 cannot be taken: HardFault, FORCED.
    {"escalated_by_priority", 17, kHard, "f_esc", kUnaligned, kForced, 0, "HardFault_Handler unaligned pc="},
    {"taken_at_its_priority", 18, kUsage, "f_noesc", kUnaligned, 0, 0, "UsageFault_Handler unaligned pc="},
    // FAULTMASK holds back even a priority-0 line until cleared.
    {"faultmask_masks", 19, 0, nullptr, 0, 0, 0, nullptr, {0x1900, 0xA000, 0x1901, 0x1902, 0x600D}},
    // A fault under FAULTMASK locks the core up: no handler runs.
    {"faultmask_fault_locks_up", 20, 0, nullptr, 0, 0, 0, "HardFault_Handler unaligned pc=", {}},
    // The MPU's type is the chip's; enabling it stops the run.
    {"mpu_enable_refused", 21, 0, nullptr, 0, 0, 0, "HardFault_Handler mpu-not-modelled pc=", {0x800}},
    // SP's two low bits are always zero: PUSH and POP are always aligned.
    {"sp_word_aligned", 22, 0, nullptr, 0, 0, 0, nullptr, {0, 0x600D}},
    // A conditional instruction skipped by its IT block is not checked.
    {"ldrd_skipped_by_it", 23, 0, nullptr, 0, 0, 0, nullptr, {0x600D}},
    {"udiv_skipped_by_it", 24, 0, nullptr, 0, 0, 0, nullptr, {0x600D}},
    // An exception return clears FAULTMASK set in the handler.
    {"faultmask_cleared_by_return", 25, 0, nullptr, 0, 0, 0, nullptr, {0xA000, 0x1902, 0x600D}},
    // An EXC_RETURN naming a mode the return cannot reach: INVPC, taken on
    // the frame already there (escalated while UsageFault is off).
    {"invpc_return_to_handler", 26, kHard, nullptr, kInvpc, kForced, 0, "HardFault_Handler invalid-pc pc=FFFFFFF1"},
    {"invpc_usagefault_enabled", 27, kUsage, nullptr, kInvpc, 0, 0, "UsageFault_Handler invalid-pc pc=FFFFFFF1"},
    {"invpc_thread_from_nested", 28, kHard, nullptr, kInvpc, kForced, 0, "HardFault_Handler invalid-pc pc=FFFFFFF9"},
};

class EmulatedFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(EmulatedFaults, AsTheArchitectureSays) {
  const FaultCase &c = GetParam();
  sim::emulated::ElfImage img;
  std::string error;
  ASSERT_TRUE(img.load(kFaultImage, &error)) << error;
  Faults faults;
  const std::vector<uint32_t> got = run_case(c.case_no, &faults, kFaultImage);
  if (c.trace == nullptr) {
    EXPECT_TRUE(faults.lines.empty()) << faults.lines.front();
  } else {
    ASSERT_EQ(faults.lines.size(), 1U);
    EXPECT_EQ(faults.lines[0].rfind(c.trace, 0), 0U) << faults.lines[0];
  }
  if (c.handler == 0) {
    EXPECT_EQ(got, c.log);
    EXPECT_EQ(g_probe.done, !c.log.empty() && c.log.back() == 0x600DU);
    return;
  }
  // Tag, CFSR, HFSR, MMFAR, BFAR, stacked PC, CFSR | HFSR after clearing.
  ASSERT_EQ(got.size(), 7U);
  EXPECT_EQ(got[0], c.handler);
  EXPECT_EQ(got[1], c.cfsr) << std::hex << got[1];
  EXPECT_EQ(got[2], c.hfsr) << std::hex << got[2];
  EXPECT_EQ(got[3], 0U) << "MMFAR";
  EXPECT_EQ(got[4], c.bfar) << std::hex << got[4];
  EXPECT_EQ(got[6], 0U) << "status bits not cleared by writing 1";
  if (c.insn != nullptr) {
    const uint32_t insn = img.symbols.at(c.insn) & ~1U;
    EXPECT_EQ(got[5], insn) << std::hex << got[5];
    const size_t at = faults.lines[0].find("pc=");
    EXPECT_EQ(std::stoul(faults.lines[0].substr(at + 3, 8), nullptr, 16), insn) << faults.lines[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EmulatedFaults, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

// The FP context across exceptions on tests/emu_images/fp_state.c: 0xA0nn
// and 0xB0nn are a handler's entry with EXC_RETURN's low byte, each
// followed by CONTROL.FPCA as the handler starts.
const std::string kFpImage = std::string(BRENLO_EMU_IMAGE_DIR) + "/fp_state.elf";
constexpr uint32_t kMark = 0xA5A5A5A5U, kTwo = 0x40000000U;
// FPCCR: ASPEN, LSPEN; LSPACT, THREAD and HFRDY as an entry from thread
// mode with only HardFault able to preempt leaves them.
constexpr uint32_t kLazyAtEntry = 0xC0000019U, kLazyDone = 0xC0000018U;

struct FpCase {
  const char *name;
  uint32_t case_no;
  std::vector<uint32_t> log;
  const char *trace = nullptr;  // start of the fault event; null: none
};

const FpCase kFpCases[] = {
    // FPCA follows EXC_RETURN[4] on return: a handler's FP use does not
    // make the next entry from thread mode stack FP state (0xE9 instead of
    // 0xF9, and 26 words).
    {"fpca_cleared_by_return", 1, {0xA0F9, 0, 0, 0xA0F9, 0, 0x600D}},
    // A tail-chained handler starts without FP context.
    {"fpca_cleared_by_tail_chain", 2, {0xA0F9, 0, 0xB0F9, 0, 0, 0x600D}},
    // Lazy stacking, as at reset: the FP part of the frame is reserved and
    // FPCAR points at it; S0 goes there only when the handler first uses
    // the FPU, and the return restores it.
    {"lazy_pushed_on_first_use", 3, {0xA0E9, 0, kLazyAtEntry, 1, kMark, kTwo, 0, kTwo, 4, kLazyDone, 0x600D}},
    // LSPEN clear: pushed at entry, FPCCR and FPCAR untouched.
    {"lspen_clear_pushed_at_entry", 4, {0xA0E9, 0, 0x80000000, 0, kTwo, kTwo, 0, kTwo, 4, 0x80000000, 0x600D}},
    // A handler that never uses the FPU: nothing pushed, and the return
    // leaves the registers as they are instead of loading the reserved space.
    {"lazy_never_used", 5, {0xA0E9, 0, kLazyAtEntry, 1, kMark, kTwo, 4, kLazyDone, 0x600D}},
    // Clearing ASPEN is not modelled: the run stops there.
    {"aspen_clear_refused", 6, {}, "HardFault_Handler aspen-off-not-modelled pc="},
};

class EmulatedFpState : public ::testing::TestWithParam<FpCase> {};

TEST_P(EmulatedFpState, AsTheArchitectureSays) {
  const FpCase &c = GetParam();
  Faults faults;
  const std::vector<uint32_t> got = run_case(c.case_no, &faults, kFpImage);
  EXPECT_EQ(got, c.log);
  if (c.trace == nullptr) {
    EXPECT_TRUE(faults.lines.empty()) << faults.lines.front();
  } else {
    ASSERT_EQ(faults.lines.size(), 1U);
    EXPECT_EQ(faults.lines[0].rfind(c.trace, 0), 0U) << faults.lines[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EmulatedFpState, ::testing::ValuesIn(kFpCases),
                         [](const ::testing::TestParamInfo<FpCase> &i) { return std::string(i.param.name); });

}  // namespace
