// The interrupt controller model: nesting by priority as the firmware relies
// on it. Runs the handlers of a test vector table, without the firmware.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_hal.h"
#include "core/kernel.h"
#include "vector_table.h"

namespace {

using brenlo_test::VectorTable;

// Every handler appends here, so the order of the entries is the evidence: a handler that ran
// nested shows up between the ">" and "<" entries of the one it preempted.
std::vector<std::string> g_log;

void log(const std::string &s) { g_log.push_back(s); }

void pend(IRQn_Type irq) { sim::kernel().set_pending(irq); }

// A board-layer call inside a handler.
void board_call() { sim::kernel().preempt(); }

// TIM5 is pended before "tick-mid" but the board-layer call comes after it, so the log tells
// pending apart from being taken: "tim5>" may only follow "tick-mid".
void tick_handler() {
  log("tick>");
  pend(TIM5_IRQn);
  log("tick-mid");
  board_call();
  log("<tick");
}
// CAN2 is pended before the DMA stream, the reverse of their interrupt numbers, so a log with
// "dma" first cannot come from the order of pending.
void tim5_handler() {
  log("tim5>");
  pend(CAN2_RX0_IRQn);
  pend(DMA2_Stream2_IRQn);
  board_call();
  log("<tim5");
}
void can2_handler() { log("can2"); }
void dma_handler() { log("dma"); }

class Interrupts : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::kernel().power_on();
    vectors_.take_over(true);
    vectors_.set(SysTick_IRQn, tick_handler);
    vectors_.set(TIM5_IRQn, tim5_handler);
    vectors_.set(CAN2_RX0_IRQn, can2_handler);
    vectors_.set(DMA2_Stream2_IRQn, dma_handler);
    sim::Kernel &k = sim::kernel();
    k.set_priority_grouping(NVIC_PRIORITYGROUP_4);
    // With all four priority bits used for preemption, 15 is the lowest level, so each line given
    // 0 below can preempt the tick. SysTick is a core exception without an enable bit in the NVIC,
    // hence no enable_irq for it.
    k.set_priority(SysTick_IRQn, 15, 0);
    // The three device lines share level 0: they preempt the tick but not one another.
    for (IRQn_Type irq : {TIM5_IRQn, CAN2_RX0_IRQn, DMA2_Stream2_IRQn}) {
      k.set_priority(irq, 0, 0);
      k.enable_irq(irq, true);
    }
    g_log.clear();
  }
  // The kernel is shared by all tests, so it is powered on again to keep pending lines, masks and
  // priorities from reaching the next one.
  void TearDown() override {
    vectors_.give_back();
    sim::kernel().power_on();
  }
  VectorTable vectors_;
};

TEST_F(Interrupts, PriorityZeroPreemptsTheTickOnlyAtABoardLayerCall) {
  pend(SysTick_IRQn);
  board_call();
  // TIM5 waits for the tick's next board-layer call, then runs to its end
  // before the tick goes on. The two lines pended inside TIM5 wait for it, and
  // are then taken by interrupt number: the DMA stream (58) before CAN2 (64).
  const std::vector<std::string> want = {"tick>", "tick-mid", "tim5>", "<tim5", "dma", "can2", "<tick"};
  EXPECT_EQ(g_log, want);
}

// The board-layer call inside TIM5 is the chance to nest. Both pended lines have its level 0, so
// they must appear after "<tim5".
TEST_F(Interrupts, SamePriorityNeverNests) {
  pend(TIM5_IRQn);
  board_call();
  const std::vector<std::string> want = {"tim5>", "<tim5", "dma", "can2"};
  EXPECT_EQ(g_log, want);
}

// TIM5 runs twice in the expected log: once for the request held back by the mask, and once
// because the tick handler pends it again.
TEST_F(Interrupts, MaskedCoreTakesNothingUntilUnmasked) {
  sim::kernel().set_primask(true);
  pend(TIM5_IRQn);
  pend(SysTick_IRQn);
  board_call();
  EXPECT_TRUE(g_log.empty());
  EXPECT_TRUE(sim::kernel().pending(TIM5_IRQn));
  sim::kernel().set_primask(false);
  board_call();
  // Priority 0 first; the tick's own board-layer call lets its TIM5 in.
  const std::vector<std::string> want = {"tim5>", "<tim5",    "dma",   "can2",  "tick>", "tick-mid",
                                         "tim5>", "<tim5", "dma", "can2", "<tick"};
  EXPECT_EQ(g_log, want);
}

// The line is pended once only, so the single "can2" after enabling must come from the request
// kept while it was disabled.
TEST_F(Interrupts, DisabledLineStaysPendingUntilEnabled) {
  sim::kernel().enable_irq(CAN2_RX0_IRQn, false);
  pend(CAN2_RX0_IRQn);
  board_call();
  EXPECT_TRUE(g_log.empty());
  sim::kernel().enable_irq(CAN2_RX0_IRQn, true);
  board_call();
  EXPECT_EQ(g_log, std::vector<std::string>{"can2"});
}

// Which pending vector is taken, and whether it preempts a running handler:
// the group priority first, then the sub-priority, then the lower number;
// PRIMASK holds back all but the faults, and so does a handler of group 0.
struct Prio {
  IRQn_Type irq;
  uint32_t preempt, sub;
};
// One row of the table: the priorities, what is pended and when, and the complete log expected. In
// the PRIMASK row that log also holds "unmask", which the test writes itself.
struct ChoiceCase {
  const char *name;
  uint32_t grouping;
  std::vector<Prio> prios;  // every device line listed is enabled ...
  std::vector<IRQn_Type> disabled;  // ... but these
  bool primask;  // set while the lines are pended, then cleared
  std::vector<IRQn_Type> pend;  // before the first board-layer call
  IRQn_Type outer;  // its handler pends `inside` and makes a board-layer call
  std::vector<IRQn_Type> inside;
  std::vector<std::string> want;
};

// Vector handlers take no arguments, so they find the running case here. It must point to a case
// whenever a choice_handler can run.
const ChoiceCase *g_case = nullptr;

std::string name_of(IRQn_Type irq) {
  switch (irq) {
    case NonMaskableInt_IRQn: return "nmi";
    case HardFault_IRQn: return "hardfault";
    case PendSV_IRQn: return "pendsv";
    case TIM3_IRQn: return "tim3";
    case TIM5_IRQn: return "tim5";
    case CAN2_RX0_IRQn: return "can2";
    case DMA2_Stream2_IRQn: return "dma";
    default: return "?";
  }
}

// The interrupt number is a template argument because a handler is a plain function: each instance
// knows which vector it serves.
template <IRQn_Type N>
void choice_handler() {
  const std::string n = name_of(N);
  if (g_case->outer != N) {
    log(n);
    return;
  }
  log(n + ">");
  // All inner lines are pended before the one board-layer call, so priority decides which are
  // taken there and which wait for the handler's end.
  for (IRQn_Type irq : g_case->inside) pend(irq);
  board_call();
  log("<" + n);
}

// Lies below NMI's -14, the lowest exception number, so no handler matches it and each just logs
// its name.
constexpr IRQn_Type kNone = static_cast<IRQn_Type>(-100);

// Rows are arranged so that a wrong rule gives another order. For sub-priority, TIM3 at (1, 3)
// packs to 1 * 4 + 3 = 7 and CAN2 at (1, 0) to 4: CAN2 goes first although TIM3 has the lower
// number and was pended first. PendSV is given no priority in any row and so counts as group 0.
const ChoiceCase kChoiceCases[] = {
    {"lower group first", NVIC_PRIORITYGROUP_4, {{TIM3_IRQn, 2, 0}, {DMA2_Stream2_IRQn, 1, 0}}, {}, false,
     {TIM3_IRQn, DMA2_Stream2_IRQn}, kNone, {}, {"dma", "tim3"}},
    {"same group: the lower number first", NVIC_PRIORITYGROUP_4, {{TIM3_IRQn, 1, 0}, {CAN2_RX0_IRQn, 1, 0}}, {},
     false, {CAN2_RX0_IRQn, TIM3_IRQn}, kNone, {}, {"tim3", "can2"}},
    {"sub-priority orders a group", NVIC_PRIORITYGROUP_2, {{TIM3_IRQn, 1, 3}, {CAN2_RX0_IRQn, 1, 0}}, {}, false,
     {TIM3_IRQn, CAN2_RX0_IRQn}, kNone, {}, {"can2", "tim3"}},
    {"a higher group preempts a handler", NVIC_PRIORITYGROUP_4, {{TIM5_IRQn, 5, 0}, {DMA2_Stream2_IRQn, 3, 0}}, {},
     false, {TIM5_IRQn}, TIM5_IRQn, {DMA2_Stream2_IRQn}, {"tim5>", "dma", "<tim5"}},
    {"the same group waits for the handler", NVIC_PRIORITYGROUP_4, {{TIM5_IRQn, 5, 0}, {TIM3_IRQn, 5, 0}}, {},
     false, {TIM5_IRQn}, TIM5_IRQn, {TIM3_IRQn}, {"tim5>", "<tim5", "tim3"}},
    {"a lower group waits for the handler", NVIC_PRIORITYGROUP_4, {{TIM5_IRQn, 5, 0}, {TIM3_IRQn, 7, 0}}, {},
     false, {TIM5_IRQn}, TIM5_IRQn, {TIM3_IRQn}, {"tim5>", "<tim5", "tim3"}},
    {"a better sub-priority does not preempt", NVIC_PRIORITYGROUP_2, {{TIM5_IRQn, 1, 3}, {CAN2_RX0_IRQn, 1, 0}}, {},
     false, {TIM5_IRQn}, TIM5_IRQn, {CAN2_RX0_IRQn}, {"tim5>", "<tim5", "can2"}},
    {"a priority-0 handler: only a fault preempts it", NVIC_PRIORITYGROUP_4,
     {{TIM5_IRQn, 0, 0}, {TIM3_IRQn, 0, 0}}, {}, false, {TIM5_IRQn}, TIM5_IRQn, {TIM3_IRQn, HardFault_IRQn},
     {"tim5>", "hardfault", "<tim5", "tim3"}},
    {"PendSV waits for a priority-0 handler", NVIC_PRIORITYGROUP_4, {{TIM5_IRQn, 0, 0}}, {}, false, {TIM5_IRQn},
     TIM5_IRQn, {PendSV_IRQn}, {"tim5>", "<tim5", "pendsv"}},
    {"PendSV preempts a handler of group 1", NVIC_PRIORITYGROUP_4, {{TIM5_IRQn, 1, 0}}, {}, false, {TIM5_IRQn},
     TIM5_IRQn, {PendSV_IRQn}, {"tim5>", "pendsv", "<tim5"}},
    {"a disabled line stays pending", NVIC_PRIORITYGROUP_4, {{TIM3_IRQn, 2, 0}, {DMA2_Stream2_IRQn, 1, 0}},
     {DMA2_Stream2_IRQn}, false, {TIM3_IRQn, DMA2_Stream2_IRQn}, kNone, {}, {"tim3"}},
    {"PRIMASK holds back all but the faults", NVIC_PRIORITYGROUP_4, {{TIM3_IRQn, 0, 0}}, {}, true,
     {TIM3_IRQn, HardFault_IRQn}, kNone, {}, {"hardfault", "unmask", "tim3"}},
    {"NMI before HardFault", NVIC_PRIORITYGROUP_4, {}, {}, false, {HardFault_IRQn, NonMaskableInt_IRQn}, kNone, {},
     {"nmi", "hardfault"}},
};

TEST_F(Interrupts, ChoiceAndPreemptionByPriority) {
  vectors_.set(NonMaskableInt_IRQn, choice_handler<NonMaskableInt_IRQn>);
  vectors_.set(HardFault_IRQn, choice_handler<HardFault_IRQn>);
  vectors_.set(PendSV_IRQn, choice_handler<PendSV_IRQn>);
  vectors_.set(TIM3_IRQn, choice_handler<TIM3_IRQn>);
  vectors_.set(TIM5_IRQn, choice_handler<TIM5_IRQn>);
  vectors_.set(CAN2_RX0_IRQn, choice_handler<CAN2_RX0_IRQn>);
  vectors_.set(DMA2_Stream2_IRQn, choice_handler<DMA2_Stream2_IRQn>);
  sim::Kernel &k = sim::kernel();
  for (const ChoiceCase &c : kChoiceCases) {
    // The handlers set above stay in place, but pending lines must go: the disabled-line case ends
    // with the DMA stream still pending, and the next one expects nothing left.
    k.power_on();
    g_case = &c;
    g_log.clear();
    k.set_priority_grouping(c.grouping);
    for (const Prio &p : c.prios) {
      k.set_priority(p.irq, p.preempt, p.sub);
      k.enable_irq(p.irq, true);
    }
    // Has to follow the loop above, which enables each line that has a priority.
    for (IRQn_Type irq : c.disabled) k.enable_irq(irq, false);
    if (c.primask) k.set_primask(true);
    for (IRQn_Type irq : c.pend) pend(irq);
    board_call();
    if (c.primask) {
      // Marks the boundary in the log: entries before it were taken despite PRIMASK, those after
      // it had waited.
      log("unmask");
      k.set_primask(false);
      board_call();
    }
    EXPECT_EQ(g_log, c.want) << c.name;
    // A disabled line must not only stay out of the log but keep its request; without disabled
    // lines, nothing may remain pending.
    for (IRQn_Type irq : c.disabled) EXPECT_TRUE(k.pending(irq)) << c.name;
    if (c.disabled.empty()) {
      EXPECT_FALSE(k.any_pending()) << c.name;
    }
  }
  g_case = nullptr;
}

TEST_F(Interrupts, GroupingSplitsPreemptionFromSubPriority) {
  sim::Kernel &k = sim::kernel();
  k.set_priority_grouping(NVIC_PRIORITYGROUP_2);  // 2 preemption bits, 2 sub bits
  k.set_priority(TIM5_IRQn, 1, 0);
  k.set_priority(DMA2_Stream2_IRQn, 1, 3);
  // The packed values are 4 and 7; dropping the two sub-priority bits leaves 1 for both, so
  // neither line can preempt the other.
  EXPECT_EQ(k.preempt_priority(TIM5_IRQn), 1U);
  EXPECT_EQ(k.preempt_priority(DMA2_Stream2_IRQn), 1U);
}

}  // namespace
