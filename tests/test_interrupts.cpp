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

std::vector<std::string> g_log;

void log(const std::string &s) { g_log.push_back(s); }

void pend(IRQn_Type irq) { sim::kernel().set_pending(irq); }

// A board-layer call inside a handler.
void board_call() { sim::kernel().preempt(); }

void tick_handler() {
  log("tick>");
  pend(TIM5_IRQn);
  log("tick-mid");
  board_call();
  log("<tick");
}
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
    k.set_priority(SysTick_IRQn, 15, 0);
    for (IRQn_Type irq : {TIM5_IRQn, CAN2_RX0_IRQn, DMA2_Stream2_IRQn}) {
      k.set_priority(irq, 0, 0);
      k.enable_irq(irq, true);
    }
    g_log.clear();
  }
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

TEST_F(Interrupts, SamePriorityNeverNests) {
  pend(TIM5_IRQn);
  board_call();
  const std::vector<std::string> want = {"tim5>", "<tim5", "dma", "can2"};
  EXPECT_EQ(g_log, want);
}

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

TEST_F(Interrupts, DisabledLineStaysPendingUntilEnabled) {
  sim::kernel().enable_irq(CAN2_RX0_IRQn, false);
  pend(CAN2_RX0_IRQn);
  board_call();
  EXPECT_TRUE(g_log.empty());
  sim::kernel().enable_irq(CAN2_RX0_IRQn, true);
  board_call();
  EXPECT_EQ(g_log, std::vector<std::string>{"can2"});
}

TEST_F(Interrupts, GroupingSplitsPreemptionFromSubPriority) {
  sim::Kernel &k = sim::kernel();
  k.set_priority_grouping(NVIC_PRIORITYGROUP_2);  // 2 preemption bits, 2 sub bits
  k.set_priority(TIM5_IRQn, 1, 0);
  k.set_priority(DMA2_Stream2_IRQn, 1, 3);
  EXPECT_EQ(k.preempt_priority(TIM5_IRQn), 1U);
  EXPECT_EQ(k.preempt_priority(DMA2_Stream2_IRQn), 1U);
}

}  // namespace
