// The main loop: its order, its pauses, and how requests are served.
#include "board_fixture.h"
#include "ctrllink.h"
#include "main.h"
#include "tim.h"

using namespace brenlo_test;

namespace {
std::vector<sim::Time> times_of(const std::vector<Call> &calls, const std::string &op, sim::Time from) {
  std::vector<sim::Time> out;
  for (const Call &c : calls) {
    if (c.op == op && c.t >= from && c.priority == sim::kThreadPriority) out.push_back(c.t);
  }
  return out;
}
}  // namespace

TEST_F(BoardTest, BothFramesThenLightsAndFan) {
  run_until_s(8.0);
  record_calls(true);
  const sim::Time t0 = now();
  tx_can2flag = 1;
  imdFrameTxFlag = 1;
  change = 1;
  redsts = 1;  // makes the light step visible as timer calls
  tempchange = 1;
  Dutycycle = 77;
  run_for_ms(40);
  const auto sends = times_of(calls, "HAL_CAN_AddTxMessage", t0);
  ASSERT_EQ(sends.size(), 2U);
  const auto lights = times_of(calls, "HAL_TIM_PWM_Stop_IT", t0);
  ASSERT_FALSE(lights.empty());
  EXPECT_GE(sends[1] - sends[0], sim::ms(10));
  EXPECT_LE(sends[1] - sends[0], sim::ms(11));
  EXPECT_GE(lights[0] - sends[1], sim::ms(10));
  EXPECT_LE(lights[0] - sends[1], sim::ms(11));
  // The fan step ran after the lights: the decision replaced the value.
  EXPECT_NE(Dutycycle, 77);
  EXPECT_EQ(tx_can2flag, 0);
  EXPECT_EQ(imdFrameTxFlag, 0);
}

TEST_F(BoardTest, RequestRaisedDuringThePauseIsAbsorbed) {
  run_until_s(8.0);
  record_calls(true);
  const sim::Time t0 = now();
  tx_can2flag = 1;
  run_for_ms(5);
  tx_can2flag = 1;  // while the status frame's pause runs
  run_for_ms(30);
  EXPECT_EQ(times_of(calls, "HAL_CAN_AddTxMessage", t0).size(), 1U);
  EXPECT_EQ(tx_can2flag, 0);
}

TEST_F(BoardTest, ChangeRaisedWhileLightsApplyIsServedNextPass) {
  run_until_s(8.0);
  record_calls(true);
  const sim::Time t0 = now();
  change = 1;
  run_for_ms(5);
  // The loop clears change before reading the flags: a new request is kept.
  change = 1;
  run_for_ms(5);
  EXPECT_EQ(change, 0);
  EXPECT_GE(times_of(calls, "HAL_TIM_PWM_Start_IT", t0).size(), 2U);
}

TEST_F(BoardTest, IdlePassesRefreshTheWatchdogEveryMillisecondOrSooner) {
  run_until_s(8.0);
  record_calls(true);
  const sim::Time t0 = now();
  run_for_ms(100);
  const auto refreshes = times_of(calls, "HAL_IWDG_Refresh", t0);
  ASSERT_GE(refreshes.size(), 100U);
  for (size_t i = 1; i < refreshes.size(); ++i) EXPECT_LE(refreshes[i] - refreshes[i - 1], sim::ms(1));
}
