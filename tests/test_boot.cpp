// Start-up: clock tree, pins, the start-up order and its pauses, and the
// end-of-start-up AC mains check.
#include "board_fixture.h"
#include "ctrllink.h"
#include "main.h"
#include "models/iwdg.h"
#include "models/rcc.h"
#include "models/rtc.h"
#include "models/systick.h"
#include "stm32f4xx_it.h"
#include "tim.h"

using namespace brenlo_test;

namespace {
const char *const kContactors[] = {"USER_OUT1", "USER_OUT2", "USER_OUT3", "USER_OUT4",
                                   "USER_OUT5", "USER_OUT6", "USER_OUT7"};

sim::Time first_call(const std::vector<Call> &calls, const std::string &op) {
  for (const Call &c : calls) {
    if (c.op == op) return c.t;
  }
  return sim::kNever;
}
}  // namespace

TEST_F(BoardTest, ClockTreeAfterSetUp) {
  EXPECT_EQ(SystemCoreClock, 16000000U);
  run_until_s(0.5);
  EXPECT_EQ(SystemCoreClock, 48000000U);
  const sim::Rcc &r = sim::rcc();
  EXPECT_EQ(r.sysclk_hz(), 96000000U);
  EXPECT_EQ(r.hclk_hz(), 48000000U);
  EXPECT_EQ(r.pclk1_hz(), 24000000U);
  EXPECT_EQ(r.tim_apb1_hz(), 48000000U);
  EXPECT_EQ(r.pclk2_hz(), 48000000U);
  EXPECT_EQ(r.pll_q_hz(), 48000000U);
  EXPECT_EQ(r.flash_latency(), 1U);
  EXPECT_EQ(r.voltage_scale(), 1U);
  // The tick: 48 000 core cycles, at priority 15.
  EXPECT_EQ(sim::systick().load(), 47999U);
  EXPECT_EQ(sim::systick().period(), sim::ms(1));
  EXPECT_EQ(k().preempt_priority(SysTick_IRQn), 15U);
}

TEST_F(BoardTest, TickCountsMillisecondsBeforeAndAfterTheClockSwitch) {
  // From reset the core runs on the 16 MHz HSI; the tick is 1 ms either way.
  run_until_s(2.0);
  const uint32_t at2 = HAL_GetTick();
  run_until_s(3.0);
  EXPECT_EQ(HAL_GetTick() - at2, 1000U);
}

TEST_F(BoardTest, StartUpOrder) {
  record_calls(true);
  run_until_s(6.5);
  const std::vector<std::string> ops = {
      "HAL_Init", "HAL_RCC_OscConfig", "HAL_RCC_ClockConfig", "HAL_UART_Init", "HAL_RTC_Init", "HAL_RTC_SetTime",
      "HAL_RTC_SetDate", "HAL_TIM_Base_Init", "HAL_ADC_Init", "HAL_CAN_Init", "HAL_IWDG_Init",
      "HAL_CAN_ActivateNotification", "HAL_CAN_ConfigFilter", "HAL_CAN_Start", "HAL_TIM_Base_Start_IT", "HAL_Delay",
      "HAL_UART_Receive_DMA", "HAL_TIM_PWM_Start_IT", "HAL_ADC_Start_DMA"};
  std::vector<std::string> got = thread_calls(ops);
  const std::vector<std::string> want = {
      "HAL_Init",
      "HAL_RCC_OscConfig",
      "HAL_RCC_ClockConfig",
      "HAL_UART_Init",  // after the DMA set-up
      "HAL_RTC_Init",
      "HAL_RTC_SetTime",
      "HAL_RTC_SetDate",
      "HAL_TIM_Base_Init",  // TIM2
      "HAL_ADC_Init",
      "HAL_CAN_Init",  // CAN1
      "HAL_CAN_Init",  // CAN2
      "HAL_TIM_Base_Init",  // TIM3
      "HAL_TIM_Base_Init",  // TIM4
      "HAL_IWDG_Init",
      "HAL_TIM_Base_Init",  // TIM5
      "HAL_CAN_ActivateNotification",
      "HAL_CAN_ActivateNotification",
      "HAL_CAN_ConfigFilter",
      "HAL_CAN_ConfigFilter",
      "HAL_CAN_Start",
      "HAL_CAN_Start",
      "HAL_TIM_Base_Start_IT",  // TIM5
      "HAL_TIM_Base_Start_IT",  // TIM3
      "HAL_Delay",              // 1 s
      "HAL_UART_Receive_DMA",
      "HAL_TIM_Base_Start_IT",  // TIM2, start_fan
      "HAL_TIM_PWM_Start_IT",
      "HAL_TIM_PWM_Start_IT",
      "HAL_ADC_Start_DMA",
      "HAL_Delay",  // 5 s
  };
  // Only the start-up: cut at the first main-loop pass.
  const sim::Time loop = first_call(calls, "HAL_IWDG_Refresh");
  ASSERT_NE(loop, sim::kNever);
  size_t n = 0;
  for (const Call &c : calls) {
    if (c.op == "HAL_IWDG_Refresh") break;
    if (c.priority != sim::kThreadPriority) continue;
    for (const std::string &o : ops) {
      if (c.op == o) {
        ++n;
        break;
      }
    }
  }
  got.resize(n);
  EXPECT_EQ(got, want);

  // The two pauses: 1000 to 1001 ms and 5000 to 5001 ms, and the loop about
  // 6 s after the periodic tick starts.
  std::vector<sim::Time> delays;
  for (const Call &c : calls) {
    if (c.op == "HAL_Delay" && c.priority == sim::kThreadPriority && c.t < loop) delays.push_back(c.t);
  }
  ASSERT_EQ(delays.size(), 2U);
  const sim::Time uart = first_call(calls, "HAL_UART_Receive_DMA");
  EXPECT_GE(uart - delays[0], sim::ms(1000));
  EXPECT_LE(uart - delays[0], sim::ms(1001));
  EXPECT_GE(loop - delays[1], sim::ms(5000));
  EXPECT_LE(loop - delays[1], sim::ms(5001));
  const sim::Time tim5 = first_call(calls, "HAL_TIM_Base_Start_IT");
  EXPECT_NEAR(sim::to_seconds(loop - tim5), 6.0, 0.01);
}

TEST_F(BoardTest, PinsSetUpLatchFirst) {
  record_calls(true);
  run_until_s(0.5);
  // Every contactor output presents OFF from the moment it is an output.
  for (const char *out : kContactors) {
    const auto lines = trace_with(std::string("pin ") + out + " ");
    ASSERT_FALSE(lines.empty()) << out;
    EXPECT_NE(lines.front().find(" 1"), std::string::npos) << lines.front();
    EXPECT_EQ(pin(out), '1') << out;
  }
  EXPECT_EQ(pin("heartbeat"), '0');
  EXPECT_EQ(pin("test"), '0');
  // MX_GPIO_Init: four latch writes, then the configurations.
  std::vector<std::string> gpio = thread_calls({"HAL_GPIO_WritePin", "HAL_GPIO_Init"});
  ASSERT_GE(gpio.size(), 11U);
  const std::vector<std::string> want = {"HAL_GPIO_WritePin", "HAL_GPIO_WritePin", "HAL_GPIO_WritePin",
                                         "HAL_GPIO_WritePin", "HAL_GPIO_Init", "HAL_GPIO_Init",
                                         "HAL_GPIO_Init",     "HAL_GPIO_Init", "HAL_GPIO_Init",
                                         "HAL_GPIO_Init",     "HAL_GPIO_Init"};
  gpio.resize(want.size());
  EXPECT_EQ(gpio, want);
}

TEST_F(BoardTest, HeartbeatAndTestNeverDrivenAfterStartUp) {
  run_until_s(40);
  EXPECT_EQ(trace_with("pin heartbeat").size(), 1U);
  EXPECT_EQ(trace_with("pin test").size(), 1U);
}

// The end-of-start-up check wants the pin released at that instant and for
// the filter's whole release time before it (bounces: test_safe_stop.cpp).
struct AcMainsCase {
  const char *name;
  double press_at;    // <0: never pressed
  double release_at;  // <0: never released
  bool closes;
};

class AcMainsAtStartUp : public BoardTest, public ::testing::WithParamInterface<AcMainsCase> {};

TEST_P(AcMainsAtStartUp, ClosesOnlyWhenTheStopIsReleasedAtTheCheck) {
  const AcMainsCase &c = GetParam();
  record_calls(true);
  if (c.press_at == 0) set_input("USER_IN3", false);
  if (c.press_at > 0) {
    run_until_s(c.press_at);
    set_input("USER_IN3", false);
  }
  if (c.release_at >= 0) {
    run_until_s(c.release_at);
    set_input("USER_IN3", true);
  }
  run_until_s(6.2);
  EXPECT_EQ(pin("USER_OUT4"), c.closes ? '0' : '1');
  const auto closes = trace_with("pin USER_OUT4 0");
  if (c.closes) {
    ASSERT_EQ(closes.size(), 1U);
    const sim::Time tim5 = first_call(calls, "HAL_TIM_Base_Start_IT");
    const double at = std::stod(closes[0]);
    EXPECT_NEAR(at - sim::to_seconds(tim5), 6.0, 0.01);
  } else {
    EXPECT_TRUE(closes.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Boot, AcMainsAtStartUp,
                         ::testing::Values(AcMainsCase{"released", -1, -1, true},
                                           AcMainsCase{"held", 0, -1, false},
                                           // Released 3 ms before the check: the pin says
                                           // released, the filter still says pressed, and
                                           // AC mains waits for a command.
                                           AcMainsCase{"released_just_before", 0, 6.0, false},
                                           AcMainsCase{"pressed_just_before", 5.99, -1, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(BoardTest, CalendarSetAtEveryStartUp) {
  run_until_s(10);
  EXPECT_TRUE(sim::rtc().initialised());
  k().external_reset();
  run_for_ms(200);
  const sim::Calendar c = sim::rtc().now();
  EXPECT_EQ(c.hours, 0);
  EXPECT_EQ(c.minutes, 0);
  EXPECT_EQ(c.seconds, 0);
  EXPECT_EQ(c.weekday, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.date, 1);
  EXPECT_EQ(c.year, 0);
  EXPECT_EQ(sim::rtc().step(), sim::ms(1024));
}

namespace {
// The instant of the end-of-start-up check: when a board with the button
// released closes AC mains.
sim::Time check_instant() {
  static sim::Time at = -1;
  if (at >= 0) return at;
  sim::TraceLog log;
  sim::kernel().add_observer(&log);
  sim::kernel().power_on();
  sim::kernel().run_until(seconds(6.5));
  sim::kernel().remove_observer(&log);
  for (const std::string &l : log.lines) {
    if (l.find(" pin USER_OUT4 0") != std::string::npos) at = seconds(std::stod(l));
  }
  return at;
}

enum class Press {
  at_power_on,    // the filter's released count at 0 when pressed
  before_release  // pressed on the sample before a periodic release: that count at 50
};

struct BounceCase {
  const char *name;
  Press press;
  double from_ms;   // bounce to released, relative to the check
  double width_ms;  // <0: released for good
  bool closes;
};

class CheckWithTheButton : public BoardTest, public ::testing::WithParamInterface<BounceCase> {};
}  // namespace

// A pressed button keeps AC mains open at the check however its contact
// bounces, whatever the filter's counts were when it was pressed; released
// for the filter's whole release time before the check, it lets the check
// close AC mains as ever.
TEST_P(CheckWithTheButton, ClosesOnlyAfterAWholeRelease) {
  const BounceCase &c = GetParam();
  const sim::Time check = check_instant();
  ASSERT_GT(check, seconds(6));
  k().power_on();
  trace.lines.clear();
  if (c.press == Press::at_power_on) {
    set_input("USER_IN3", false);
  } else {
    run_until_s(3);
    while (Emergency_start_count != 50U) run_for_ms(1);
    set_input("USER_IN3", false);
  }
  const sim::Time from = check + seconds(c.from_ms / 1000.0);
  run_until(from);
  ASSERT_EQ(pin("USER_OUT4"), '1');
  ASSERT_EQ(Emergency_stop, 1U);
  set_input("USER_IN3", true);
  if (c.width_ms >= 0) {
    run_until(from + seconds(c.width_ms / 1000.0));
    set_input("USER_IN3", false);
  }
  run_until(check + sim::ms(200));
  const auto closes = trace_with("pin USER_OUT4 0");
  if (!c.closes) {
    EXPECT_TRUE(closes.empty()) << ::testing::PrintToString(closes);
    EXPECT_EQ(pin("USER_OUT4"), '1');
    return;
  }
  ASSERT_EQ(closes.size(), 1U);
  EXPECT_EQ(seconds(std::stod(closes[0])), check);
}

INSTANTIATE_TEST_SUITE_P(
    Boot, CheckWithTheButton,
    ::testing::Values(
        // Held, bouncing across the check: the pin reads released, the stop is latched.
        BounceCase{"held_0_5ms_across", Press::at_power_on, -0.3, 0.5, false},
        BounceCase{"held_2ms_across", Press::at_power_on, -1.5, 2, false},
        BounceCase{"held_20ms_across", Press::at_power_on, -10, 20, false},
        BounceCase{"held_50ms_across", Press::at_power_on, -49.5, 50, false},
        // Pressed just before a periodic release: one released sample lets the filter go.
        BounceCase{"late_press_0_5ms_across", Press::before_release, -0.3, 0.5, false},
        BounceCase{"late_press_2ms_across", Press::before_release, -1.5, 2, false},
        BounceCase{"late_press_20ms_across", Press::before_release, -10, 20, false},
        BounceCase{"late_press_50ms_across", Press::before_release, -49.5, 50, false},
        // A bounce over just before the check.
        BounceCase{"late_press_5ms_before", Press::before_release, -8, 5, false},
        // Released less than the release time before the check: still pressed.
        BounceCase{"released_3ms_before", Press::at_power_on, -3, -1, false},
        BounceCase{"late_press_released_3ms_before", Press::before_release, -3, -1, false},
        BounceCase{"late_press_released_49_5ms_before", Press::before_release, -49.5, -1, false},
        // Released for the whole release time or longer: closes as ever.
        BounceCase{"released_51ms_before", Press::at_power_on, -51, -1, true},
        BounceCase{"late_press_released_51ms_before", Press::before_release, -51, -1, true},
        // Longer than the count's byte holds: it must stay full, not wrap.
        BounceCase{"released_276ms_before", Press::at_power_on, -276, -1, true},
        BounceCase{"released_1s_before", Press::at_power_on, -1000, -1, true}),
    [](const auto &info) { return std::string(info.param.name); });
