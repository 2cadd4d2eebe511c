// CAN controllers brought up through the board layer by a test: the link's
// bit timing, an accept-all bank, and a firmware stack that runs the test's
// jobs one per millisecond after the clock tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "board_hal.h"
#include "core/kernel.h"

void SystemClock_Config(void);  // the firmware's (C++ linkage)

namespace brenlo_test {

inline CAN_InitTypeDef link_init(uint32_t prescaler = 16, uint32_t bs1 = CAN_BS1_10TQ, uint32_t bs2 = CAN_BS2_1TQ) {
  CAN_InitTypeDef i{};
  i.Prescaler = prescaler;
  i.Mode = CAN_MODE_NORMAL;
  i.SyncJumpWidth = CAN_SJW_1TQ;
  i.TimeSeg1 = bs1;
  i.TimeSeg2 = bs2;
  i.TimeTriggeredMode = DISABLE;
  i.AutoBusOff = DISABLE;
  i.AutoWakeUp = DISABLE;
  i.AutoRetransmission = DISABLE;
  i.ReceiveFifoLocked = DISABLE;
  i.TransmitFifoPriority = DISABLE;
  return i;
}

inline CAN_FilterTypeDef accept_all(uint32_t bank, uint32_t split = 14) {
  CAN_FilterTypeDef f{};
  f.FilterBank = bank;
  f.FilterMode = CAN_FILTERMODE_IDMASK;
  f.FilterScale = CAN_FILTERSCALE_32BIT;
  f.FilterFIFOAssignment = CAN_FILTER_FIFO0;
  f.FilterActivation = CAN_FILTER_ENABLE;
  f.SlaveStartFilterBank = split;
  return f;
}

// The job the firmware's stack runs next; empty once taken.
inline std::function<void()> g_todo;

inline void board_entry() {
  (void)HAL_Init();
  SystemClock_Config();
  for (;;) {
    if (g_todo) {
      std::function<void()> job = std::move(g_todo);
      g_todo = nullptr;
      job();
    }
    HAL_Delay(1);
  }
}

// Runs `job` on the firmware's stack and lets it finish.
inline void on_board(std::function<void()> job, sim::Time allow = sim::ms(30)) {
  g_todo = std::move(job);
  sim::kernel().run_until(sim::kernel().now() + allow);
  ASSERT_FALSE(g_todo) << "the job never ran";
}

}  // namespace brenlo_test
