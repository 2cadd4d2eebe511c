// The core's system control space at register level: SysTick, the NVIC's
// registers and the system control block, reached only through the bus from
// a program on the firmware's fiber, in virtual time.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/bus.h"
#include "core/kernel.h"
#include "models/rcc.h"
#include "models/scs.h"
#include "stm32f407.h"
#include "support/bus_access.h"
#include "support/vector_table.h"

namespace {

using sim::Time;

constexpr uint32_t STK_CTRL = 0xE000E010U, STK_LOAD = 0xE000E014U, STK_VAL = 0xE000E018U;
constexpr uint32_t ISER0 = 0xE000E100U, ISER1 = 0xE000E104U, ICER1 = 0xE000E184U, ISPR1 = 0xE000E204U,
                   ICPR1 = 0xE000E284U, IABR1 = 0xE000E304U, IPR = 0xE000E400U;
constexpr uint32_t CPUID = 0xE000ED00U, ICSR = 0xE000ED04U, VTOR = 0xE000ED08U, AIRCR = 0xE000ED0CU,
                   CCR = 0xE000ED14U, SHPR3 = 0xE000ED20U, CFSR = 0xE000ED28U, CPACR = 0xE000ED88U,
                   STIR = 0xE000EF00U;

using brenlo_test::rd;
using brenlo_test::wr;

struct Case {
  const char *name;
  uint32_t addr;
  unsigned size;
  uint32_t reset;       // value read out of reset
  uint32_t write;       // then written
  uint32_t read_back;   // and read back
};

// Device interrupt 59 (DMA2 stream 3) sits in word 1, bit 27; 82 lines exist.
const Case kCases[] = {
    {"CPUID is a Cortex-M4 r0p1, read-only", CPUID, 4, 0x410FC241U, 0, 0x410FC241U},
    {"ISER1 enables, reads back the enabled lines", ISER1, 4, 0, 1U << 27, 1U << 27},
    {"ISER0 lines beyond none: all 32 exist", ISER0, 4, 0, 0xFFFFFFFFU, 0xFFFFFFFFU},
    {"ISER2 holds only lines 64..81", 0xE000E108U, 4, 0, 0xFFFFFFFFU, 0x0003FFFFU},
    {"ISPR1 sets pending", ISPR1, 4, 0, 1U << 27, 1U << 27},
    {"IABR1 is read-only", IABR1, 4, 0, 1U << 27, 0},
    {"IPR byte keeps its top four bits", IPR + 59, 1, 0, 0xA7, 0xA0},
    {"IPR word writes four lines", IPR + 56, 4, 0, 0x12345678U, 0x10305070U},
    {"VTOR keeps bits 31..7", VTOR, 4, 0, 0x080001FFU, 0x08000180U},
    {"AIRCR without its key is ignored", AIRCR, 4, 0xFA050000U, 0x00000500U, 0xFA050000U},
    {"AIRCR with its key takes PRIGROUP", AIRCR, 4, 0xFA050000U, 0x05FA0500U, 0xFA050500U},
    {"CCR keeps STKALIGN set", CCR, 4, 0x200U, 0, 0x200U},
    {"SHPR3 SysTick's byte keeps its top bits", SHPR3 + 3, 1, 0, 0xFF, 0xF0},
    {"SHPR3 byte 1 (exception 13) has no priority", SHPR3 + 1, 1, 0, 0xFF, 0},
    {"CPACR holds only CP10 and CP11", CPACR, 4, 0, 0xFFFFFFFFU, 0x00F00000U},
    {"SysTick LOAD is 24 bits", STK_LOAD, 4, 0, 0xFFFFFFFFU, 0x00FFFFFFU},
    {"SysTick CTRL takes its three enables", STK_CTRL, 4, 0, 0x6U, 0x6U},
};

const Case *g_case = nullptr;
std::string g_failure;
uint32_t g_got_reset = 0, g_got_back = 0;

void case_program() {
  g_got_reset = rd(g_case->addr, g_case->size);
  wr(g_case->addr, g_case->write, g_case->size);
  g_got_back = rd(g_case->addr, g_case->size);
}

void (*g_program)() = nullptr;
void entry() {
  if (g_program != nullptr) g_program();
  for (;;) sim::kernel().idle();
}

class CoreRegs : public ::testing::Test {
 protected:
  void SetUp() override {
    vectors_.take_over(true);
    saved_entry_ = true;
    sim::kernel().set_entry(&entry);
  }
  void TearDown() override {
    g_program = nullptr;
    vectors_.give_back();
  }
  void run(void (*program)(), Time span = sim::ms(2)) {
    g_program = program;
    sim::kernel().power_on();
    sim::kernel().run_until(span);
  }
  brenlo_test::VectorTable vectors_;
  bool saved_entry_ = false;
};

TEST_F(CoreRegs, ResetValueWriteAndReadBack) {
  for (const Case &c : kCases) {
    g_case = &c;
    run(&case_program);
    EXPECT_EQ(g_got_reset, c.reset) << c.name;
    EXPECT_EQ(g_got_back, c.read_back) << c.name;
  }
}

// ICER and ICPR clear what ISER and ISPR set, one line only; the kernel's
// interrupt controller is what they change.
TEST_F(CoreRegs, ClearRegistersClearOneLine) {
  run([] {
    wr(ISER1, (1U << 27) | (1U << 26));
    wr(ICER1, 1U << 27);
    g_got_reset = rd(ISER1);
    wr(ISPR1, (1U << 27) | (1U << 26));
    wr(ICPR1, 1U << 26);
    g_got_back = rd(ISPR1);
  });
  EXPECT_EQ(g_got_reset, 1U << 26);
  EXPECT_EQ(g_got_back, 1U << 27);
  EXPECT_FALSE(sim::kernel().irq_enabled(59));
  EXPECT_TRUE(sim::kernel().pending(59));
}

// With PRIGROUP 5 (two preemption bits) a priority byte 0x40 is group 1:
// the grouping changes what the same bytes mean.
TEST_F(CoreRegs, GroupingDecidesThePreemptionPriority) {
  run([] {
    wr(AIRCR, 0x05FA0500U);
    wr(IPR + 59, 0x70, 1);
  });
  EXPECT_EQ(sim::kernel().priority_grouping(), 2U);
  EXPECT_EQ(sim::kernel().preempt_priority(59), 1U);
}

// STIR pends the line it names; a number beyond the chip's lines is ignored.
TEST_F(CoreRegs, SoftwareTriggerPendsItsLine) {
  run([] {
    wr(STIR, 59);
    wr(STIR, 200);
  });
  EXPECT_TRUE(sim::kernel().pending(59));
}

// SysTick on the 16 MHz core clock out of reset: LOAD 15999 gives a wrap
// every millisecond; VAL counts down through it, COUNTFLAG rises at the wrap
// and a read of CTRL clears it; a write to VAL restarts the period.
uint32_t g_val_a = 0, g_val_b = 0, g_flag_before = 0, g_flag_after = 0, g_flag_again = 0;
Time g_wrap = -1;
void systick_program() {
  wr(STK_LOAD, 15999);
  wr(STK_VAL, 0);
  wr(STK_CTRL, 0x5);  // enable, core clock, no interrupt
  const Time t0 = sim::kernel().now();
  static const int slot = sim::kernel().add_timer([](void *) {}, nullptr);
  sim::kernel().schedule(slot, t0 + sim::us(250));
  while (sim::kernel().now() < t0 + sim::us(250)) sim::kernel().idle();
  g_val_a = rd(STK_VAL);
  g_flag_before = rd(STK_CTRL) >> 16;
  while ((rd(STK_CTRL) & (1U << 16)) == 0U) sim::kernel().idle();
  g_wrap = sim::kernel().now() - t0;
  g_flag_after = rd(STK_CTRL) >> 16;
  wr(STK_VAL, 1234);
  g_val_b = rd(STK_VAL);
  g_flag_again = rd(STK_CTRL) >> 16;
}

TEST_F(CoreRegs, SysTickCountsDownAndFlagsItsWrap) {
  run(&systick_program, sim::ms(3));
  EXPECT_EQ(g_val_a, 16000U - 4000U) << "a quarter of the period gone";
  EXPECT_EQ(g_flag_before, 0U);
  EXPECT_EQ(g_wrap, sim::ms(1));
  EXPECT_EQ(g_flag_after, 0U) << "the read that saw COUNTFLAG cleared it";
  EXPECT_EQ(g_val_b, 0U) << "a write clears the counter, whatever the value";
  EXPECT_EQ(g_flag_again, 0U);
}

// The system reset request takes its key: without it nothing happens; with
// it the chip resets, and the program runs again from the start.
int g_runs = 0;
TEST_F(CoreRegs, ResetRequestNeedsItsKey) {
  g_runs = 0;
  g_got_back = 0;
  run([] {
    if (++g_runs > 1) return;
    wr(AIRCR, 0x00000004U);
    g_got_back = 1;
    wr(AIRCR, 0x05FA0004U);
    g_got_back = 2;  // never: the reset abandons the program
  });
  EXPECT_EQ(g_got_back, 1U);
  EXPECT_EQ(g_runs, 2);
  EXPECT_EQ(sim::kernel().resets(), 2U) << "power-on, then the request";
}

// The fault status registers clear by writing 1 to a bit.
TEST_F(CoreRegs, FaultStatusClearsByWritingOne) {
  run([] {
    sim::scs_record_fault(0x00000201U, 0, 0, 0);
    wr(CFSR, 0x00000001U);
    g_got_back = rd(CFSR);
  });
  EXPECT_EQ(g_got_back, 0x00000200U);
}

// ICSR shows the active exception's number and a pending SysTick.
TEST_F(CoreRegs, IcsrShowsTheActiveAndThePendingSysTick) {
  static uint32_t in_handler = 0;
  vectors_.set(TIM2_IRQn, [] { in_handler = rd(ICSR); });
  run([] {
    wr(0xE000ED04U, 1U << 26);  // PENDSTSET, with SysTick's handler absent
    g_got_reset = rd(ICSR) & (1U << 26);
    wr(0xE000ED04U, 1U << 25);  // PENDSTCLR
    g_got_back = rd(ICSR) & (1U << 26);
    wr(ISER0, 1U << TIM2_IRQn);
    wr(0xE000E200U, 1U << TIM2_IRQn);
  });
  EXPECT_NE(g_got_reset, 0U);
  EXPECT_EQ(g_got_back, 0U);
  EXPECT_EQ(in_handler & 0x1FFU, static_cast<uint32_t>(TIM2_IRQn + 16));
}

}  // namespace
