// The native CPU's register seam, as the board layer uses it: registers as
// objects at the chip's addresses, accessed from a program on the firmware's
// fiber. A probe block at the DAC's address and gate (a block this board
// leaves unused) logs what reaches it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bhal_seam.h"
#include "core/bus.h"
#include "core/kernel.h"
#include "core/snapshot.h"
#include "models/rcc.h"
#include "stm32f407.h"
#include "stm32f407_regs.h"
#include "support/vector_table.h"

namespace {

constexpr uint32_t kProbe = 0x40007400U;
constexpr uint32_t kProbeGate = BHAL_GATE(0x40U, 29U);
constexpr uint32_t kDacEn = 1U << 29;
// Reading this offset pends TIM2's interrupt.
constexpr uint32_t kPendOnRead = 0x10U;

std::vector<std::string> g_log;

class Probe final : public sim::Peripheral {
 public:
  uint32_t read(uint32_t offset, unsigned size) override {
    g_log.push_back("rd " + std::to_string(offset) + "/" + std::to_string(size));
    if (offset == kPendOnRead) sim::kernel().set_pending(TIM2_IRQn);
    return 0x100U + offset;
  }
  void write(uint32_t offset, uint32_t v, unsigned size) override {
    g_log.push_back("wr " + std::to_string(offset) + "/" + std::to_string(size) + "=" + std::to_string(v));
  }
};

Probe g_probe;
struct MapProbe {
  MapProbe() { sim::bus_map(kProbe, 0x400U, &g_probe, kProbeGate); }
} g_map_probe;

reg32 &word(uint32_t addr) { return *reinterpret_cast<reg32 *>(addr); }
reg8 &byte(uint32_t addr) { return *reinterpret_cast<reg8 *>(addr); }

uint32_t g_read = 0;

void tim2_handler() { g_log.push_back("tim2"); }
void hard_fault() { g_log.push_back("HardFault"); }

void (*g_program)() = nullptr;
void entry() {
  sim::kernel().enable_irq(TIM2_IRQn, true);
  bhal::rcc().APB1ENR = kDacEn;
  g_log.clear();
  if (g_program != nullptr) g_program();
  for (;;) sim::kernel().idle();
}

class NativeSeam : public ::testing::Test {
 protected:
  void SetUp() override {
    vectors_.take_over(true);
    vectors_.set(TIM2_IRQn, &tim2_handler);
    vectors_.set(HardFault_IRQn, &hard_fault);
    sim::kernel().set_entry(&entry);
  }
  void TearDown() override {
    g_program = nullptr;
    vectors_.give_back();
  }
  static std::vector<std::string> run(void (*program)()) {
    g_read = 0;
    g_program = program;
    sim::kernel().power_on();
    sim::kernel().run_until(sim::us(10));
    return g_log;
  }
  brenlo_test::VectorTable vectors_;
};

// Each access reaches the block once, at its offset and with its width; an
// operator that changes bits is a read and then a write.
TEST_F(NativeSeam, AccessesReachTheBlockAtTheirOffsetAndWidth) {
  struct Case {
    const char *name;
    void (*program)();
    std::vector<std::string> log;
    uint32_t read;
  };
  const Case cases[] = {
      {"word read", [] { g_read = word(kProbe + 0x24U); }, {"rd 36/4"}, 0x124U},
      {"byte read", [] { g_read = byte(kProbe + 0x3FDU); }, {"rd 1021/1"}, 0xFDU},
      {"word write", [] { word(kProbe + 8U) = 0xCAFEU; }, {"wr 8/4=51966"}, 0},
      {"byte write", [] { byte(kProbe + 0x27U) = 0xA5U; }, {"wr 39/1=165"}, 0},
      {"set bits", [] { word(kProbe + 4U) |= 0x3000U; }, {"rd 4/4", "wr 4/4=12548"}, 0},
      {"clear bits", [] { word(kProbe + 4U) &= ~0x4U; }, {"rd 4/4", "wr 4/4=256"}, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(run(c.program), c.log) << c.name;
    EXPECT_EQ(g_read, c.read) << c.name;
  }
}

// A block whose clock is off reads 0 and drops writes; once its enable bit
// is set, the next access reaches it.
TEST_F(NativeSeam, GatedOffBlockReadsZeroAndDropsWrites) {
  const auto log = run([] {
    bhal::rcc().APB1ENR &= ~kDacEn;
    word(kProbe) = 1U;
    g_read = word(kProbe + 4U);
    bhal::rcc().APB1ENR |= kDacEn;
    word(kProbe) = 2U;
    g_read += word(kProbe + 4U);
  });
  EXPECT_EQ(log, (std::vector<std::string>{"wr 0/4=2", "rd 4/4"}));
  EXPECT_EQ(g_read, 0x104U);
}

// An address no block answers is a bus fault, escalated to HardFault and
// taken before the next access; a read of it gives 0.
TEST_F(NativeSeam, UnansweredAddressFaultsBeforeTheNextAccess) {
  struct Case {
    const char *name;
    void (*program)();
  };
  const Case cases[] = {
      {"read of an unclaimed page", [] { g_read = word(0x40007800U) + 1U; word(kProbe) = g_read; }},
      {"write to an unclaimed page", [] { word(0x40007800U) = 5U; word(kProbe) = 1U; }},
      {"read beyond the paged span", [] { g_read = word(0x40080000U) + 1U; word(kProbe) = g_read; }},
      {"byte write on the AHB2 bus", [] { byte(0x50060800U) = 5U; word(kProbe) = 1U; }},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(run(c.program), (std::vector<std::string>{"HardFault", "wr 0/4=1"})) << c.name;
  }
}

// Every access is a preemption point: an interrupt pended before an access
// is taken before it, and one the block pends as it answers a read is taken
// before the write that follows it.
TEST_F(NativeSeam, InterruptsAreTakenAtEachAccess) {
  struct Case {
    const char *name;
    void (*program)();
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"pended before a read",
       [] {
         sim::kernel().set_pending(TIM2_IRQn);
         g_read = word(kProbe);
       },
       {"tim2", "rd 0/4"}},
      {"pended before a write",
       [] {
         sim::kernel().set_pending(TIM2_IRQn);
         word(kProbe) = 3U;
       },
       {"tim2", "wr 0/4=3"}},
      {"pended by the read of a read and write",
       [] { word(kProbe + kPendOnRead) |= 1U; },
       {"rd 16/4", "tim2", "wr 16/4=273"}},
  };
  for (const Case &c : cases) EXPECT_EQ(run(c.program), c.log) << c.name;
}

// An event due at an access is fired at it, before the access.
TEST_F(NativeSeam, DueEventFiresAtTheNextAccess) {
  const auto log = run([] {
    static const int slot = sim::kernel().add_timer([](void *) { g_log.push_back("event"); }, nullptr);
    sim::kernel().schedule(slot, sim::kernel().now());
    g_read = word(kProbe);
  });
  EXPECT_EQ(log, (std::vector<std::string>{"event", "rd 0/4"}));
}

// A register written counts as something done in a main-loop pass; a read
// does not.
TEST_F(NativeSeam, WritesMarkActivityReadsDoNot) {
  static bool after_read = true, after_write = false;
  run([] {
    (void)sim::kernel().take_activity();
    g_read = word(kProbe);
    after_read = sim::kernel().take_activity();
    word(kProbe) = 1U;
    after_write = sim::kernel().take_activity();
  });
  EXPECT_FALSE(after_read);
  EXPECT_TRUE(after_write);
}

// The seam's page table keeps up with every way an enable register changes:
// a bus write, the model's own gate switch, a restored snapshot, a reset.
TEST_F(NativeSeam, InlineLookupFollowsTheGates) {
  run([] {});
  const auto clocked = [](uint32_t addr) {
    const sim::BusPage *pg = sim::bus_direct(addr, 4);
    return pg != nullptr && pg->p != nullptr;
  };
  EXPECT_TRUE(clocked(kProbe));
  sim::Snapshot s;
  sim::save_board(s);
  ASSERT_TRUE(sim::bus_write(BHAL_RCC_BASE + 0x40U, 0U, 4));
  EXPECT_FALSE(clocked(kProbe));
  sim::rcc().gate(BHAL_CLK_TIM2, true);
  EXPECT_TRUE(clocked(BHAL_TIM2_BASE));
  EXPECT_FALSE(clocked(kProbe));
  sim::restore_board(s);
  EXPECT_TRUE(clocked(kProbe));
  EXPECT_FALSE(clocked(BHAL_TIM2_BASE));
  sim::kernel().external_reset();
  EXPECT_FALSE(clocked(kProbe));
}

}  // namespace
