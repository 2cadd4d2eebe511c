// The main loop: its order, its pauses, and how requests are served.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bhal_seam.h"
#include "board_fixture.h"
#include "core/bus.h"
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

// Notes the fan value at the main loop's first light operation.
class LoopOrder : public BoardTest {
 protected:
  void on_call(sim::Time t, std::string_view op) override {
    BoardTest::on_call(t, op);
    if (duty_at_lights_ < 0 && op == "HAL_TIM_PWM_Stop_IT" &&
        sim::kernel().execution_priority() == sim::kThreadPriority) {
      duty_at_lights_ = Dutycycle;
    }
  }
  int duty_at_lights_ = -1;
};

TEST_F(LoopOrder, BothFramesThenLightsAndFan) {
  run_until_s(8.0);
  ASSERT_EQ(tempsen[0], 0U);  // every input at 0 V: at or below temp_min
  record_calls(true);
  const sim::Time t0 = now();
  tx_can2flag = 1;
  imdFrameTxFlag = 1;
  change = 1;
  redsts = 1;  // makes the light step visible as timer calls
  tempchange = 1;
  Dutycycle = 77;
  stop_fanpwm = 0;
  run_for_ms(40);
  const auto sends = times_of(calls, "HAL_CAN_AddTxMessage", t0);
  ASSERT_EQ(sends.size(), 2U);
  const auto lights = times_of(calls, "HAL_TIM_PWM_Stop_IT", t0);
  ASSERT_FALSE(lights.empty());
  EXPECT_GE(sends[1] - sends[0], sim::ms(10));
  EXPECT_LE(sends[1] - sends[0], sim::ms(11));
  EXPECT_GE(lights[0] - sends[1], sim::ms(10));
  EXPECT_LE(lights[0] - sends[1], sim::ms(11));
  // The fan step ran after the lights, and decided.
  EXPECT_EQ(duty_at_lights_, 77);
  EXPECT_EQ(Dutycycle, 100U);
  EXPECT_EQ(stop_fanpwm, 1U);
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

// Raises a light request from inside the main loop's light step: when gun 2
// turns green, does what the 1 ms tick does for gun 1 starting to charge, as
// if the tick had preempted the light operation at that instant.
class LightStepProbe : public BoardTest {
 protected:
  void on_light(sim::Time, int gun, std::string_view colours) override {
    if (!armed_ || gun != 2 || colours != "green") return;
    armed_ = false;
    chrgsts.charging_G1 = 1;
    bluests = 0;
    greensts = 1;
    change = 1;
  }
  // The colours a gun's light shows last.
  std::string light(int gun) const {
    const std::vector<std::string> lines = trace_with(" light gun" + std::to_string(gun) + " ");
    if (lines.empty()) return "";
    return lines.back().substr(lines.back().rfind(' ') + 1);
  }
  bool armed_ = false;
};

TEST_F(LightStepProbe, ChangeRaisedWhileLightsApplyIsServedNextPass) {
  run_until_s(8.0);
  ASSERT_EQ(light(1), "blue");
  armed_ = true;
  chrgsts.charging_G2 = 1;  // the tick asks for gun 2 green
  run_for_ms(5);
  ASSERT_FALSE(armed_);  // the probe ran inside the light step
  // The loop cleared change before reading the colours: the request raised
  // during the step is kept and served by the next pass.
  EXPECT_EQ(change, 0);
  EXPECT_EQ(light(1), "green");
  EXPECT_EQ(light(2), "green");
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

// A DMA start asks for the bus addresses of a peripheral's register and of a
// buffer of the firmware's, in its data or its zeroed data: however the asks
// interleave, each answer is that pointer's own.
TEST(BusAddress, EachPointerKeepsItsOwnAnswerInAnyOrder) {
  const volatile void *const buffers[] = {&adcValues[0], &Dutycycle, &tempsen[3], &adcValues[1]};
  const volatile void *const registers[] = {&ADC2->DR, &USART1->DR};
  const int order[] = {4, 0, 4, 0, 5, 1, 5, 1, 4, 2, 2, 4, 3, 0, 3, 5, 0, 4, 1, 0};
  for (const int i : order) {
    if (i < 4) {
      const uint32_t bus = bhal::core::bus_address(buffers[i]);
      EXPECT_EQ(bus >> 24, 0x20U) << i;  // SRAM
      EXPECT_EQ(static_cast<const volatile void *>(sim::bus_memory(bus, 1)), buffers[i]) << i;
    } else {
      EXPECT_EQ(bhal::core::bus_address(registers[i - 4]), reinterpret_cast<uintptr_t>(registers[i - 4])) << i;
    }
  }
}
