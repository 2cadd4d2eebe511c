// Gun status lights and fan outputs as the outside sees them: the colour
// selection in the 1 ms tick, the light application in the main loop, the
// breathing in the TIM3 update, and the fan compare values on TIM2.
#include <array>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "ctrllink.h"
#include "main.h"
#include "models/tim.h"
#include "stm32f4xx_it.h"
#include "tim.h"
#include "vector_table.h"
#include "world/lights.h"

using namespace brenlo_test;

namespace {

constexpr sim::Time kLightPeriod = 3841 * 101;  // TIM3 and TIM4: 8.082 ms
constexpr sim::Time kFanPeriod = 32 * 101;      // TIM2: 67.33 us

struct Breath {
  sim::Time t;
  uint16_t level;
  uint32_t ccr[6];  // TIM3 ch3, ch2, ch1, TIM4 ch4, ch3, ch2
};
std::vector<Breath> g_breaths;

void tim3_probe() {
  // Compare interrupts come here too (a channel's flag, stale from before its
  // start, is served as soon as its interrupt is enabled): only updates step.
  sim::Timer &t = *sim::timer(3);
  const bool update = (t.sr() & t.dier() & sim::Timer::kUif) != 0;
  TIM3_IRQHandler();
  if (!update) return;
  Breath b{sim::kernel().now(), brightnesscntr, {}};
  const uint32_t chans[3] = {TIM_CHANNEL_3, TIM_CHANNEL_2, TIM_CHANNEL_1};
  for (int i = 0; i < 3; ++i) b.ccr[i] = sim::timer(3)->ccr(static_cast<int>(chans[i] >> 2));
  const uint32_t chans4[3] = {TIM_CHANNEL_4, TIM_CHANNEL_3, TIM_CHANNEL_2};
  for (int i = 0; i < 3; ++i) b.ccr[3 + i] = sim::timer(4)->ccr(static_cast<int>(chans4[i] >> 2));
  g_breaths.push_back(b);
}

class Lights : public BoardTest {
 protected:
  void SetUp() override {
    g_breaths.clear();
    vectors_.take_over();
    vectors_.set(TIM3_IRQn, tim3_probe);
    BoardTest::SetUp();
    record_calls(true);
  }
  void TearDown() override {
    BoardTest::TearDown();
    vectors_.give_back();
  }
  void on_channel(sim::Time t, int timer, int channel, bool running, uint32_t compare) override {
    channels.push_back({t, timer, channel, running, compare});
  }
  sim::Time first_call(const std::string &op, sim::Time from = 0) const {
    for (const Call &c : calls) {
      if (c.op == op && c.t >= from) return c.t;
    }
    return sim::kNever;
  }
  // Trace lines from index `mark` that contain `needle`.
  std::vector<std::string> since(size_t mark, const std::string &needle) const {
    std::vector<std::string> out;
    for (size_t i = mark; i < trace.lines.size(); ++i) {
      if (trace.lines[i].find(needle) != std::string::npos) out.push_back(trace.lines[i]);
    }
    return out;
  }
  static std::string colours(int gun) { return sim::Lights::colour_name(sim::lights().colours(gun)); }

  struct ChannelEvent {
    sim::Time t;
    int timer, channel;
    bool running;
    uint32_t compare;
  };
  std::vector<ChannelEvent> channels;
  VectorTable vectors_;
};

TEST_F(Lights, DarkUntilTheFirstMainLoopPassThenBlue) {
  run_until_s(5.9);
  EXPECT_TRUE(trace_with("light").empty());
  EXPECT_EQ(colours(1), "dark");
  EXPECT_EQ(colours(2), "dark");
  // The tick has been selecting colours and TIM3 breathing all along.
  EXPECT_EQ(bluests, 1U);
  EXPECT_GT(g_breaths.size(), 700U);
  run_until_s(6.5);
  // The first pass sends the insulation frame and pauses 10 ms, then lights.
  const sim::Time loop = first_call("HAL_IWDG_Refresh");
  ASSERT_NE(loop, sim::kNever);
  sim::Time pass = sim::kNever;
  for (const Call &c : calls) {
    if (c.t >= loop && c.op == "HAL_TIM_PWM_Stop_IT" && c.priority == sim::kThreadPriority) {
      pass = c.t;
      break;
    }
  }
  EXPECT_NEAR(sim::to_seconds(pass - loop), 0.011, 0.001);
  const auto lines = trace_with("light");
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], sim::format_time(pass) + " light gun1 blue");
  EXPECT_EQ(lines[1], sim::format_time(pass) + " light gun2 blue");
  // TIM4 first counts from the first gun 2 operation.
  EXPECT_TRUE(sim::timer(4)->counter_enabled());
  EXPECT_TRUE(sim::timer(3)->running(0));
  EXPECT_TRUE(sim::timer(4)->running(1));
}

// --- Colour selection ------------------------------------------------------------

struct ColourCase {
  const char *name;
  void (*pre)();  // the gun states before, settled
  void (*apply)();
  void (*undo)();
  const char *gun1, *gun2;          // while applied
  const char *after1, *after2;      // once undone
};

void press_stop() { sim::world().set_input("USER_IN3", false); }
void release_stop() { sim::world().set_input("USER_IN3", true); }
void charging1() { chrgsts.charging_G1 = 1; }
void charging2() { chrgsts.charging_G2 = 1; }

const ColourCase kColourCases[] = {
    {"charging1", nullptr, [] { chrgsts.charging_G1 = 1; }, [] { chrgsts.charging_G1 = 0; }, "green", "blue", "blue", "blue"},
    {"charging2", nullptr, [] { chrgsts.charging_G2 = 1; }, [] { chrgsts.charging_G2 = 0; }, "blue", "green", "blue", "blue"},
    {"fault1", nullptr, [] { chrgsts.G1_fault = 1; }, [] { chrgsts.G1_fault = 0; }, "red", "blue", "blue", "blue"},
    {"fault2_while_charging", charging2, [] { chrgsts.G2_fault = 1; }, [] { chrgsts.G2_fault = 0; },
     "blue", "red", "blue", "green"},
    {"rcd1", nullptr, [] { sim::world().set_input("USER_IN6", true); }, [] { sim::world().set_input("USER_IN6", false); },
     "red", "blue", "blue", "blue"},
    {"rcd2", nullptr, [] { sim::world().set_input("USER_IN1", true); }, [] { sim::world().set_input("USER_IN1", false); },
     "blue", "red", "blue", "blue"},
    {"rcd1_and_fault2", nullptr, [] { sim::world().set_input("USER_IN6", true); chrgsts.G2_fault = 1; },
     [] { sim::world().set_input("USER_IN6", false); chrgsts.G2_fault = 0; }, "red", "red", "blue", "blue"},
    {"both_faults", nullptr, [] { chrgsts.G1_fault = 1; chrgsts.G2_fault = 1; },
     [] { chrgsts.G1_fault = 0; chrgsts.G2_fault = 0; }, "red", "red", "blue", "blue"},
    {"emergency_stop_while_charging", charging1, press_stop, release_stop, "red", "red",
     "green", "blue"},
    {"spd", nullptr, [] { sim::world().set_input("USER_IN7", false); }, [] { sim::world().set_input("USER_IN7", true); },
     "red", "red", "blue", "blue"},
    {"ground_fault_while_charging", charging2, [] { sim::world().set_input("USER_IN4", true); },
     [] { sim::world().set_input("USER_IN4", false); }, "red", "red", "blue", "green"},
    {"fault1_charging2", charging2, [] { chrgsts.G1_fault = 1; }, [] { chrgsts.G1_fault = 0; }, "red",
     "green", "blue", "green"},
};

class LightColour : public Lights, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(LightColour, FollowsFaultsAndChargingAndComesBack) {
  const ColourCase &c = GetParam();
  if (c.pre != nullptr) c.pre();
  run_until_s(7);
  const std::string before[2] = {colours(1), colours(2)};
  const size_t mark = trace.lines.size();
  c.apply();
  run_for_ms(200);  // inputs trip after 50 ms
  EXPECT_EQ(colours(1), c.gun1);
  EXPECT_EQ(colours(2), c.gun2);
  // One change per gun that changed, straight to the new colour.
  for (int gun = 1; gun <= 2; ++gun) {
    const std::string want = gun == 1 ? c.gun1 : c.gun2;
    const auto lines = since(mark, "light gun" + std::to_string(gun));
    if (want == before[gun - 1]) {
      EXPECT_TRUE(lines.empty()) << gun;
    } else {
      ASSERT_EQ(lines.size(), 1U) << gun;
      EXPECT_NE(lines[0].find(" " + want), std::string::npos) << lines[0];
    }
  }
  c.undo();
  run_for_ms(200);
  EXPECT_EQ(colours(1), c.after1);
  EXPECT_EQ(colours(2), c.after2);
  // At most one colour runs per gun at any time, and never dark in between.
  EXPECT_TRUE(since(mark, "dark").empty());
  EXPECT_TRUE(since(mark, "+").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, LightColour, ::testing::ValuesIn(kColourCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Lights, DoorLockAcMainsLoadSharingAndASilentMonitorChangeNothing) {
  run_until_s(7);
  ASSERT_EQ(imd1_errorFlag, 1U);  // no monitor on the line: silent since 5 s
  const size_t mark = trace.lines.size();
  record_calls(false);
  for (const char *in : {"USER_IN2", "USER_IN5", "USER_IN8", "USER_IN9"}) sim::world().set_input(in, true);
  run_for_ms(300);
  ASSERT_EQ(SWstatus & 0x12U, 0x12U);  // door lock and AC mains tripped
  ASSERT_EQ(SWstatus_2 & 0x06U, 0x06U);
  EXPECT_TRUE(since(mark, "light").empty());
  EXPECT_EQ(colours(1), "blue");
  EXPECT_EQ(colours(2), "blue");
  EXPECT_EQ(change, 0U);
}

TEST_F(Lights, RedReappliedOnEveryPassKeepsItsChannelRunning) {
  run_until_s(7);
  const size_t mark = trace.lines.size();
  const size_t ch_mark = channels.size();
  const uint64_t updates = sim::timer(3)->updates();
  chrgsts.G1_fault = 1;
  const sim::Time from = now();
  run_for_ms(1000);
  EXPECT_EQ(colours(1), "red");
  // The application runs after every tick, and its start of the red channel
  // is refused each time.
  size_t starts = 0;
  for (const Call &c : calls) {
    if (c.t >= from && c.op == "HAL_TIM_PWM_Start_IT" && c.priority == sim::kThreadPriority) ++starts;
  }
  EXPECT_GE(starts, 990U);
  // One change to red, and the red channel never stopped after it.
  const auto lines = since(mark, "light gun1");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("red"), std::string::npos);
  bool red_running = false;
  for (size_t i = ch_mark; i < channels.size(); ++i) {
    const ChannelEvent &e = channels[i];
    if (e.timer != 3 || e.channel != 3) continue;
    if (red_running) {
      EXPECT_TRUE(e.running) << sim::format_time(e.t);
    }
    if (e.running) red_running = true;
  }
  EXPECT_TRUE(red_running);
  // TIM3's counter never halted: it kept its 123.7 updates a second.
  const uint64_t n = sim::timer(3)->updates() - updates;
  EXPECT_GE(n, 123U);
  EXPECT_LE(n, 124U);
  // Gun 2 was left as it was.
  EXPECT_TRUE(since(mark, "light gun2").empty());
  chrgsts.G1_fault = 0;
}

TEST_F(Lights, GreenToBlueSwitchesOnceAndThenRestsWithoutRequests) {
  run_until_s(7);
  chrgsts.charging_G1 = 1;
  run_for_ms(50);
  chrgsts.charging_G1 = 0;
  run_for_ms(5);
  EXPECT_EQ(colours(1), "blue");
  const sim::Time from = now();
  run_for_ms(200);
  for (const Call &c : calls) {
    if (c.t >= from && c.priority == sim::kThreadPriority) {
      EXPECT_NE(c.op, "HAL_TIM_PWM_Stop_IT") << sim::format_time(c.t);
    }
  }
  const auto lines = trace_with("light gun1");
  ASSERT_EQ(lines.size(), 3U);  // blue at start-up, green, blue
  EXPECT_NE(lines[2].find("blue"), std::string::npos);
}

TEST_F(Lights, ARefusedStartLeavesTheGunDarkAndHaltsItsTimerUntilTheNextStart) {
  run_until_s(7);
  const size_t mark = trace.lines.size();
  // Blue to green: blue stops (TIM3's last channel: the counter halts), and
  // the green start is refused.
  sim::fail_next("HAL_TIM_PWM_Start_IT", 1);
  chrgsts.charging_G1 = 1;
  run_for_ms(5);
  const auto lines = since(mark, "light gun1");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find(" light gun1 dark"), std::string::npos);
  EXPECT_FALSE(sim::timer(3)->counter_enabled());
  const uint64_t updates = sim::timer(3)->updates();
  const uint16_t level = brightnesscntr;
  run_for_ms(100);
  EXPECT_EQ(sim::timer(3)->updates(), updates);  // no breathing either
  EXPECT_EQ(brightnesscntr, level);
  // The next change starts a channel, and with it the counter.
  chrgsts.charging_G1 = 0;
  run_for_ms(100);
  EXPECT_EQ(colours(1), "blue");
  EXPECT_TRUE(sim::timer(3)->counter_enabled());
  EXPECT_GE(sim::timer(3)->updates(), updates + 11);
  EXPECT_EQ(colours(2), "blue");  // gun 2 untouched throughout
}

// --- Breathing -----------------------------------------------------------------

TEST_F(Lights, BreathingRisesFromZeroThenSwingsBetween9And100Every366Updates) {
  run_until_s(9);
  ASSERT_GE(g_breaths.size(), 1000U);
  // First update: no step; then one step every second update.
  EXPECT_EQ(g_breaths[0].level, 0U);
  for (size_t u = 2; u <= 200; u += 2) {
    ASSERT_EQ(g_breaths[u - 1].level, u / 2) << u;
    ASSERT_EQ(g_breaths[u].level, u / 2) << u;
  }
  // Held at 100 by the step that would reach 101 (the first rise took 202
  // updates, 1.63 s), then down to 9 and up again.
  EXPECT_EQ(g_breaths[201].level, 100U);
  EXPECT_EQ(g_breaths[203].level, 99U);
  uint16_t lo = 1000, hi = 0;
  for (size_t i = 0; i < g_breaths.size(); ++i) {
    hi = std::max(hi, g_breaths[i].level);
    if (i >= 384) lo = std::min(lo, g_breaths[i].level);
  }
  EXPECT_EQ(hi, 100U);
  EXPECT_EQ(lo, 9U);
  EXPECT_EQ(g_breaths[383].level, 9U);
  EXPECT_EQ(g_breaths[385].level, 10U);
  for (size_t i = 202; i + 366 < g_breaths.size(); ++i) ASSERT_EQ(g_breaths[i].level, g_breaths[i + 366].level) << i;
  // 366 updates: 2.958 s.
  EXPECT_EQ(g_breaths[568].t - g_breaths[202].t, 366 * kLightPeriod);
  EXPECT_NEAR(sim::to_seconds(366 * kLightPeriod), 2.958, 0.001);
  // Every update writes the level to all six channels, lit or not.
  for (const Breath &b : g_breaths) {
    for (uint32_t c : b.ccr) ASSERT_EQ(c, b.level);
  }
}

TEST_F(Lights, BothGunsBreatheInStep) {
  run_until_s(8);
  // Lit channels of both guns, sampled at every TIM3 update: each follows the
  // written level from its own timer's next update, so within one step.
  const sim::Timer &t3 = *sim::timer(3);
  const sim::Timer &t4 = *sim::timer(4);
  for (int i = 0; i < 300; ++i) {
    run_for_ms(8.082);
    const int a = static_cast<int>(t3.active_ccr(0));
    const int b = static_cast<int>(t4.active_ccr(1));
    ASSERT_LE(std::abs(a - b), 1) << i;
    ASSERT_LE(a, 100);
  }
}

// --- Reset ---------------------------------------------------------------------

TEST_F(Lights, ResetDarkensTheLightsAndStopsTheFansUntilTheFirmwareStartsThemAgain) {
  run_until_s(8);
  const size_t mark = trace.lines.size();
  k().external_reset();
  EXPECT_EQ(colours(1), "dark");
  EXPECT_EQ(sim::lights().fan(1), -1);
  const auto dark = since(mark, "light");
  ASSERT_EQ(dark.size(), 2U);
  EXPECT_EQ(dark[0], sim::format_time(now()) + " light gun1 dark");
  const auto off = since(mark, "pwm fan");
  ASSERT_EQ(off.size(), 2U);
  EXPECT_EQ(off[0], sim::format_time(now()) + " pwm fan1 off");
  run_for_ms(6500);
  EXPECT_EQ(colours(1), "blue");
  EXPECT_EQ(colours(2), "blue");
  EXPECT_EQ(since(mark, "light").size(), 4U);
}

// --- Fans ------------------------------------------------------------------------

TEST_F(Lights, FanOutputsFromTheStartToTheFirstDecisions) {
  run_until_s(7);
  const sim::Time start = first_call("HAL_TIM_PWM_Start_IT");
  ASSERT_NE(start, sim::kNever);
  const auto fan1 = trace_with("pwm fan1");
  ASSERT_GE(fan1.size(), 3U);
  // Compare 0 from the start, 30 once the first update has written it and the
  // next has loaded it, 100 after the first decision (no charging, 0 degrees).
  EXPECT_EQ(fan1[0], sim::format_time(start) + " pwm fan1 0");
  EXPECT_EQ(fan1[1], sim::format_time(start + 2 * kFanPeriod) + " pwm fan1 30");
  EXPECT_NE(fan1[2].find(" pwm fan1 100"), std::string::npos);
  EXPECT_NEAR(std::stod(fan1[2]), 6.0, 0.05);
  EXPECT_EQ(trace_with("pwm fan2").size(), fan1.size());
  // Charging: full drive from the next decision, within a second.
  chrgsts.charging_G1 = 1;
  run_for_ms(1100);
  EXPECT_EQ(sim::lights().fan(1), 0);
  EXPECT_EQ(sim::lights().fan(2), 0);
  EXPECT_EQ(sim::timer(2)->active_ccr(1), 0U);
  chrgsts.charging_G1 = 0;
}

TEST_F(Lights, FanTimerUpdatesAt14851Hz) {
  run_until_s(7);
  const uint64_t before = sim::timer(2)->updates();
  run_for_ms(10000);
  // 48 MHz / 32 / 101 = 14 851.49 Hz.
  const uint64_t n = sim::timer(2)->updates() - before;
  EXPECT_GE(n, 148514U);
  EXPECT_LE(n, 148515U);
  EXPECT_EQ(sim::timer(2)->period(), kFanPeriod);
}

}  // namespace
