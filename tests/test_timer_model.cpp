// The general-purpose timer model and its board-layer operations, driven
// directly: the firmware's main is replaced by a set-up of the clock tree, and
// the timer interrupts go to test handlers. TIM4 is the subject where it can
// be: the firmware's shared timer callback does nothing for it.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "board_hal.h"
#include "core/kernel.h"
#include "core/ops.h"
#include "models/rcc.h"
#include "models/tim.h"
#include "tim.h"
#include "vector_table.h"
#include "world/lights.h"

void SystemClock_Config(void);  // the firmware's (C++ linkage)

namespace {

using brenlo_test::VectorTable;

struct Hit {
  sim::Time t;
  uint32_t sr;  // flags the handler found
};
std::vector<Hit> g_hits[6];  // by timer number
std::vector<std::pair<sim::Time, int>> g_pulses;  // (time, HAL_TIM_ActiveChannel)
TIM_HandleTypeDef g_h[6];

template <int N>
void tim_irq() {
  sim::Timer *t = sim::timer(N);
  g_hits[N].push_back({sim::kernel().now(), t->sr() & t->dier()});
  HAL_TIM_IRQHandler(&g_h[N]);
}

void board_entry() {
  (void)HAL_Init();
  SystemClock_Config();
  // The firmware's update callback writes compares through its own handles
  // (TIM2 for the fans, TIM3 and TIM4 for the lights).
  htim2.Instance = TIM2;
  htim3.Instance = TIM3;
  htim4.Instance = TIM4;
}

class TimerModel : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::clear_faults();
    for (auto &h : g_hits) h.clear();
    g_pulses.clear();
    for (TIM_HandleTypeDef &h : g_h) h = TIM_HandleTypeDef{};
    vectors_.take_over();
    vectors_.set(TIM2_IRQn, tim_irq<2>);
    vectors_.set(TIM3_IRQn, tim_irq<3>);
    vectors_.set(TIM4_IRQn, tim_irq<4>);
    vectors_.set(TIM5_IRQn, tim_irq<5>);
    sim::Kernel &k = sim::kernel();
    k.set_entry(&board_entry);
    k.power_on();
    k.run_until(sim::ms(10));  // clock tree up: timers at 48 MHz
  }
  void TearDown() override { vectors_.give_back(); }

  static sim::Time now() { return sim::kernel().now(); }
  static void run_to(sim::Time t) { sim::kernel().run_until(t); }

  // The firmware's own timer set-up sequence on a test handle.
  static TIM_HandleTypeDef &init_pwm(int n, uint32_t psc, uint32_t arr, std::initializer_list<uint32_t> channels) {
    TIM_HandleTypeDef &h = g_h[n];
    h.Instance = n == 2 ? TIM2 : n == 3 ? TIM3 : n == 4 ? TIM4 : TIM5;
    h.Init.Prescaler = psc;
    h.Init.CounterMode = TIM_COUNTERMODE_UP;
    h.Init.Period = arr;
    h.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    h.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
    EXPECT_EQ(HAL_TIM_Base_Init(&h), HAL_OK);
    TIM_ClockConfigTypeDef clock{};
    clock.ClockSource = TIM_CLOCKSOURCE_INTERNAL;
    EXPECT_EQ(HAL_TIM_ConfigClockSource(&h, &clock), HAL_OK);
    EXPECT_EQ(HAL_TIM_PWM_Init(&h), HAL_OK);
    TIM_MasterConfigTypeDef master{};
    EXPECT_EQ(HAL_TIMEx_MasterConfigSynchronization(&h, &master), HAL_OK);
    TIM_OC_InitTypeDef oc{};
    oc.OCMode = TIM_OCMODE_PWM1;
    oc.OCPolarity = TIM_OCPOLARITY_HIGH;
    for (uint32_t ch : channels) EXPECT_EQ(HAL_TIM_PWM_ConfigChannel(&h, &oc, ch), HAL_OK);
    return h;
  }

  VectorTable vectors_;
};

// --- Counting ----------------------------------------------------------------

struct PeriodCase {
  const char *name;
  int timer;
  uint32_t psc;
  uint32_t arr;
};

class TimerPeriod : public TimerModel, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(TimerPeriod, UpdatesEveryPrescalerTimesPeriodCyclesOfTheTimerClock) {
  const PeriodCase &c = GetParam();
  ASSERT_EQ(sim::rcc().tim_apb1_hz(), 48000000U);
  TIM_HandleTypeDef &h = init_pwm(c.timer, c.psc, c.arr, {});
  const sim::Time start = now();
  ASSERT_EQ(HAL_TIM_Base_Start_IT(&h), HAL_OK);
  // (p + 1)(n + 1) cycles of 48 MHz: one unit each.
  const sim::Time period = static_cast<sim::Time>(c.psc + 1) * static_cast<sim::Time>(c.arr + 1);
  EXPECT_EQ(sim::timer(c.timer)->period(), period);
  run_to(start + 5 * period + period / 2);
  ASSERT_EQ(g_hits[c.timer].size(), 5U);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(g_hits[c.timer][i].t, start + static_cast<sim::Time>(i + 1) * period) << i;
    EXPECT_EQ(g_hits[c.timer][i].sr, sim::Timer::kUif) << i;
  }
  // Flags are served: nothing left pending between updates.
  EXPECT_EQ(sim::timer(c.timer)->sr() & sim::Timer::kUif, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Timers, TimerPeriod,
    ::testing::Values(PeriodCase{"fan", 2, 31, 100},           // 67.33 us
                      PeriodCase{"light", 3, 3840, 100},       // 8.082 ms
                      PeriodCase{"tick", 5, 1000, 3200},       // 66.754 ms
                      PeriodCase{"no_prescaler", 4, 0, 9},     // 10 cycles
                      PeriodCase{"wide_period", 5, 0, 100000}  // beyond 16 bits
                      ),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TimerModel, SixteenBitTimerKeepsOnlyTheLowHalfOfThePeriod) {
  // The set-up refuses a period its 16-bit register cannot hold...
  TIM_HandleTypeDef &h = g_h[4];
  h.Instance = TIM4;
  h.Init.Period = 0x10009;
  EXPECT_EQ(HAL_TIM_Base_Init(&h), HAL_ERROR);
  // ...and the register itself keeps only the low half: 0x10009 is 9.
  h.Instance->ARR = 0x10009U;
  EXPECT_EQ(h.Instance->ARR, 9U);
  EXPECT_EQ(sim::timer(4)->arr(), 9U);
  EXPECT_EQ(sim::timer(4)->period(), 10);
}

TEST_F(TimerModel, PeriodFollowsTheApb1TimerClock) {
  TIM_HandleTypeDef &h = init_pwm(5, 1000, 3200, {});
  ASSERT_EQ(HAL_TIM_Base_Start_IT(&h), HAL_OK);
  const sim::Time start = now();
  run_to(start + 3 * 1001 * 3201 + 10);
  ASSERT_EQ(g_hits[5].size(), 3U);
  // APB1 from /2 to /4: its timers run at 2 x 12 MHz, half the rate. The
  // half-counted period finishes at the new rate.
  const sim::Time t3 = g_hits[5][2].t;
  sim::Time half = t3 + 1001 * 3201 / 2;
  run_to(half);
  sim::rcc().set_dividers(2, 4, 1);
  ASSERT_EQ(sim::rcc().tim_apb1_hz(), 24000000U);
  run_to(half + 4 * 1001 * 3201);
  ASSERT_GE(g_hits[5].size(), 5U);
  const sim::Time full = 1001 * 3201;
  EXPECT_NEAR(static_cast<double>(g_hits[5][3].t - half), static_cast<double>(full), 2.0);
  EXPECT_EQ(g_hits[5][4].t - g_hits[5][3].t, 2 * full);
  sim::rcc().set_dividers(2, 2, 1);
}

struct AutoReloadCase {
  const char *name;
  uint32_t preload;
  sim::Time first, second;  // updates after the start
};

class TimerAutoReload : public TimerModel, public ::testing::WithParamInterface<AutoReloadCase> {};

TEST_P(TimerAutoReload, NewPeriodAtOnceOrFromTheNextUpdate) {
  const AutoReloadCase &c = GetParam();
  TIM_HandleTypeDef &h = init_pwm(4, 0, 99, {});
  h.Init.AutoReloadPreload = c.preload;
  ASSERT_EQ(HAL_TIM_Base_Init(&h), HAL_OK);
  const sim::Time start = now();
  ASSERT_EQ(HAL_TIM_Base_Start_IT(&h), HAL_OK);
  run_to(start + 30);
  sim::timer(4)->write_arr(199);
  run_to(start + 450);
  ASSERT_GE(g_hits[4].size(), 2U);
  EXPECT_EQ(g_hits[4][0].t, start + c.first);
  EXPECT_EQ(g_hits[4][1].t, start + c.second);
  EXPECT_EQ(sim::timer(4)->arr(), 199U);
}

INSTANTIATE_TEST_SUITE_P(Timers, TimerAutoReload,
                         ::testing::Values(
                             // Without preload the running period stretches to 200 counts.
                             AutoReloadCase{"immediate", TIM_AUTORELOAD_PRELOAD_DISABLE, 200, 400},
                             AutoReloadCase{"preloaded", TIM_AUTORELOAD_PRELOAD_ENABLE, 100, 300}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TimerModel, FirstUpdateOneFullPeriodAfterTheStartAndNothingPendingFromSetUp) {
  TIM_HandleTypeDef &h = init_pwm(5, 1000, 3200, {});
  // Set up long before the start: the set-up's update generation leaves no flag.
  run_to(now() + sim::ms(500));
  EXPECT_EQ(sim::timer(5)->sr(), 0U);
  EXPECT_EQ(sim::timer(5)->cnt(), 0U);  // the counter has not moved
  const sim::Time start = now();
  ASSERT_EQ(HAL_TIM_Base_Start_IT(&h), HAL_OK);
  EXPECT_FALSE(sim::kernel().pending(TIM5_IRQn));
  run_to(start + 1001 * 3201 - 1);
  EXPECT_TRUE(g_hits[5].empty());
  run_to(start + 1001 * 3201);
  ASSERT_EQ(g_hits[5].size(), 1U);
  EXPECT_EQ(g_hits[5][0].t, start + 1001 * 3201);
}

TEST_F(TimerModel, BaseStartIsRefusedWhileRunning) {
  TIM_HandleTypeDef &h = init_pwm(4, 0, 99, {});
  ASSERT_EQ(HAL_TIM_Base_Start_IT(&h), HAL_OK);
  EXPECT_EQ(h.State, HAL_TIM_STATE_BUSY);
  EXPECT_EQ(HAL_TIM_Base_Start_IT(&h), HAL_ERROR);
  EXPECT_EQ(HAL_TIM_Base_Stop_IT(&h), HAL_OK);
  EXPECT_EQ(h.State, HAL_TIM_STATE_READY);
  EXPECT_FALSE(sim::timer(4)->counter_enabled());
}

TEST_F(TimerModel, CounterIsAnalytic) {
  TIM_HandleTypeDef &h = init_pwm(4, 3, 99, {});  // a count every 4 cycles, 400 a period
  ASSERT_EQ(HAL_TIM_Base_Stop_IT(&h), HAL_OK);
  ASSERT_EQ(HAL_TIM_PWM_Start_IT(&h, TIM_CHANNEL_2), HAL_OK);
  const sim::Time start = now();
  const sim::Timer &t = *sim::timer(4);
  for (sim::Time d : {0, 3, 4, 399, 400, 1203}) {
    run_to(start + d);
    EXPECT_EQ(t.cnt(), static_cast<uint32_t>((d % 400) / 4)) << d;
  }
}

// --- Channels ----------------------------------------------------------------

TEST_F(TimerModel, StartingARunningChannelIsRefusedAndChangesNothing) {
  TIM_HandleTypeDef &h = init_pwm(4, 0, 99, {TIM_CHANNEL_2, TIM_CHANNEL_3, TIM_CHANNEL_4});
  ASSERT_EQ(HAL_TIM_PWM_Start_IT(&h, TIM_CHANNEL_4), HAL_OK);
  EXPECT_EQ(h.ChannelState[3], HAL_TIM_CHANNEL_STATE_BUSY);
  __HAL_TIM_SET_COMPARE(&h, TIM_CHANNEL_4, 40);
  run_to(now() + 250);
  sim::Timer &t = *sim::timer(4);
  const uint32_t cnt = t.cnt();
  const uint32_t dier = t.dier();
  const uint32_t ccer = t.enabled_channels();
  const sim::Time next = t.next_update();
  EXPECT_EQ(HAL_TIM_PWM_Start_IT(&h, TIM_CHANNEL_4), HAL_ERROR);
  EXPECT_EQ(t.cnt(), cnt);
  EXPECT_EQ(t.dier(), dier);
  EXPECT_EQ(t.enabled_channels(), ccer);
  EXPECT_EQ(t.next_update(), next);
  EXPECT_EQ(t.active_ccr(3), 40U);
  EXPECT_EQ(h.ChannelState[3], HAL_TIM_CHANNEL_STATE_BUSY);
  // Invalid channels are refused.
  EXPECT_EQ(HAL_TIM_PWM_Start_IT(&h, 2U), HAL_ERROR);
  EXPECT_EQ(HAL_TIM_PWM_Start_IT(&h, 16U), HAL_ERROR);
}

TEST_F(TimerModel, StoppingTheLastRunningChannelHaltsTheCounterUntilTheNextStart) {
  TIM_HandleTypeDef &h = init_pwm(4, 0, 99, {TIM_CHANNEL_2, TIM_CHANNEL_3});
  sim::Timer &t = *sim::timer(4);
  t.write_ccr(1, 50);
  t.generate_update();
  t.clear_flags(0x1F);
  ASSERT_EQ(HAL_TIM_PWM_Start_IT(&h, TIM_CHANNEL_2), HAL_OK);
  ASSERT_EQ(HAL_TIM_PWM_Start_IT(&h, TIM_CHANNEL_3), HAL_OK);
  run_to(now() + 130);
  EXPECT_EQ(t.cnt(), 30U);
  // One channel of two: the counter goes on.
  ASSERT_EQ(HAL_TIM_PWM_Stop_IT(&h, TIM_CHANNEL_2), HAL_OK);
  EXPECT_EQ(h.ChannelState[1], HAL_TIM_CHANNEL_STATE_READY);
  run_to(now() + 10);
  EXPECT_EQ(t.cnt(), 40U);
  // The last one: the counter stands where it was.
  ASSERT_EQ(HAL_TIM_PWM_Stop_IT(&h, TIM_CHANNEL_3), HAL_OK);
  EXPECT_FALSE(t.counter_enabled());
  const size_t hits = g_hits[4].size();
  run_to(now() + 1000);
  EXPECT_EQ(t.cnt(), 40U);
  EXPECT_EQ(g_hits[4].size(), hits);
  EXPECT_EQ(t.next_update(), sim::kNever);
  // The next start resumes from there: the update comes 60 counts later, and
  // with it the compare flag of the match at 50, passed on the way.
  const sim::Time restart = now();
  ASSERT_EQ(HAL_TIM_PWM_Start_IT(&h, TIM_CHANNEL_2), HAL_OK);
  EXPECT_EQ(t.next_update(), restart + 60);
  run_to(restart + 61);
  ASSERT_EQ(g_hits[4].size(), hits + 1);
  EXPECT_EQ(g_hits[4].back().t, restart + 60);
}

TEST_F(TimerModel, StoppingAChannelWithNoneEnabledHaltsEvenACounterStartedForItsUpdates) {
  // As the chip does: the counter enable bit falls with the last channel, even
  // when the update interrupt was started on its own.
  TIM_HandleTypeDef &h = init_pwm(4, 0, 99, {TIM_CHANNEL_2});
  ASSERT_EQ(HAL_TIM_Base_Start_IT(&h), HAL_OK);
  ASSERT_EQ(HAL_TIM_PWM_Stop_IT(&h, TIM_CHANNEL_2), HAL_OK);  // not running: still the last
  EXPECT_FALSE(sim::timer(4)->counter_enabled());
  ASSERT_EQ(HAL_TIM_PWM_Start_IT(&h, TIM_CHANNEL_2), HAL_OK);
  EXPECT_TRUE(sim::timer(4)->counter_enabled());
}

TEST_F(TimerModel, CompareWrittenDuringAPeriodTakesEffectFromTheNextUpdate) {
  TIM_HandleTypeDef &h = init_pwm(4, 0, 100, {TIM_CHANNEL_3});
  sim::Timer &t = *sim::timer(4);
  __HAL_TIM_SET_COMPARE(&h, TIM_CHANNEL_3, 50);
  EXPECT_EQ(t.active_ccr(2), 0U);  // preloaded: waits for an update
  const sim::Time start = now();
  ASSERT_EQ(HAL_TIM_PWM_Start_IT(&h, TIM_CHANNEL_3), HAL_OK);
  run_to(start + 101);  // first update: 50 applies
  EXPECT_EQ(t.active_ccr(2), 50U);
  run_to(start + 101 + 20);
  EXPECT_TRUE(t.output(2));  // CNT 20 < 50
  __HAL_TIM_SET_COMPARE(&h, TIM_CHANNEL_3, 10);
  EXPECT_EQ(__HAL_TIM_GET_COMPARE(&h, TIM_CHANNEL_3), 10U);
  EXPECT_EQ(t.active_ccr(2), 50U);
  EXPECT_TRUE(t.output(2));  // still 50 for the rest of this period
  run_to(start + 202);
  EXPECT_EQ(t.active_ccr(2), 10U);
  run_to(start + 202 + 20);
  EXPECT_FALSE(t.output(2));  // CNT 20 >= 10
}

struct DutyCase {
  uint32_t compare;
  int high_counts;  // of 101
};

class TimerDuty : public TimerModel, public ::testing::WithParamInterface<DutyCase> {};

TEST_P(TimerDuty, PwmMode1IsHighWhileTheCounterIsBelowTheCompareValue) {
  const DutyCase &c = GetParam();
  TIM_HandleTypeDef &h = init_pwm(4, 0, 100, {TIM_CHANNEL_2});
  __HAL_TIM_SET_COMPARE(&h, TIM_CHANNEL_2, c.compare);
  const sim::Time start = now();
  ASSERT_EQ(HAL_TIM_PWM_Start_IT(&h, TIM_CHANNEL_2), HAL_OK);
  run_to(start + 101);
  int high = 0;
  for (int i = 0; i < 101; ++i) {
    run_to(start + 101 + i);
    if (sim::timer(4)->output(1)) ++high;
  }
  EXPECT_EQ(high, c.high_counts);
}

INSTANTIATE_TEST_SUITE_P(Timers, TimerDuty,
                         ::testing::Values(DutyCase{0, 0}, DutyCase{1, 1}, DutyCase{30, 30}, DutyCase{100, 100},
                                           DutyCase{101, 101}, DutyCase{500, 101}));

TEST_F(TimerModel, StoppedChannelOutputsNothing) {
  TIM_HandleTypeDef &h = init_pwm(4, 0, 100, {TIM_CHANNEL_2, TIM_CHANNEL_3});
  __HAL_TIM_SET_COMPARE(&h, TIM_CHANNEL_2, 100);
  ASSERT_EQ(HAL_TIM_PWM_Start_IT(&h, TIM_CHANNEL_3), HAL_OK);
  run_to(now() + 150);
  EXPECT_FALSE(sim::timer(4)->output(1));
  EXPECT_FALSE(sim::timer(4)->running(1));
  EXPECT_TRUE(sim::timer(4)->running(2));
}

// --- Interrupts --------------------------------------------------------------

TEST_F(TimerModel, CompareInterruptsArriveWithTheUpdateAndCallTheNotification) {
  TIM_HandleTypeDef &h = init_pwm(4, 0, 100, {TIM_CHANNEL_2, TIM_CHANNEL_3, TIM_CHANNEL_4});
  __HAL_TIM_SET_COMPARE(&h, TIM_CHANNEL_2, 30);
  __HAL_TIM_SET_COMPARE(&h, TIM_CHANNEL_3, 101);  // above the period: never reached
  const sim::Time start = now();
  ASSERT_EQ(HAL_TIM_PWM_Start_IT(&h, TIM_CHANNEL_2), HAL_OK);
  ASSERT_EQ(HAL_TIM_PWM_Start_IT(&h, TIM_CHANNEL_3), HAL_OK);
  run_to(start + 3 * 101 + 50);
  // No update interrupt was asked for: one entry per period, compare flags only.
  ASSERT_EQ(g_hits[4].size(), 3U);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(g_hits[4][i].t, start + static_cast<sim::Time>(i + 1) * 101);
  // First period: both compares still 0 (the preloaded values wait for the
  // update), reached at the first count. Then channel 2 at 30, and channel 3
  // at 101 never. Channel 4 matches too, but its interrupt is off.
  EXPECT_EQ(g_hits[4][0].sr, sim::Timer::kCcif(1) | sim::Timer::kCcif(2));
  EXPECT_EQ(g_hits[4][1].sr, sim::Timer::kCcif(1));
  EXPECT_EQ(g_hits[4][2].sr, sim::Timer::kCcif(1));
  ASSERT_EQ(g_pulses.size(), 4U);
  EXPECT_EQ(g_pulses[1].second, HAL_TIM_ACTIVE_CHANNEL_3);
  g_pulses.erase(g_pulses.begin() + 1);
  for (const auto &p : g_pulses) EXPECT_EQ(p.second, HAL_TIM_ACTIVE_CHANNEL_2);
  EXPECT_EQ(h.Channel, HAL_TIM_ACTIVE_CHANNEL_CLEARED);
  // Stopped: no more interrupts, no more events.
  ASSERT_EQ(HAL_TIM_PWM_Stop_IT(&h, TIM_CHANNEL_2), HAL_OK);
  ASSERT_EQ(HAL_TIM_PWM_Stop_IT(&h, TIM_CHANNEL_3), HAL_OK);
  run_to(now() + 1000);
  EXPECT_EQ(g_hits[4].size(), 3U);
}

TEST_F(TimerModel, NoEventsWhileNothingNeedsThem) {
  // A running PWM channel with no interrupt and a settled compare value
  // costs no event at all.
  TIM_HandleTypeDef &h = init_pwm(4, 0, 100, {TIM_CHANNEL_2});
  __HAL_TIM_SET_COMPARE(&h, TIM_CHANNEL_2, 30);
  ASSERT_EQ(HAL_TIM_PWM_Start_IT(&h, TIM_CHANNEL_2), HAL_OK);
  sim::Timer &t = *sim::timer(4);
  t.set_dier(0);
  run_to(now() + 1000);
  const uint64_t before = t.updates();
  EXPECT_NE(t.next_update(), sim::kNever);
  run_to(now() + 101 * 1000);
  // The counter kept counting, analytically, and owes its flags on demand.
  EXPECT_EQ(t.updates(), before);
  EXPECT_NE(t.sr() & sim::Timer::kUif, 0U);
  EXPECT_GE(t.updates(), before + 999);
  EXPECT_EQ(t.active_ccr(1), 30U);
}

TEST_F(TimerModel, UnclockedTimerIgnoresItsSetUp) {
  sim::rcc().gate(BHAL_CLK_TIM4, false);
  sim::Timer &t = *sim::timer(4);
  t.write_arr(9);
  t.write_psc(5);
  t.generate_update();
  EXPECT_EQ(t.arr(), 0xFFFFU);
  EXPECT_EQ(t.psc(), 0U);
  t.set_counter_enabled(true);
  EXPECT_FALSE(t.counter_enabled());
}

TEST_F(TimerModel, SetUpRefusesWhatIsNotModelled) {
  TIM_HandleTypeDef h{};
  h.Instance = TIM4;
  h.Init.Period = 9;
  // Down-counting is the chip's own: accepted, and the counter runs from
  // the auto-reload value towards 0.
  h.Init.CounterMode = TIM_COUNTERMODE_DOWN;
  ASSERT_EQ(HAL_TIM_Base_Init(&h), HAL_OK);
  ASSERT_EQ(HAL_TIM_Base_Start_IT(&h), HAL_OK);
  run_to(now() + 3);
  EXPECT_EQ(sim::timer(4)->cnt(), 6U);
  ASSERT_EQ(HAL_TIM_Base_Stop_IT(&h), HAL_OK);
  h.Init.CounterMode = TIM_COUNTERMODE_UP;
  ASSERT_EQ(HAL_TIM_Base_Init(&h), HAL_OK);
  TIM_ClockConfigTypeDef clock{};
  clock.ClockSource = 0x1000U;  // an external clock
  EXPECT_EQ(HAL_TIM_ConfigClockSource(&h, &clock), HAL_ERROR);
  EXPECT_EQ(h.Lock, HAL_UNLOCKED);
  TIM_HandleTypeDef none{};
  EXPECT_EQ(HAL_TIM_Base_Init(&none), HAL_ERROR);  // no instance
}

}  // namespace

extern "C" void HAL_TIM_PWM_PulseFinishedCallback(TIM_HandleTypeDef *htim) {
  g_pulses.emplace_back(sim::kernel().now(), static_cast<int>(htim->Channel));
}
