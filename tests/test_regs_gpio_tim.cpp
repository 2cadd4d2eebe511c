// The GPIO ports, the general-purpose timers and the pin multiplexer at
// register level: small programs on the firmware's fiber that reach the
// models only through the bus, and the world's view of what the pins carry.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/bus.h"
#include "core/kernel.h"
#include "models/gpio.h"
#include "stm32f407.h"
#include "stm32f407_regs.h"
#include "support/bus_access.h"
#include "support/vector_table.h"
#include "world/lights.h"
#include "world/wiring.h"
#include "world/world.h"

namespace {

using sim::Time;

constexpr uint32_t kAhb1enr = BHAL_RCC_BASE + BHAL_GATE_OFFSET(BHAL_GATE_GPIOA);
constexpr uint32_t kApb1enr = BHAL_RCC_BASE + BHAL_GATE_OFFSET(BHAL_GATE_TIM2);
constexpr uint32_t kAllPorts = 0x9FU;      // GPIOA..E, H
constexpr uint32_t kAllTimers = 0x0FU;     // TIM2..TIM5

constexpr uint32_t port(int p) { return BHAL_GPIOA_BASE + static_cast<uint32_t>(p) * BHAL_GPIO_STRIDE; }
constexpr int A = 0, B = 1, C = 2, E = 4, H = 7;
#define REG(block, r) static_cast<uint32_t>(offsetof(block, r))
constexpr uint32_t MODER = REG(GPIO_TypeDef, MODER), OTYPER = REG(GPIO_TypeDef, OTYPER),
                   OSPEEDR = REG(GPIO_TypeDef, OSPEEDR), PUPDR = REG(GPIO_TypeDef, PUPDR), IDR = REG(GPIO_TypeDef, IDR),
                   ODR = REG(GPIO_TypeDef, ODR), BSRR = REG(GPIO_TypeDef, BSRR), LCKR = REG(GPIO_TypeDef, LCKR),
                   AFRL = REG(GPIO_TypeDef, AFR), AFRH = AFRL + 4U;

constexpr uint32_t tim(int n) {
  return n == 2 ? BHAL_TIM2_BASE : n == 3 ? BHAL_TIM3_BASE : n == 4 ? BHAL_TIM4_BASE : BHAL_TIM5_BASE;
}
constexpr uint32_t CR1 = REG(TIM_TypeDef, CR1), CR2 = REG(TIM_TypeDef, CR2), SMCR = REG(TIM_TypeDef, SMCR),
                   DIER = REG(TIM_TypeDef, DIER), SR = REG(TIM_TypeDef, SR), EGR = REG(TIM_TypeDef, EGR),
                   CCMR1 = REG(TIM_TypeDef, CCMR1), CCMR2 = REG(TIM_TypeDef, CCMR2), CCER = REG(TIM_TypeDef, CCER),
                   CNT = REG(TIM_TypeDef, CNT), PSC = REG(TIM_TypeDef, PSC), ARR = REG(TIM_TypeDef, ARR),
                   CCR1 = REG(TIM_TypeDef, CCR), CCR2 = CCR1 + 4U, DCR = REG(TIM_TypeDef, DCR),
                   TOR = REG(TIM_TypeDef, OR);

using brenlo_test::rd;
using brenlo_test::wr;
using brenlo_test::wait_until;

Time now() { return sim::kernel().now(); }

void clocks_on() {
  wr(kAhb1enr, rd(kAhb1enr) | kAllPorts);
  wr(kApb1enr, rd(kApb1enr) | kAllTimers);
}

// After power-on the timers count the 16 MHz internal oscillator: three
// units of virtual time a cycle.
constexpr Time kCycle = 3;

void (*g_program)() = nullptr;
void entry() {
  if (g_program != nullptr) g_program();
  for (;;) sim::kernel().idle();
}

class Regs : public ::testing::Test {
 protected:
  void SetUp() override {
    vectors_.take_over();
    sim::kernel().set_entry(&entry);
  }
  void TearDown() override {
    g_program = nullptr;
    vectors_.give_back();
  }
  // Runs `program` on the fiber from power-on until it has waited `span`.
  void run(void (*program)(), Time span = sim::ms(5)) {
    g_program = program;
    sim::kernel().power_on();
    sim::kernel().run_until(sim::kernel().now() + span);
  }
  brenlo_test::VectorTable vectors_;
};

// --- Register table: reset value, then a write and what reads back -----------

struct RegCase {
  const char *name;
  uint32_t addr;
  uint32_t reset;
  uint32_t written;
  uint32_t reads;  // after the write
};

const RegCase kRegCases[] = {
    // GPIO: the debug pins of ports A and B start in alternate-function mode.
    {"GPIOA MODER", port(A) + MODER, 0xA8000000U, 0x12345678U, 0x12345678U},
    {"GPIOB MODER", port(B) + MODER, 0x00000280U, 0xFFFFFFFFU, 0xFFFFFFFFU},
    {"GPIOC MODER", port(C) + MODER, 0, 0x55555555U, 0x55555555U},
    {"GPIOH MODER", port(H) + MODER, 0, 0x0000000FU, 0x0000000FU},
    {"GPIOA OSPEEDR", port(A) + OSPEEDR, 0x0C000000U, 0xAAAAAAAAU, 0xAAAAAAAAU},
    {"GPIOB OSPEEDR", port(B) + OSPEEDR, 0x000000C0U, 0, 0},
    {"GPIOA PUPDR", port(A) + PUPDR, 0x64000000U, 0x11111111U, 0x11111111U},
    {"GPIOB PUPDR", port(B) + PUPDR, 0x00000100U, 0, 0},
    {"GPIOE PUPDR", port(E) + PUPDR, 0, 0x22222222U, 0x22222222U},
    {"GPIOC OTYPER: 16 bits", port(C) + OTYPER, 0, 0xFFFFFFFFU, 0x0000FFFFU},
    {"GPIOE ODR: 16 bits", port(E) + ODR, 0, 0xFFFFFFFFU, 0x0000FFFFU},
    {"GPIOE BSRR write-only", port(E) + BSRR, 0, 0x0000FFFFU, 0},
    {"GPIOE IDR read-only", port(E) + IDR, 0, 0x0000FFFFU, 0},
    {"GPIOA AFRL", port(A) + AFRL, 0, 0x12345678U, 0x12345678U},
    {"GPIOB AFRH", port(B) + AFRH, 0, 0x9ABCDEF0U, 0x9ABCDEF0U},
    {"GPIOC LCKR: one write locks nothing", port(C) + LCKR, 0, 0x0001FFFFU, 0x0000FFFFU},
    // Timers: 32-bit counters on TIM2 and TIM5, 16-bit ones on TIM3 and TIM4.
    {"TIM3 CR1", tim(3) + CR1, 0, 0xFFFFFFFEU, 0x000003FEU},
    {"TIM3 CR2", tim(3) + CR2, 0, 0xFFFFFFFFU, 0x000000F8U},
    {"TIM3 SMCR", tim(3) + SMCR, 0, 0xFFFFFFFFU, 0x0000FFF7U},
    {"TIM3 DIER", tim(3) + DIER, 0, 0xFFFFFFFFU, 0x00005F5FU},
    {"TIM3 SR: writing ones sets nothing", tim(3) + SR, 0, 0xFFFFFFFFU, 0},
    {"TIM3 EGR write-only", tim(3) + EGR, 0, 0, 0},
    {"TIM4 CCMR1", tim(4) + CCMR1, 0, 0xFFFFFFFFU, 0x0000FFFFU},
    {"TIM4 CCMR2", tim(4) + CCMR2, 0, 0x00006868U, 0x00006868U},
    {"TIM4 CCER", tim(4) + CCER, 0, 0xFFFFFFFEU, 0x0000BBBAU},
    {"TIM3 PSC: 16 bits", tim(3) + PSC, 0, 0xFFFFFFFFU, 0x0000FFFFU},
    {"TIM2 ARR: 32 bits", tim(2) + ARR, 0xFFFFFFFFU, 0x12345678U, 0x12345678U},
    {"TIM3 ARR: 16 bits", tim(3) + ARR, 0x0000FFFFU, 0x12345678U, 0x00005678U},
    {"TIM5 ARR: 32 bits", tim(5) + ARR, 0xFFFFFFFFU, 7U, 7U},
    {"TIM4 CCR2: 16 bits", tim(4) + CCR2, 0, 0x12345678U, 0x00005678U},
    {"TIM5 CCR1: 32 bits", tim(5) + CCR1, 0, 0x12345678U, 0x12345678U},
    {"TIM3 CNT stopped", tim(3) + CNT, 0, 0x1234U, 0x1234U},
    {"TIM2 OR: ITR1 remap", tim(2) + TOR, 0, 0xFFFFFFFFU, 0x00000C00U},
    {"TIM5 OR: TI4 remap", tim(5) + TOR, 0, 0xFFFFFFFFU, 0x000000C0U},
    {"TIM3 OR reserved", tim(3) + TOR, 0, 0xFFFFFFFFU, 0},
    {"TIM4 DCR", tim(4) + DCR, 0, 0xFFFFFFFFU, 0x00001F1FU},
};

const RegCase *g_case = nullptr;
uint32_t g_seen_reset = 0, g_seen_after = 0;

void reg_case() {
  clocks_on();
  g_seen_reset = rd(g_case->addr);
  wr(g_case->addr, g_case->written);
  g_seen_after = rd(g_case->addr);
}

TEST_F(Regs, ResetValueWriteAndReadBack) {
  for (const RegCase &c : kRegCases) {
    SCOPED_TRACE(c.name);
    g_case = &c;
    run(&reg_case, sim::us(10));
    EXPECT_EQ(g_seen_reset, c.reset);
    EXPECT_EQ(g_seen_after, c.reads);
  }
}

// A half-word or byte write to a timer register changes its lanes alone; the
// rest keeps what the word before it left.
struct NarrowCase {
  const char *name;
  uint32_t reg;      // a word written there first
  uint32_t word;
  uint32_t at;       // then the narrow write
  uint32_t value;
  unsigned size;
  uint32_t reads;
};
const NarrowCase kNarrowCases[] = {
    {"TIM2 CCR1: a half-word at its lower half", tim(2) + CCR1, 0x12345678U, tim(2) + CCR1, 0xABCDU, 2, 0x1234ABCDU},
    {"TIM2 CCR1: a half-word at its upper half", tim(2) + CCR1, 0x12345678U, tim(2) + CCR1 + 2, 0xABCDU, 2,
     0xABCD5678U},
    {"TIM5 CCR2: a byte at its lowest lane", tim(5) + CCR2, 0x12345678U, tim(5) + CCR2, 0xABU, 1, 0x123456ABU},
    {"TIM3 CCR2: a byte at its second lane", tim(3) + CCR2, 0x1234U, tim(3) + CCR2 + 1, 0xABU, 1, 0xAB34U},
};
const NarrowCase *g_narrow = nullptr;
uint32_t g_narrow_read = 0;

TEST_F(Regs, NarrowTimerWritesMerge) {
  for (const NarrowCase &c : kNarrowCases) {
    SCOPED_TRACE(c.name);
    g_narrow = &c;
    run(
        [] {
          clocks_on();
          wr(g_narrow->reg, g_narrow->word);
          wr(g_narrow->at, g_narrow->value, g_narrow->size);
          g_narrow_read = rd(g_narrow->reg);
        },
        sim::us(10));
    EXPECT_EQ(g_narrow_read, c.reads);
  }
}

// Without its clock a block reads 0 and ignores writes; with it the write
// made while it was off has left no trace.
uint32_t g_off = 0, g_on = 0;
const uint32_t kGated[] = {port(A) + MODER, port(H) + MODER, tim(2) + ARR, tim(4) + PSC, tim(3) + CCR2};
uint32_t g_gated_addr = 0;
void gated_case() {
  g_off = rd(g_gated_addr);
  wr(g_gated_addr, 0x5U);
  clocks_on();
  g_on = rd(g_gated_addr);
}

TEST_F(Regs, UnclockedBlocksReadZeroAndDropWrites) {
  const uint32_t reset_of[] = {0xA8000000U, 0, 0xFFFFFFFFU, 0, 0};
  for (size_t i = 0; i < sizeof kGated / sizeof kGated[0]; ++i) {
    SCOPED_TRACE(i);
    g_gated_addr = kGated[i];
    run(&gated_case, sim::us(10));
    EXPECT_EQ(g_off, 0U);
    EXPECT_EQ(g_on, reset_of[i]);
  }
}

// --- GPIO: the data registers and the lock ------------------------------------

struct DataCase {
  const char *name;
  void (*program)();
  uint32_t odr, idr;  // port E's, at the end
};
uint32_t g_odr = 0, g_idr = 0;
void end_data() {
  g_odr = rd(port(E) + ODR);
  g_idr = rd(port(E) + IDR);
}

const DataCase kDataCases[] = {
    {"BSRR: set wins over reset for the same pin",
     [] {
       wr(port(E) + BSRR, 0x00010001U);
       end_data();
     },
     0x0001, 0},
    {"BSRR: reset half clears",
     [] {
       wr(port(E) + ODR, 0x00FFU);
       wr(port(E) + BSRR, 0x000F0000U);
       end_data();
     },
     0x00F0, 0},
    {"BSRR: a half-word at its upper half resets",
     [] {
       wr(port(E) + ODR, 0x0003U);
       wr(port(E) + BSRR + 2, 0x0001U, 2);
       end_data();
     },
     0x0002, 0},
    {"IDR: an output reads back its latch",
     [] {
       wr(port(E) + MODER, 0x5U);  // pins 0 and 1 outputs
       wr(port(E) + BSRR, 0x00000003U);
       end_data();
     },
     0x0003, 0x0003},
    {"IDR: an undriven input reads its pull-up, an analogue pin 0",
     [] {
       wr(port(E) + PUPDR, 0x5U);   // pull-ups on pins 0 and 1
       wr(port(E) + MODER, 0xCU);   // pin 1 analogue
       end_data();
     },
     0, 0x0001},
    {"IDR: an input latch level does not leak",
     [] {
       wr(port(E) + ODR, 0x0001U);
       end_data();
     },
     0x0001, 0},
    {"ODR: a byte write merges",
     [] {
       wr(port(E) + ODR, 0x1234U);
       wr(port(E) + ODR + 1, 0xABU, 1);
       end_data();
     },
     0xAB34, 0},
};

const DataCase *g_data = nullptr;
TEST_F(Regs, GpioDataRegisters) {
  for (const DataCase &c : kDataCases) {
    SCOPED_TRACE(c.name);
    g_data = &c;
    run(
        [] {
          clocks_on();
          g_data->program();
        },
        sim::us(10));
    EXPECT_EQ(g_odr, c.odr);
    EXPECT_EQ(g_idr, c.idr);
  }
}

TEST_F(Regs, FieldInputsReadAsTheWorldDrivesThem) {
  // USER_IN3 rests high, USER_IN2 low; in analogue mode both read 0.
  const sim::PinLabel *in3 = sim::find_label("USER_IN3");
  const sim::PinLabel *in2 = sim::find_label("USER_IN2");
  ASSERT_NE(in3, nullptr);
  ASSERT_NE(in2, nullptr);
  ASSERT_EQ(in3->port, in2->port);
  static uint32_t idr_input = 0, idr_analog = 0;
  static int p = 0;
  p = in3->port;
  run(
      [] {
        clocks_on();
        idr_input = rd(port(p) + IDR);
        wr(port(p) + MODER, 0xFFFFFFFFU);
        idr_analog = rd(port(p) + IDR);
      },
      sim::us(10));
  EXPECT_EQ((idr_input >> in3->pin) & 1U, 1U);
  EXPECT_EQ((idr_input >> in2->pin) & 1U, 0U);
  EXPECT_EQ(idr_analog, 0U);
  EXPECT_TRUE(sim::gpio().analog(in3->port, in3->pin));  // the converter's question
  EXPECT_FALSE(sim::gpio().analog(A, 0));
}

struct LockCase {
  const char *name;
  uint32_t keys[3];  // the three key writes
  bool locked;
};
// Each case starts from power-on: a lock of the case before must not hold.
const LockCase kLockCases[] = {
    {"the key sequence locks", {0x10001U, 0x00001U, 0x10001U}, true},
    {"LCKK must drop in the middle", {0x10001U, 0x10001U, 0x10001U}, false},
    {"the pins must not change", {0x10001U, 0x00003U, 0x10003U}, false},
    {"the sequence must start with LCKK", {0x00001U, 0x10001U, 0x00001U}, false},
};
const LockCase *g_lock = nullptr;
uint32_t g_lckr = 0, g_moder_after = 0, g_lckr_rewrite = 0;
void lock_case() {
  clocks_on();
  for (uint32_t k : g_lock->keys) wr(port(C) + LCKR, k);
  g_lckr = rd(port(C) + LCKR);  // ends the sequence
  wr(port(C) + MODER, 0xFU);    // pins 0 and 1 analogue
  g_moder_after = rd(port(C) + MODER);
  wr(port(C) + LCKR, 0);
  g_lckr_rewrite = rd(port(C) + LCKR);
}

TEST_F(Regs, ConfigurationLock) {
  for (const LockCase &c : kLockCases) {
    SCOPED_TRACE(c.name);
    g_lock = &c;
    run(&lock_case, sim::us(10));
    EXPECT_EQ((g_lckr >> 16) & 1U, c.locked ? 1U : 0U);
    // A locked pin 0 keeps its mode, pin 1 follows the write.
    EXPECT_EQ(g_moder_after, c.locked ? 0xCU : 0xFU);
    EXPECT_EQ(g_lckr_rewrite, c.locked ? 0x10001U : 0U);
  }
}

// --- Timers: flags, update event, preload, counting --------------------------

std::vector<Time> g_updates;
uint32_t g_sr_in_handler = 0;
void tim3_probe() {
  g_sr_in_handler = rd(tim(3) + SR);
  g_updates.push_back(now());
  wr(tim(3) + SR, ~1U);
}

struct FlagCase {
  const char *name;
  uint32_t cr1;    // before EGR
  uint32_t egr;
  uint32_t sr_clear;  // then written to SR
  uint32_t sr;        // SR at the end
};
const FlagCase kFlagCases[] = {
    {"UG sets UIF", 0, 0x1U, 0xFFFFFFFFU, 0x1U},
    {"UG with URS leaves no flag", 0x4U, 0x1U, 0xFFFFFFFFU, 0},
    {"CCxG and TG raise their flags", 0, 0x5EU, 0xFFFFFFFFU, 0x5EU},
    {"rc_w0: a zero clears that flag alone", 0, 0x1FU, ~0x4U, 0x1BU},
    {"rc_w0: a half-word write clears only in its half", 0, 0x1FU, 0, 0x1FU},
};
const FlagCase *g_flag = nullptr;
uint32_t g_sr = 0;
void flag_case() {
  clocks_on();
  wr(tim(4) + CR1, g_flag->cr1);
  wr(tim(4) + EGR, g_flag->egr);
  if (g_flag->sr_clear == 0) {
    wr(tim(4) + SR + 2, 0, 2);  // the flags live in the lower half
  } else {
    wr(tim(4) + SR, g_flag->sr_clear);
  }
  g_sr = rd(tim(4) + SR);
}

TEST_F(Regs, StatusFlags) {
  for (const FlagCase &c : kFlagCases) {
    SCOPED_TRACE(c.name);
    g_flag = &c;
    run(&flag_case, sim::us(10));
    EXPECT_EQ(g_sr, c.sr);
  }
}

// With no interrupt enabled no event marks the updates: a clear written after
// one has passed still clears what it raised.
uint32_t g_after_clear = 0;
TEST_F(Regs, ClearTakesTheFlagsOfUpdatesNothingWatched) {
  run(
      [] {
        clocks_on();
        wr(tim(4) + ARR, 99);
        wr(tim(4) + CR1, 1U);
        wait_until(now() + 150 * kCycle);  // mid-way through the second period
        wr(tim(4) + SR, 0);
        g_after_clear = rd(tim(4) + SR);
      },
      sim::us(100));
  EXPECT_EQ(g_after_clear, 0U);
}

// The compare flags a period raises follow the values in force: a compare
// above ARR is never reached, and after a reset every compare is 0 and so
// reached at the first count. Nothing here goes through an update event, so
// the flags reflect what each register write alone left behind. TIM4 with no
// interrupt: the flags are read after two and a half periods.
constexpr uint32_t kKeep = 0xFFFFFFFFU;
struct MatchCase {
  const char *name;
  uint32_t arr, ccr1, arr_after;  // written in that order (kKeep: not at all)
  uint32_t sr;
};
const MatchCase kMatchCases[] = {
    {"a compare written above ARR", 99, 150, kKeep, 0x1DU},
    {"ARR lowered below the compare", 99, 50, 40, 0x1DU},
    {"ARR raised above the compare", 40, 50, 99, 0x1FU},
    {"a compare written back within ARR", 99, 50, kKeep, 0x1FU},
    // After cases that left CC1 unreached: the reset's compares of 0 match.
    {"a compare above ARR, then a reset", 99, 150, kKeep, 0x1DU},
    {"the reset's values", kKeep, kKeep, kKeep, 0x1FU},
};
const MatchCase *g_match = nullptr;
void match_case() {
  clocks_on();
  const MatchCase &c = *g_match;
  if (c.arr != kKeep) wr(tim(4) + ARR, c.arr);
  if (c.ccr1 != kKeep) wr(tim(4) + CCR1, c.ccr1);
  if (c.arr_after != kKeep) wr(tim(4) + ARR, c.arr_after);
  const uint32_t period = (c.arr_after != kKeep ? c.arr_after : c.arr != kKeep ? c.arr : 0xFFFFU) + 1U;
  const Time t0 = now();
  wr(tim(4) + CR1, 1U);
  wait_until(t0 + static_cast<Time>(period) * kCycle * 5 / 2);
  g_sr = rd(tim(4) + SR);
}

TEST_F(Regs, CompareFlagsFollowTheValuesInForce) {
  for (const MatchCase &c : kMatchCases) {
    SCOPED_TRACE(c.name);
    g_match = &c;
    run(&match_case, sim::ms(15));
    EXPECT_EQ(g_sr, c.sr);
  }
}

// TIM3 at 1 MHz (PSC 15), 1000 counts a period: the update interrupt every
// millisecond from the start, the prescaler and a preloaded ARR taking
// effect only at an update.
struct UpdateCase {
  const char *name;
  bool arpe;
  uint32_t new_arr;  // written 0.5 ms after the start (0: none)
  uint32_t new_psc;  // written 0.5 ms after the start (0: none)
  Time first, second;  // the first two update interrupts after the start
};
constexpr Time kMs = sim::ms(1);
const UpdateCase kUpdateCases[] = {
    {"a period of ARR + 1 counts", false, 0, 0, kMs, 2 * kMs},
    {"ARR without preload applies at once", false, 1999, 0, 2 * kMs, 4 * kMs},
    {"ARR with preload waits for the update", true, 1999, 0, kMs, 3 * kMs},
    {"PSC always waits for the update", false, 0, 31, kMs, 3 * kMs},
};
const UpdateCase *g_update = nullptr;
Time g_start = 0;
uint32_t g_arr_read = 0, g_cnt_half = 0;
void update_case() {
  clocks_on();
  wr(tim(3) + CR1, g_update->arpe ? 0x80U : 0);
  wr(tim(3) + ARR, 999);
  wr(tim(3) + PSC, 15);
  wr(tim(3) + EGR, 1);
  wr(tim(3) + SR, ~1U);
  wr(tim(3) + DIER, 1);
  g_start = now();
  wr(tim(3) + CR1, rd(tim(3) + CR1) | 1U);
  wait_until(g_start + kMs / 2);
  g_cnt_half = rd(tim(3) + CNT);
  if (g_update->new_arr != 0) wr(tim(3) + ARR, g_update->new_arr);
  if (g_update->new_psc != 0) wr(tim(3) + PSC, g_update->new_psc);
  g_arr_read = rd(tim(3) + ARR);
}

TEST_F(Regs, UpdateEventTiming) {
  vectors_.set(TIM3_IRQn, &tim3_probe);
  for (const UpdateCase &c : kUpdateCases) {
    SCOPED_TRACE(c.name);
    g_update = &c;
    g_updates.clear();
    g_program = &update_case;
    sim::kernel().power_on();
    sim::kernel().enable_irq(TIM3_IRQn, true);
    sim::kernel().run_until(sim::kernel().now() + sim::ms(5));
    EXPECT_EQ(g_cnt_half, 500U);
    EXPECT_EQ(g_arr_read, c.new_arr != 0 ? c.new_arr : 999U);  // ARR reads what was written
    ASSERT_GE(g_updates.size(), 2U);
    EXPECT_EQ(g_updates[0] - g_start, c.first);
    EXPECT_EQ(g_updates[1] - g_start, c.second);
    EXPECT_EQ(g_sr_in_handler & 1U, 1U);
  }
}

// CNT counts the timer clock divided by PSC + 1, up or down.
constexpr uint32_t kNoWrite = 0xFFFFFFFFU;
struct CountCase {
  const char *name;
  uint32_t cr1, psc, arr, cnt;  // cnt written before the start
  uint32_t cnt_running;         // written 100 cycles after the start
  Time after;
  uint32_t reads;
};
const CountCase kCountCases[] = {
    {"up at the timer clock", 0, 0, 0xFFFF, 0, kNoWrite, 300 * kCycle, 300},
    {"up, prescaled by 4", 0, 3, 0xFFFF, 0, kNoWrite, 300 * kCycle, 75},
    {"up from a written count", 0, 0, 0xFFFF, 1000, kNoWrite, 300 * kCycle, 1300},
    {"on from a count written while counting", 0, 0, 0xFFFF, 0, 5000, 300 * kCycle, 5200},
    {"wraps at ARR", 0, 0, 99, 0, kNoWrite, 250 * kCycle, 50},
    {"down from ARR", 0x10, 0, 999, 999, kNoWrite, 300 * kCycle, 699},
};
const CountCase *g_count = nullptr;
uint32_t g_cnt = 0;
void count_case() {
  clocks_on();
  wr(tim(5) + CR1, g_count->cr1);
  wr(tim(5) + ARR, g_count->arr);
  wr(tim(5) + PSC, g_count->psc);
  wr(tim(5) + EGR, 1);
  wr(tim(5) + CNT, g_count->cnt);
  const Time t0 = now();
  wr(tim(5) + CR1, g_count->cr1 | 1U);
  if (g_count->cnt_running != kNoWrite) {
    wait_until(t0 + 100 * kCycle);
    wr(tim(5) + CNT, g_count->cnt_running);
  }
  wait_until(t0 + g_count->after);
  g_cnt = rd(tim(5) + CNT);
}

TEST_F(Regs, CounterCounts) {
  for (const CountCase &c : kCountCases) {
    SCOPED_TRACE(c.name);
    g_count = &c;
    run(&count_case, sim::ms(1));
    EXPECT_EQ(g_cnt, c.reads);
  }
}

// --- The multiplexer: lights and fans through their pins ----------------------

// TIM3 channel 1 in PWM mode 1 at half duty, started; blue1's pin set as the
// case says.
struct LightCase {
  const char *name;
  uint32_t mode;  // blue1's pin mode (MODER value)
  uint32_t af;
  bool port_clock;  // the pin's port clocked while it is set up
  uint32_t ccmr1, ccer;
  bool lit;
};
constexpr uint32_t kPwm1Preload = 0x68U;
const LightCase kLightCases[] = {
    {"alternate function 2: TIM3 channel 1", 2, 2, true, kPwm1Preload, 1, true},
    {"left as input", 0, 2, true, kPwm1Preload, 1, false},
    {"general-purpose output", 1, 2, true, kPwm1Preload, 1, false},
    {"analogue", 3, 2, true, kPwm1Preload, 1, false},
    {"wrong function (AF1)", 2, 1, true, kPwm1Preload, 1, false},
    {"port never clocked", 2, 2, false, kPwm1Preload, 1, false},
    {"channel set up as a capture input", 2, 2, true, 0x01U, 1, false},
    {"channel output not enabled, counter running", 2, 2, true, kPwm1Preload, 0x10U, false},
};
const LightCase *g_light = nullptr;
uint8_t g_colours_running = 0;
void light_case() {
  const sim::PinLabel *blue = sim::find_label("blue1");
  wr(kApb1enr, rd(kApb1enr) | kAllTimers);
  if (g_light->port_clock) wr(kAhb1enr, rd(kAhb1enr) | (1U << blue->port));
  const uint32_t p = port(blue->port);
  const uint32_t afr = p + (blue->pin < 8 ? AFRL : AFRH);
  const uint32_t shift = 4U * (blue->pin & 7U);
  wr(afr, (rd(afr) & ~(0xFU << shift)) | (g_light->af << shift));
  wr(p + MODER, (rd(p + MODER) & ~(3U << (2 * blue->pin))) | (g_light->mode << (2 * blue->pin)));
  wr(tim(3) + ARR, 999);
  wr(tim(3) + CCR1, 500);
  wr(tim(3) + CCMR1, g_light->ccmr1);
  wr(tim(3) + EGR, 1);
  wr(tim(3) + CCER, g_light->ccer);
  wr(tim(3) + CR1, 1);
  wait_until(now() + sim::us(100));
  g_colours_running = sim::lights().colours(1);
}

TEST_F(Regs, LightShowsOnlyThroughItsAlternateFunction) {
  for (const LightCase &c : kLightCases) {
    SCOPED_TRACE(c.name);
    g_light = &c;
    run(&light_case, sim::ms(1));
    EXPECT_EQ(g_colours_running, c.lit ? sim::Lights::Blue : 0);
  }
}

// The light follows its pin: taken off the timer later, it goes dark.
TEST_F(Regs, LightGoesDarkWhenItsPinLeavesTheTimer) {
  g_light = &kLightCases[0];
  static uint8_t before = 0, after = 0;
  run(
      [] {
        light_case();
        before = sim::lights().colours(1);
        const sim::PinLabel *blue = sim::find_label("blue1");
        const uint32_t p = port(blue->port);
        wr(p + MODER, rd(p + MODER) & ~(3U << (2 * blue->pin)));
        after = sim::lights().colours(1);
      },
      sim::ms(1));
  EXPECT_EQ(before, sim::Lights::Blue);
  EXPECT_EQ(after, 0);
}

// Fan 1 on TIM2 channel 2 (AF1): the compare value reaches it only through
// the pin, and a preloaded compare only at the update.
struct FanCase {
  const char *name;
  uint32_t af;
  bool preload;
  int at_write, after_update;  // fan 1's value just after CCR2 = 300, and after the update
};
const FanCase kFanCases[] = {
    {"preloaded compare waits for the update", 1, true, 100, 300},
    {"without preload it applies at once", 1, false, 300, 300},
    {"TIM5's function on the fan pin: stopped", 2, true, -1, -1},
};
const FanCase *g_fan = nullptr;
int g_fan_at_write = 0;
void fan_case() {
  const sim::PinLabel *fan = sim::find_label("fan1");
  clocks_on();
  const uint32_t p = port(fan->port);
  const uint32_t afr = p + (fan->pin < 8 ? AFRL : AFRH);
  const uint32_t shift = 4U * (fan->pin & 7U);
  wr(afr, (rd(afr) & ~(0xFU << shift)) | (g_fan->af << shift));
  wr(p + MODER, (rd(p + MODER) & ~(3U << (2 * fan->pin))) | (2U << (2 * fan->pin)));
  wr(tim(2) + ARR, 15999);  // 1 ms at 16 MHz
  wr(tim(2) + CCR2, 100);
  wr(tim(2) + CCMR1, g_fan->preload ? 0x6800U : 0x6000U);
  wr(tim(2) + EGR, 1);
  wr(tim(2) + CCER, 0x10U);
  wr(tim(2) + CR1, 1);
  wait_until(now() + sim::us(100));
  wr(tim(2) + CCR2, 300);
  g_fan_at_write = sim::lights().fan(1);
}

TEST_F(Regs, FanShowsItsChannelsCompareThroughItsPin) {
  for (const FanCase &c : kFanCases) {
    SCOPED_TRACE(c.name);
    g_fan = &c;
    run(&fan_case, sim::ms(2));
    EXPECT_EQ(g_fan_at_write, c.at_write);
    EXPECT_EQ(sim::lights().fan(1), c.after_update);
  }
}

// --- The multiplexer: the buses and the monitor's line ------------------------

struct RouteCase {
  const char *name;
  sim::Signal signal;
  int port, pin;  // the pin set up (in alternate-function mode)
  uint32_t af;
  bool clock_off_after;
  bool routed;
};
const RouteCase kRouteCases[] = {
    {"CAN2 RX on PB12 AF9", sim::Signal::Can2Rx, B, 12, 9, false, true},
    {"CAN2 TX on PB13 AF9", sim::Signal::Can2Tx, B, 13, 9, false, true},
    {"CAN2 RX with AF8", sim::Signal::Can2Rx, B, 12, 8, false, false},
    {"CAN2 RX moved to PB5 (AF9): not the transceiver's pin", sim::Signal::Can2Rx, B, 5, 9, false, false},
    {"CAN2 TX moved to PB6 (AF9)", sim::Signal::Can2Tx, B, 6, 9, false, false},
    {"CAN2 RX, port clock off afterwards", sim::Signal::Can2Rx, B, 12, 9, true, false},
    {"CAN1 RX on PA11 AF9", sim::Signal::Can1Rx, A, 11, 9, false, true},
    {"CAN1 TX on PA12 AF9", sim::Signal::Can1Tx, A, 12, 9, false, true},
    {"CAN1 RX moved to PB8", sim::Signal::Can1Rx, B, 8, 9, false, false},
    {"monitor on USART1 RX, PA10 AF7", sim::Signal::MonitorRx, A, 10, 7, false, true},
    {"monitor, PA9 (USART1 TX) set instead", sim::Signal::MonitorRx, A, 9, 7, false, false},
    {"monitor, PA10 with AF9", sim::Signal::MonitorRx, A, 10, 9, false, false},
};
const RouteCase *g_route = nullptr;
bool g_routed_before = true, g_routed = false;
void route_case() {
  clocks_on();
  g_routed_before = sim::signal_routed(g_route->signal);
  const uint32_t p = port(g_route->port);
  const int pin = g_route->pin;
  const uint32_t afr = p + (pin < 8 ? AFRL : AFRH);
  const uint32_t shift = 4U * static_cast<uint32_t>(pin & 7);
  wr(afr, (rd(afr) & ~(0xFU << shift)) | (g_route->af << shift));
  wr(p + MODER, (rd(p + MODER) & ~(3U << (2 * pin))) | (2U << (2 * pin)));
  if (g_route->clock_off_after) wr(kAhb1enr, rd(kAhb1enr) & ~(1U << g_route->port));
  g_routed = sim::signal_routed(g_route->signal);
}

TEST_F(Regs, BoardSignalsRouteOnlyThroughTheirPinsFunction) {
  for (const RouteCase &c : kRouteCases) {
    SCOPED_TRACE(c.name);
    g_route = &c;
    run(&route_case, sim::us(10));
    EXPECT_FALSE(g_routed_before);  // nothing is muxed at reset
    EXPECT_EQ(g_routed, c.routed);
  }
}

// The wiring is the firmware's pin map: CAN2's transceiver on PB12/PB13, the
// monitor's line on PA10.
TEST(Wiring, SignalsSitOnTheBoardsPins) {
  struct Want {
    sim::Signal s;
    uint8_t port, pin;
  };
  const Want wants[] = {{sim::Signal::Can1Rx, A, 11}, {sim::Signal::Can1Tx, A, 12}, {sim::Signal::Can2Rx, B, 12},
                        {sim::Signal::Can2Tx, B, 13}, {sim::Signal::MonitorRx, A, 10}};
  for (const Want &w : wants) {
    uint8_t port = 0, pin = 0;
    EXPECT_TRUE(sim::signal_pin(w.s, &port, &pin));
    EXPECT_EQ(port, w.port);
    EXPECT_EQ(pin, w.pin);
  }
}

}  // namespace
