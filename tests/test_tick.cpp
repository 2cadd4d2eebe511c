// The periodic tick on TIM5: its period from the clock tree, and the four
// duties counted in ticks. A probe behind the TIM5 vector records the tick's
// state after every callback; probes behind TIM2 and TIM3 check that their
// callbacks leave it alone.
#include <array>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "core/ops.h"
#include "main.h"
#include "models/tim.h"
#include "stm32f4xx_it.h"
#include "tim.h"
#include "vector_table.h"

using namespace brenlo_test;

namespace {

constexpr sim::Time kTickPeriod = 1001 * 3201;  // 48 MHz / 1001 / 3201

struct TickState {
  uint8_t timeouttick, error_flag, txcnt, tx_flag, start_can, tempchange;
  bool operator==(const TickState &o) const {
    return timeouttick == o.timeouttick && error_flag == o.error_flag && txcnt == o.txcnt && tx_flag == o.tx_flag &&
           start_can == o.start_can && tempchange == o.tempchange;
  }
};

TickState tick_state() {
  return {imd1_timeouttick, imd1_errorFlag, imdFrameTxcnt, imdFrameTxFlag, startCAN, tempchange};
}

struct Tick {
  sim::Time t;
  TickState after;
  bool tx_raised;    // the callback raised the insulation frame request
  bool temp_raised;  // ... the fan decision request
};

std::vector<Tick> g_ticks;
int g_foreign_calls = 0;     // TIM2 and TIM3 callbacks seen
int g_foreign_changes = 0;   // of which changed the tick's state
std::vector<std::pair<int, uint8_t>> g_refresh;  // (after tick, value)

void tim5_probe() {
  // Stands in for a main loop that serves every request at once, so each
  // raise shows; what the loop would have seen is put back after.
  const uint8_t tx = imdFrameTxFlag, temp = tempchange;
  imdFrameTxFlag = 0;
  tempchange = 0;
  TIM5_IRQHandler();
  Tick k{sim::kernel().now(), tick_state(), imdFrameTxFlag == 1U, tempchange == 1U};
  imdFrameTxFlag = static_cast<uint8_t>(tx | imdFrameTxFlag);
  tempchange = static_cast<uint8_t>(temp | tempchange);
  k.after.tx_flag = imdFrameTxFlag;
  k.after.tempchange = tempchange;
  g_ticks.push_back(k);
  for (const auto &r : g_refresh) {
    if (r.first == static_cast<int>(g_ticks.size())) imd1_timeouttick = r.second;  // as an accepted block does
  }
}

template <void (*Handler)()>
void foreign_probe() {
  const TickState before = tick_state();
  Handler();
  ++g_foreign_calls;
  if (!(tick_state() == before)) ++g_foreign_changes;
}

class Tick5 : public BoardTest {
 protected:
  void SetUp() override {
    g_ticks.clear();
    g_refresh.clear();
    g_foreign_calls = g_foreign_changes = 0;
    vectors_.take_over();
    vectors_.set(TIM5_IRQn, tim5_probe);
    vectors_.set(TIM2_IRQn, foreign_probe<TIM2_IRQHandler>);
    vectors_.set(TIM3_IRQn, foreign_probe<TIM3_IRQHandler>);
    BoardTest::SetUp();
    record_calls(true);
  }
  void TearDown() override {
    BoardTest::TearDown();
    vectors_.give_back();
  }
  sim::Time tim5_start() const {
    for (const Call &c : calls) {
      if (c.op == "HAL_TIM_Base_Start_IT") return c.t;  // TIM5 is started first
    }
    return sim::kNever;
  }
  // Ticks (1-based) on which `pick` holds.
  template <class F>
  std::vector<int> ticks_where(F pick, int upto) const {
    std::vector<int> out;
    for (int i = 0; i < upto && i < static_cast<int>(g_ticks.size()); ++i) {
      if (pick(g_ticks[static_cast<size_t>(i)])) out.push_back(i + 1);
    }
    return out;
  }
  const Tick &tick(int n) const { return g_ticks.at(static_cast<size_t>(n - 1)); }

  VectorTable vectors_;
};

TEST_F(Tick5, FirstCallbackOnePeriodAfterTheStartThenEveryPeriodWithoutDrift) {
  run_until_s(35);
  const sim::Time start = tim5_start();
  ASSERT_NE(start, sim::kNever);
  EXPECT_EQ(sim::timer(5)->period(), kTickPeriod);
  ASSERT_GE(g_ticks.size(), 500U);
  EXPECT_EQ(g_ticks[0].t, start + kTickPeriod);
  for (size_t i : {size_t{1}, size_t{89}, size_t{449}, size_t{499}}) {
    EXPECT_EQ(g_ticks[i].t, start + static_cast<sim::Time>(i + 1) * kTickPeriod) << i;
  }
  // 66.7542 ms
  EXPECT_NEAR(sim::to_seconds(kTickPeriod), 0.0667542, 1e-7);
}

TEST_F(Tick5, InsulationFrameEveryNinthTickFanDecisionEveryFifteenth) {
  run_until_s(35);
  const int n = 500;
  ASSERT_GE(g_ticks.size(), static_cast<size_t>(n));
  std::vector<int> want_tx, want_temp;
  for (int i = 9; i <= n; i += 9) want_tx.push_back(i);
  for (int i = 15; i <= n; i += 15) want_temp.push_back(i);
  EXPECT_EQ(ticks_where([](const Tick &t) { return t.tx_raised; }, n), want_tx);
  EXPECT_EQ(ticks_where([](const Tick &t) { return t.temp_raised; }, n), want_temp);
  // Each raise leaves the count at 0.
  EXPECT_EQ(ticks_where([](const Tick &t) { return t.after.txcnt == 0; }, n), want_tx);
  EXPECT_EQ(tick(8).after.txcnt, 8U);
}

TEST_F(Tick5, UnservedRequestStaysRaisedAndTheCountStillRestarts) {
  // Before the main loop runs (about tick 90) nobody clears the requests.
  run_until_s(3);
  ASSERT_GE(g_ticks.size(), 30U);
  EXPECT_EQ(tick(8).after.tx_flag, 0U);
  EXPECT_EQ(tick(14).after.tempchange, 0U);
  for (int i : {9, 10, 17, 18, 27}) EXPECT_EQ(tick(i).after.tx_flag, 1U) << i;
  for (int i : {15, 16, 29, 30}) EXPECT_EQ(tick(i).after.tempchange, 1U) << i;
  EXPECT_EQ(tick(18).after.txcnt, 0U);
  EXPECT_EQ(tick(27).after.txcnt, 0U);
}

TEST_F(Tick5, CommandGateOpensOnTick450AndStaysOpen) {
  run_until_s(62);
  ASSERT_GE(g_ticks.size(), 905U);
  EXPECT_EQ(tick(449).after.start_can, 0U);
  EXPECT_EQ(ticks_where([](const Tick &t) { return t.after.start_can == 1; }, 449), std::vector<int>{});
  for (int i = 450; i <= 905; ++i) ASSERT_EQ(tick(i).after.start_can, 1U) << i;
  // 30.039 s after the start.
  EXPECT_NEAR(sim::to_seconds(tick(450).t - tim5_start()), 30.039, 0.001);
}

TEST_F(Tick5, SilenceFlagRisesOnTick76WithoutABlock) {
  run_until_s(12);
  ASSERT_GE(g_ticks.size(), 150U);
  for (int i = 1; i <= 75; ++i) ASSERT_EQ(tick(i).after.error_flag, 0U) << i;
  EXPECT_EQ(tick(75).after.timeouttick, 0U);
  for (int i = 76; i <= 150; ++i) {
    ASSERT_EQ(tick(i).after.error_flag, 1U) << i;
    ASSERT_EQ(tick(i).after.timeouttick, 0U) << i;
  }
  // The 1 ms tick reports it on the next millisecond: status bit 2.
  EXPECT_NE(SWstatus & 0x04U, 0U);
}

TEST_F(Tick5, RefreshBetweenTicks100And101ClearsOn101AndTheFlagRisesAgainOn301) {
  g_refresh.push_back({100, 200});
  run_until_s(22);
  ASSERT_GE(g_ticks.size(), 310U);
  EXPECT_EQ(tick(100).after.error_flag, 1U);
  EXPECT_EQ(tick(101).after.error_flag, 0U);
  EXPECT_EQ(tick(101).after.timeouttick, 199U);
  for (int i = 101; i <= 300; ++i) ASSERT_EQ(tick(i).after.error_flag, 0U) << i;
  EXPECT_EQ(tick(300).after.timeouttick, 0U);
  for (int i = 301; i <= 310; ++i) ASSERT_EQ(tick(i).after.error_flag, 1U) << i;
}

TEST_F(Tick5, FanAndLightCallbacksLeaveTheTickStateAlone) {
  // Tens of thousands of TIM2 updates and hundreds of TIM3 ones, interleaved
  // with the ticks and the main loop's clearing.
  run_until_s(8);
  EXPECT_GT(g_foreign_calls, 100000);
  EXPECT_EQ(g_foreign_changes, 0);
}

// Every timer set-up call is checked: a refusal stops the board in the
// stop handler before anything runs.
struct SetUpFailure {
  const char *op;
  int nth;  // which call of that operation fails
  const char *what;
};

class TimerSetUpFailure : public BoardTest, public ::testing::WithParamInterface<SetUpFailure> {
 protected:
  void on_call(sim::Time t, std::string_view op) override {
    BoardTest::on_call(t, op);
    // Armed during the call itself, before the operation takes its fault.
    if (op == GetParam().op && ++seen_ == GetParam().nth) sim::fail_next(GetParam().op, 1);
  }
  int seen_ = 0;
};

TEST_P(TimerSetUpFailure, EndsInTheStopHandler) {
  record_calls(true);
  run_until_s(8);
  ASSERT_FALSE(error_handler_entries.empty()) << GetParam().what;
  // Nothing after the stop: the main loop never refreshes the watchdog.
  for (const Call &c : calls) EXPECT_NE(c.op, "HAL_IWDG_Refresh") << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Timers, TimerSetUpFailure,
    ::testing::Values(SetUpFailure{"HAL_TIM_Base_Init", 1, "TIM2"}, SetUpFailure{"HAL_TIM_Base_Init", 2, "TIM3"},
                      SetUpFailure{"HAL_TIM_Base_Init", 3, "TIM4"}, SetUpFailure{"HAL_TIM_Base_Init", 4, "TIM5"},
                      SetUpFailure{"HAL_TIM_ConfigClockSource", 4, "TIM5"},
                      SetUpFailure{"HAL_TIM_PWM_Init", 2, "TIM3"},
                      SetUpFailure{"HAL_TIMEx_MasterConfigSynchronization", 4, "TIM5"},
                      SetUpFailure{"HAL_TIM_PWM_ConfigChannel", 2, "TIM2 channel 3"},
                      SetUpFailure{"HAL_TIM_PWM_ConfigChannel", 8, "TIM4 channel 4"}),
    [](const auto &info) {
      std::string s = std::string(info.param.op) + "_" + std::to_string(info.param.nth);
      for (char &c : s) {
        if (c == ' ') c = '_';
      }
      return s;
    });

}  // namespace
