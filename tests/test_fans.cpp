// Fan control: the once-a-second decision from the charging state and the
// exhaust temperature, and the compare value TIM2 puts on both fan channels.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "bus_access.h"
#include "ctrllink.h"
#include "main.h"
#include "models/tim.h"
#include "tim.h"
#include "world/analog.h"
#include "world/lights.h"

using namespace brenlo_test;

namespace {

// A steady code of temp4 that reads `degrees`: the middle of that degree's
// span of codes, from 100 V / 2.657 - 30 (V the input in volts, 4096 codes to
// 3.3 V) in double precision. A span is about 33 codes wide, so the
// firmware's single-precision steps cannot carry the middle across an end.
uint16_t code_for(int degrees) {
  const double volts = (degrees + 30.5) * 2.657 / 100.0;
  return static_cast<uint16_t>(std::clamp(std::lround(volts * 4096.0 / 3.3), 0L, 4095L));
}

class Fans : public BoardTest {
 protected:
  static void exhaust(int degrees) { sim::analog().set_code(4, code_for(degrees)); }
  // Lets at least one decision follow the last change.
  void settle() { run_for_ms(2100); }
  static uint32_t compare(int fan) { return sim::timer(2)->active_ccr(fan); }  // channel 2 or 3 (index 1, 2)
  void expect_fans(int want) {
    EXPECT_EQ(sim::lights().fan(1), want);
    EXPECT_EQ(sim::lights().fan(2), want);
    EXPECT_EQ(compare(1), static_cast<uint32_t>(want));
    EXPECT_EQ(compare(2), static_cast<uint32_t>(want));
  }
};

TEST_F(Fans, DutyFollowsTheExhaustTemperatureWithTheInitialThresholds) {
  struct Case {
    int d;  // degrees above temp_min
    uint16_t duty;
    uint8_t stop;
    int compare;
  };
  const Case cases[] = {
      {-5, 100, 1, 100}, {0, 100, 1, 100}, {1, 93, 0, 93},  {2, 86, 0, 86},  {3, 80, 0, 80},  {4, 73, 0, 73},
      {5, 66, 0, 66},    {6, 60, 0, 60},   {7, 53, 0, 53},  {8, 46, 0, 46},  {9, 40, 0, 40},  {10, 33, 0, 33},
      {11, 26, 0, 26},   {12, 20, 0, 20},  {13, 13, 0, 13}, {14, 6, 0, 6},   {15, 0, 0, 0},   {16, 0, 0, 0},
      {19, 0, 0, 0},     {20, 0, 0, 0},    {40, 0, 0, 0},
  };
  run_until_s(7.0);
  ASSERT_EQ(temp_min, 35U);
  ASSERT_EQ(temp_max, 55U);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.d);
    exhaust(35 + c.d);
    settle();
    ASSERT_EQ(tempsen[0], 35 + c.d);
    EXPECT_EQ(Dutycycle, c.duty);
    EXPECT_EQ(stop_fanpwm, c.stop);
    expect_fans(c.compare);
  }
}

TEST_F(Fans, ChargingOrFanstartRunsTheFansFully) {
  struct Case {
    const char *name;
    volatile uint8_t *flag;
  };
  const Case cases[] = {
      {"charging_G1", &chrgsts.charging_G1}, {"charging_G2", &chrgsts.charging_G2}, {"fanstart", &fanstart}};
  run_until_s(7.0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    exhaust(0);
    settle();
    expect_fans(100);
    *c.flag = 1;
    settle();
    EXPECT_EQ(Dutycycle, 0U);
    EXPECT_EQ(stop_fanpwm, 0U);
    expect_fans(0);
    // Even at a temperature that alone would give a part duty.
    exhaust(40);
    settle();
    expect_fans(0);
    *c.flag = 0;
    settle();
    expect_fans(66);
  }
}

TEST_F(Fans, ThresholdsWithoutABand) {
  struct Case {
    uint8_t lo, hi;
    int t;
    int compare;
  };
  const Case cases[] = {{50, 40, 39, 100}, {50, 40, 40, 0}, {50, 40, 45, 0}, {50, 40, 50, 0},
                        {45, 45, 44, 100}, {45, 45, 45, 0}, {0, 0, 0, 0},     {99, 98, 94, 100}};
  run_until_s(7.0);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.lo) << ".." << int(c.hi) << " t=" << c.t);
    temp_min = c.lo;
    temp_max = c.hi;
    exhaust(c.t);
    settle();
    ASSERT_EQ(tempsen[0], c.t);
    expect_fans(c.compare);
  }
}

TEST_F(Fans, StopFlagForces100WhateverTheDuty) {
  run_until_s(7.0);
  exhaust(45);
  settle();
  expect_fans(33);
  // Between two decisions: the update interrupt alone moves the compare.
  run_until(now() + sim::ms(100));
  Dutycycle = 50;
  stop_fanpwm = 1;
  run_for_ms(0.2);
  expect_fans(100);
  stop_fanpwm = 0;
  run_for_ms(0.2);
  expect_fans(50);
}

TEST_F(Fans, Compare30FromStartUntilTheFirstDecision) {
  exhaust(45);
  run_until_s(0.5);
  EXPECT_EQ(sim::lights().fan(1), -1);  // not started yet
  run_until_s(2.0);
  expect_fans(30);
  const std::vector<std::string> first = trace_with("pwm fan1");
  ASSERT_GE(first.size(), 2U);
  EXPECT_NE(first[0].find("pwm fan1 0"), std::string::npos);
  EXPECT_NE(first[1].find("pwm fan1 30"), std::string::npos);
  run_until_s(5.9);
  expect_fans(30);
  settle();
  expect_fans(33);
}

// The requests of the first six seconds are served by one decision and leave
// no backlog: a value written after it stands until the next request.
TEST_F(Fans, RequestsRaisedMeanwhileLeadToOneDecision) {
  exhaust(20);
  run_until_s(5.9);
  // Five requests (ticks 15 to 75) wait for the main loop.
  EXPECT_EQ(tempchange, 1U);
  EXPECT_EQ(Dutycycle, 30U);
  while (tempchange != 0U && now() < seconds(7.0)) run_for_ms(0.5);
  ASSERT_EQ(tempchange, 0U);
  EXPECT_EQ(Dutycycle, 100U);
  EXPECT_EQ(stop_fanpwm, 1U);
  Dutycycle = 77;
  stop_fanpwm = 0;
  const sim::Timer *t5 = sim::timer(5);
  // The next request comes on the next tick whose number is a multiple of 15.
  uint64_t n = t5->updates() + 1;
  sim::Time request = t5->next_update();
  while (n % 15 != 0) {
    ++n;
    request += t5->period();
  }
  run_until(request - 1);
  EXPECT_EQ(Dutycycle, 77U);
  EXPECT_EQ(stop_fanpwm, 0U);
  run_until(request + sim::ms(15));
  EXPECT_EQ(Dutycycle, 100U);
  EXPECT_EQ(stop_fanpwm, 1U);
}

}  // namespace

// Without any current temperature the fans run fully instead of idling on a
// reading of 0: here the acquisition's start fails and nothing is measured
// until the first decision, which starts it again.
TEST_F(Fans, NoTemperatureRunsTheFansFully) {
  struct Case {
    const char *name;
    bool acquisition;
    int compare;  // right after the first decision
  };
  for (const Case c : {Case{"acquiring", true, 100}, Case{"never started", false, 0}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    exhaust(20);  // at or below temp_min: the fans would idle at compare 100
    if (!c.acquisition) sim::fail_next("HAL_ADC_Start_DMA", 1);  // the start-up sequence's start
    run_until_s(5.9);
    EXPECT_EQ(tempsen[0], c.acquisition ? 20U : 0U);
    EXPECT_EQ(Dutycycle, 30U);
    while (tempchange != 0U && now() < seconds(7.0)) run_for_ms(0.02);
    ASSERT_EQ(tempchange, 0U);
    run_for_ms(0.2);  // a few PWM periods
    expect_fans(c.compare);
    EXPECT_EQ(stop_fanpwm, c.acquisition ? 1U : 0U);
    // From then on both measure, and the fans follow the temperature.
    run_until_s(9.0);
    EXPECT_EQ(tempsen[0], 20U);
    expect_fans(100);
  }
}

// Every interrupt TIM2 raises for the fans (update, channel 2's compare) is
// taken with its flag cleared: a flag left set holds the line
// and the handler is entered again at once, for good. Sampled at a step
// that walks across the timer's period.
TEST_F(Fans, TakenTimerInterruptsLeaveNoFlagSet) {
  run_until_s(7.0);
  const uint32_t dier = rd(BHAL_TIM2_BASE + offsetof(TIM_TypeDef, DIER));
  ASSERT_EQ(dier & 0x5U, 0x5U) << "update and channel 2 compare interrupts on";
  int held = 0;
  for (int i = 0; i < 300; ++i) {
    run_for_ms(0.007);
    if ((rd(BHAL_TIM2_BASE + offsetof(TIM_TypeDef, SR)) & dier & 0x5FU) != 0U) ++held;
  }
  EXPECT_EQ(held, 0);
}
