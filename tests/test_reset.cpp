// Stops, restarts and the watchdog.
#include "board_fixture.h"
#include "ctrllink.h"
#include "main.h"
#include "models/iwdg.h"
#include "stm32f4xx_it.h"
#include "tim.h"

using namespace brenlo_test;

namespace {
void expect_reset_values() {
  EXPECT_EQ(temp_min, 35);
  EXPECT_EQ(temp_max, 55);
  EXPECT_EQ(Dutycycle, 30);
  EXPECT_EQ(imd1_timeouttick, 75);
  EXPECT_EQ(startCAN, 0);
  EXPECT_EQ(chrgsts.charging_G1, 0);
  EXPECT_EQ(Emergency_stop, 0);
  EXPECT_EQ(brinc, 1);
}

void scribble() {
  temp_min = 3;
  temp_max = 4;
  Dutycycle = 5;
  imd1_timeouttick = 6;
  startCAN = 1;
  chrgsts.charging_G1 = 1;
  Emergency_stop = 1;
  brinc = 0;
}
}  // namespace

// A failed set-up call before the watchdog runs stops the board for good.
class StopBeforeWatchdog : public BoardTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(StopBeforeWatchdog, StaysStopped) {
  sim::fail_next(GetParam(), 1);
  run_until_s(120);
  ASSERT_EQ(error_handler_entries.size(), 1U) << GetParam();
  EXPECT_EQ(resets.size(), 1U);  // power-on only
  EXPECT_FALSE(sim::iwdg().running());
  for (const char *out : {"USER_OUT1", "USER_OUT4", "USER_OUT7"}) EXPECT_NE(pin(out), '0');
}

INSTANTIATE_TEST_SUITE_P(SetUp, StopBeforeWatchdog,
                         ::testing::Values("HAL_RCC_OscConfig", "HAL_RCC_ClockConfig", "HAL_UART_Init",
                                           "HAL_DMA_Init", "HAL_RTC_Init", "HAL_RTC_SetTime", "HAL_RTC_SetDate",
                                           "HAL_RCCEx_PeriphCLKConfig", "HAL_TIM_Base_Init",
                                           "HAL_TIM_ConfigClockSource", "HAL_TIM_PWM_Init",
                                           "HAL_TIMEx_MasterConfigSynchronization", "HAL_TIM_PWM_ConfigChannel",
                                           "HAL_ADC_Init", "HAL_ADC_ConfigChannel", "HAL_CAN_Init"));

// The watchdog's set-up starts it before waiting for the new prescaler and
// reload to land: when they never land, the board stops, and the watchdog,
// counting down from its reset values, restarts it.
TEST_F(BoardTest, WatchdogSetUpThatTimesOutIsRestartedByTheWatchdogItStarted) {
  record_calls(true);
  sim::fail_next("HAL_IWDG_Init", 1);
  while (error_handler_entries.empty() && now() < seconds(10)) run_for_ms(1);
  ASSERT_EQ(error_handler_entries.size(), 1U);
  sim::Time started = -1;
  for (const Call &c : calls) {
    if (c.op == "HAL_IWDG_Init") started = c.t;
  }
  ASSERT_GE(started, 0);
  // Reload 0xFFF at a prescaler of 4.
  const sim::Time period = sim::cycles_to_units(4096U * 4U, sim::world().lsi_hz);
  run_until(started + period - 1);
  EXPECT_EQ(resets.size(), 1U);
  EXPECT_TRUE(sim::iwdg().running());
  for (const char *out : {"USER_OUT1", "USER_OUT4", "USER_OUT7"}) EXPECT_NE(pin(out), '0') << out;
  run_until_s(120);
  ASSERT_EQ(resets.size(), 2U);
  EXPECT_EQ(resets[1].second, sim::ResetCause::Watchdog);
  EXPECT_EQ(resets[1].first - started, period);
  // The second start-up is clean and closes AC mains as usual.
  EXPECT_EQ(error_handler_entries.size(), 1U);
  EXPECT_EQ(pin("USER_OUT4"), '0');
}

// After the watchdog starts, a stop turns into a restart 32.768 s after the
// last refresh.
class StopAfterWatchdog : public BoardTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(StopAfterWatchdog, RestartsWhenTheWatchdogRunsOut) {
  record_calls(true);
  sim::fail_next(GetParam(), 1);
  run_until_s(60);
  ASSERT_EQ(error_handler_entries.size(), 1U) << GetParam();
  ASSERT_EQ(resets.size(), 2U);
  EXPECT_EQ(resets[1].second, sim::ResetCause::Watchdog);
  // The set-up's reload key goes in once the new prescaler and reload have
  // landed in the watchdog's clock domain.
  const sim::Time landing = sim::cycles_to_units(sim::Iwdg::kUpdateCycles, sim::world().lsi_hz);
  sim::Time last_refresh = 0;
  for (const Call &c : calls) {
    if (c.t >= resets[1].first) continue;
    if (c.op == "HAL_IWDG_Init") last_refresh = c.t + landing;
    if (c.op == "HAL_IWDG_Refresh") last_refresh = c.t;
  }
  EXPECT_EQ(resets[1].first - last_refresh, sim::ms(32768));
  // The second start-up is clean and closes AC mains as usual.
  EXPECT_EQ(error_handler_entries.size(), 1U);
  EXPECT_EQ(pin("USER_OUT4"), '0');
}

INSTANTIATE_TEST_SUITE_P(SetUp, StopAfterWatchdog,
                         ::testing::Values("HAL_CAN_ActivateNotification", "HAL_CAN_ConfigFilter"));

TEST_F(BoardTest, StoppedLoopIsRestartedWithEveryContactorOpen) {
  run_until_s(10);
  ASSERT_EQ(pin("USER_OUT4"), '0');  // closed by the start-up check
  // The loop stops refreshing from here on.
  sim::fail_next("HAL_IWDG_Refresh", 1000000000U);
  const sim::Time stuck = now();
  run_until_s(50);
  ASSERT_EQ(resets.size(), 2U);
  EXPECT_EQ(resets[1].second, sim::ResetCause::Watchdog);
  EXPECT_GE(resets[1].first - stuck, sim::ms(32768) - sim::ms(1));
  EXPECT_LE(resets[1].first - stuck, sim::ms(32768));
  // From the reset until the pins are set up, nothing drives the contactors.
  const std::string at = sim::format_time(resets[1].first);
  bool undriven = false;
  for (const std::string &l : trace.lines) {
    if (l == at + " pin USER_OUT4 z") undriven = true;
  }
  EXPECT_TRUE(undriven);
  sim::clear_faults();
}

TEST_F(BoardTest, EveryResetStartsFromTheInitialValues) {
  run_until_s(8);
  scribble();
  k().external_reset();
  expect_reset_values();
  EXPECT_EQ(resets.back().second, sim::ResetCause::External);
  run_until_s(16);
  EXPECT_EQ(pin("USER_OUT4"), '0');
}

TEST_F(BoardTest, ExternalResetDuringStartUpBeginsAgain) {
  record_calls(true);
  run_until_s(3.0);  // inside the 5 s pause
  k().external_reset();
  run_for_ms(100);
  EXPECT_EQ(pin("USER_OUT4"), '1');
  run_for_ms(6000);
  EXPECT_EQ(pin("USER_OUT4"), '0');
  EXPECT_TRUE(error_handler_entries.empty());
}

TEST_F(BoardTest, WatchdogCannotBeStoppedAndTimesOutAt32768ms) {
  run_until_s(1);
  EXPECT_TRUE(sim::iwdg().running());
  EXPECT_EQ(sim::iwdg().timeout(), sim::ms(32768));
}
