// Field input supervision in the 1 ms tick: the counting filter of each of
// the nine inputs, the emergency stop's actions, the status bytes and their
// copy into the status frame. A probe behind the SysTick vector sets the
// input levels before each sample and records the outcome after it.
#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "ctrllink.h"
#include "main.h"
#include "models/gpio.h"
#include "stm32f4xx_it.h"
#include "tim.h"
#include "vector_table.h"
#include "world/can_bus.h"

using namespace brenlo_test;

namespace {

struct Sample {
  sim::Time t;
  uint8_t sw, sw2, frame0, frame6;
  uint8_t imd_before, imd_after;
  int tick_writes;  // pin writes the tick made
  uint8_t loadshare;
};

std::vector<Sample> g_samples;
std::function<void(int)> g_before;  // tick number from arming, 1-based
int g_tick = 0;
bool g_armed = false;
int g_writes = 0;

void systick_probe() {
  if (!g_armed) {
    SysTick_Handler();
    return;
  }
  ++g_tick;
  if (g_before) g_before(g_tick);
  const uint8_t imd = imd1_errorFlag;
  g_writes = 0;
  SysTick_Handler();
  g_samples.push_back({sim::kernel().now(), SWstatus, SWstatus_2, can2TX_msg_2[can2TX_SWstatus],
                       can2TX_msg_2[can2TX_SWstatus_2], imd, imd1_errorFlag, g_writes, loadshare_stop});
}

// Healthy levels: USER_IN3 and USER_IN7 rest high, the others low.
bool healthy_high(const std::string &label) { return label == "USER_IN3" || label == "USER_IN7"; }

class Inputs : public BoardTest {
 protected:
  void SetUp() override {
    g_samples.clear();
    g_before = nullptr;
    g_tick = 0;
    g_armed = false;
    vectors_.take_over();
    vectors_.set(SysTick_IRQn, systick_probe);
    BoardTest::SetUp();
    record_calls(true);  // the probe counts the tick's pin writes
    // After the start-up: AC mains closed by the end-of-start-up check.
    run_until_s(7);
  }
  void TearDown() override {
    g_armed = false;
    g_before = nullptr;
    BoardTest::TearDown();
    vectors_.give_back();
  }
  void on_call(sim::Time t, std::string_view op) override {
    BoardTest::on_call(t, op);
    if (g_armed && op == "HAL_GPIO_WritePin" && k().execution_priority() == 15) ++g_writes;
    // A held interrupt let in at this call, on this tick: it is taken at the
    // call's own preemption point, before the operation acts.
    if (release_tick_ > 0 && g_tick == release_tick_ && op == release_op_ && k().execution_priority() == 15) {
      release_tick_ = 0;
      k().enable_irq(held_irq_, true);
    }
  }
  int release_tick_ = 0;
  std::string release_op_;
  IRQn_Type held_irq_ = CAN2_RX0_IRQn;

  void arm(std::function<void(int)> before) {
    g_before = std::move(before);
    g_tick = 0;
    g_samples.clear();
    g_armed = true;
  }
  void run_ticks(int n) {
    const int until = g_tick + n;
    while (g_tick < until) run_for_ms(0.5);
  }
  const Sample &sample(int tick) const { return g_samples.at(static_cast<size_t>(tick - 1)); }

  // Drive `label` to its active (true) or normal level.
  void drive(const std::string &label, bool active_high, bool active) {
    sim::world().set_input(label, active == active_high);
  }

  VectorTable vectors_;
};

// --- The nine rows ---------------------------------------------------------------

struct Row {
  const char *name;
  const char *label;
  bool active_high;
  volatile uint8_t *flag;
  int status;  // 1: SWstatus, 2: SWstatus_2
  uint8_t mask;
  volatile uint8_t *active_count;
  volatile uint8_t *normal_count;
};

const Row kRows[] = {
    {"emergency_stop", "USER_IN3", false, &Emergency_stop, 1, 0x01, &Emergency_stop_count, &Emergency_start_count},
    {"door_lock", "USER_IN2", true, &doorlock1_stop, 1, 0x02, &doorlock1_stop_count, &doorlock1_start_count},
    {"ground_fault", "USER_IN4", true, &GndFaultDetected, 1, 0x20, &GFD_stop_count, &GFD_start_count},
    {"ac_mains", "USER_IN5", true, &ACMAIN_stop, 1, 0x10, &ACMain_stop_count, &ACMain_start_count},
    {"rcd1", "USER_IN6", true, &RCD1_detect, 1, 0x40, &PRECharge_stop_count_2, &PRECharge_start_count_2},
    {"rcd2", "USER_IN1", true, &RCD2_detect, 2, 0x01, &PRECharge_stop_count_1, &PRECharge_start_count_1},
    {"load_sharing1", "USER_IN8", true, &loadshare_stop, 2, 0x02, &loadshare_stop_count, &loadshare_start_count},
    {"load_sharing2", "USER_IN9", true, &loadshare_stop, 2, 0x04, &loadshare2_stop_count, &loadshare2_start_count},
    {"spd", "USER_IN7", false, &SPD_detect, 1, 0x80, &SPD_stop_count, &SPD_start_count},
};

uint8_t status_of(const Sample &s, const Row &r) { return r.status == 1 ? s.sw : s.sw2; }

struct TripCase {
  const Row *row;
  int active_samples;
};

class InputTrip : public Inputs, public ::testing::WithParamInterface<TripCase> {};

TEST_P(InputTrip, TripsOnThe50thActiveSampleNotThe49th) {
  const Row &r = *GetParam().row;
  const int n = GetParam().active_samples;
  const bool trips = n >= 50;
  arm([&](int tick) { drive(r.label, r.active_high, tick <= n); });
  run_ticks(n + 20);
  for (int i = 1; i <= n + 20; ++i) {
    const bool tripped = trips && i >= 50;
    ASSERT_EQ((status_of(sample(i), r) & r.mask) != 0, tripped) << r.name << " tick " << i;
  }
  // Whatever else holds a status bit, only this one moved.
  const uint8_t others1 = static_cast<uint8_t>(sample(n + 20).sw & ~(r.status == 1 ? r.mask : 0) & ~0x04U);
  const uint8_t others2 = static_cast<uint8_t>(sample(n + 20).sw2 & ~(r.status == 2 ? r.mask : 0));
  EXPECT_EQ(others1, 0U) << r.name;
  EXPECT_EQ(others2, 0U) << r.name;
  EXPECT_EQ(*r.flag, trips ? 1U : 0U) << r.name;
  if (r.flag == &Emergency_stop) {
    // The trip opens AC mains on that very tick, and only then.
    EXPECT_EQ(pin("USER_OUT4"), trips ? '1' : '0');
    EXPECT_EQ(chrgsts.empress, trips ? 1U : 0U);
    for (int i = 1; i <= n + 20; ++i) EXPECT_EQ(sample(i).tick_writes, trips && i == 50 ? 1 : 0) << i;
    if (trips) {
      EXPECT_EQ(starttimeouttick, 30U);
    }
  }
}

std::vector<TripCase> trip_cases() {
  std::vector<TripCase> v;
  for (const Row &r : kRows) {
    v.push_back({&r, 49});
    v.push_back({&r, 50});
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Rows, InputTrip, ::testing::ValuesIn(trip_cases()), [](const auto &info) {
  return std::string(info.param.row->name) + "_" + std::to_string(info.param.active_samples);
});

// After a trip the normal-side count kept what it had: the release follows
// 51 - k samples after the return, k being the normal samples counted since
// the last periodic release.
struct ReleaseCase {
  int normal_before;
  int release_after;
};

class InputRelease : public Inputs, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(InputRelease, EmergencyStopReleasesOneTo51SamplesAfterTheReturn) {
  const int k = GetParam().normal_before;
  // Start right after a periodic release: both counts at 0.
  while (!(Emergency_start_count == 0 && Emergency_stop_count == 0)) run_for_ms(1);
  int back = -1;
  arm([&](int tick) {
    if (tick == k + 51) back = tick;
    const bool active = tick > k && tick <= k + 50;
    drive("USER_IN3", false, active);
  });
  starttimeouttick = 0;
  run_ticks(k + 120);
  ASSERT_EQ(sample(k + 50).sw & 0x01U, 0x01U);  // tripped on the 50th active sample
  int released = -1;
  for (int i = back; i <= k + 120; ++i) {
    if ((sample(i).sw & 0x01U) == 0) {
      released = i;
      break;
    }
  }
  ASSERT_GT(released, 0);
  EXPECT_EQ(released - back + 1, GetParam().release_after);
  EXPECT_EQ(Emergency_stop, 0U);
  EXPECT_EQ(chrgsts.empress, 0U);
  EXPECT_EQ(starttimeouttick, 30U);
  // The release does not close AC mains again.
  EXPECT_EQ(pin("USER_OUT4"), '1');
}

INSTANTIATE_TEST_SUITE_P(Counts, InputRelease,
                         ::testing::Values(ReleaseCase{0, 51}, ReleaseCase{25, 26}, ReleaseCase{50, 1}));

class InputAlternating : public Inputs, public ::testing::WithParamInterface<const Row *> {};

TEST_P(InputAlternating, TripsOnTick99ReleasesOn102AndRepeatsEvery102) {
  const Row &r = *GetParam();
  while (!(*r.active_count == 0 && *r.normal_count == 0)) run_for_ms(1);
  arm([&](int tick) { drive(r.label, r.active_high, tick % 2 == 1); });
  run_ticks(320);
  std::vector<int> trips, releases;
  bool was = false;
  for (int i = 1; i <= 320; ++i) {
    const bool on = (status_of(sample(i), r) & r.mask) != 0;
    if (on && !was) trips.push_back(i);
    if (!on && was) releases.push_back(i);
    was = on;
  }
  EXPECT_EQ(trips, (std::vector<int>{99, 201, 303})) << r.name;
  EXPECT_EQ(releases, (std::vector<int>{102, 204, 306})) << r.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, InputAlternating, ::testing::Values(&kRows[0], &kRows[1], &kRows[8]),
                         [](const auto &info) { return std::string(info.param->name); });

TEST_F(Inputs, HeldEmergencyStopReopensAcMainsAndResetsTheOffDelayEvery50ms) {
  const uint16_t ac_pin = USER_OUT4_Pin;
  arm([&](int tick) {
    drive("USER_IN3", false, true);
    // Between the trips something closes AC mains and counts the off-delay.
    if (tick == 75 || tick == 125 || tick == 175) {
      sim::gpio().write(3, 0, ac_pin);
      starttimeouttick = 3;
    }
  });
  const size_t mark = trace.lines.size();
  run_ticks(210);
  std::vector<int> writes;
  for (int i = 1; i <= 210; ++i) {
    if (sample(i).tick_writes > 0) writes.push_back(i);
  }
  EXPECT_EQ(writes, (std::vector<int>{50, 100, 150, 200}));
  EXPECT_EQ(pin("USER_OUT4"), '1');
  EXPECT_EQ(starttimeouttick, 30U);
  // Each re-close was undone at the next trip.
  std::vector<std::string> ac;
  for (size_t i = mark; i < trace.lines.size(); ++i) {
    const std::string &l = trace.lines[i];
    if (l.find("pin USER_OUT4 ") != std::string::npos) ac.push_back(l.substr(l.size() - 1));
  }
  EXPECT_EQ(ac, (std::vector<std::string>{"1", "0", "1", "0", "1", "0", "1"}));
}

// The controller's sixth close order arrives while the tick trips the
// emergency stop: at the tick's first pin read (before the flag is written),
// or at its AC mains write (after). AC mains ends open either way.
class EmergencyStopRace : public Inputs, public ::testing::WithParamInterface<const char *> {};

TEST_P(EmergencyStopRace, CloseOrderInsideTheTrippingTickLeavesAcMainsOpen) {
  const bool before = std::string(GetParam()) == "HAL_GPIO_ReadPin";
  run_until_s(31.2);
  ASSERT_EQ(startCAN, 1U);
  // AC mains open after a first press and release.
  sim::world().set_input("USER_IN3", false);
  run_for_ms(60);
  sim::world().set_input("USER_IN3", true);
  run_for_ms(60);
  ASSERT_EQ(Emergency_stop, 0U);
  ASSERT_EQ(pin("USER_OUT4"), '1');
  onstarttimeouttick = 5;  // five close orders counted: the next one closes
  // The order waits in the receive FIFO behind a held interrupt line.
  k().enable_irq(CAN2_RX0_IRQn, false);
  sim::CanFrame cmd;
  ASSERT_TRUE(sim::parse_frame("0A105695#23A5000037000000", cmd));
  sim::can_bus(2).send(cmd);
  run_for_ms(5);
  ASSERT_TRUE(k().pending(CAN2_RX0_IRQn));
  release_tick_ = 50;
  release_op_ = GetParam();
  const size_t mark = trace.lines.size();
  const size_t call_mark = calls.size();
  arm([&](int) { sim::world().set_input("USER_IN3", false); });
  run_ticks(60);
  EXPECT_FALSE(k().pending(CAN2_RX0_IRQn));
  EXPECT_EQ(sample(50).sw & 0x01U, 0x01U);
  // The order was taken inside the tripping tick, where asked.
  std::vector<std::string> order;
  for (size_t i = call_mark; i < calls.size(); ++i) {
    const Call &c = calls[i];
    if (c.t != sample(50).t) continue;
    if ((c.op == "HAL_GPIO_ReadPin" || c.op == "HAL_GPIO_WritePin") && c.priority == 15) order.push_back(c.op);
    if (c.op == "HAL_CAN_GetRxMessage" && c.priority == 0) order.push_back("rx");
  }
  ASSERT_GE(order.size(), 3U);
  if (before) {
    EXPECT_EQ(order[0], "HAL_GPIO_ReadPin");
    EXPECT_EQ(order[1], "rx");
  } else {
    const auto w = std::find(order.begin(), order.end(), "HAL_GPIO_WritePin");
    ASSERT_NE(w, order.end());
    ASSERT_NE(w + 1, order.end());
    EXPECT_EQ(*(w + 1), "rx");
  }
  // Before the flag the order closes AC mains and the trip opens it at once;
  // after it the order is vetoed. Open in the end, either way.
  std::vector<std::string> ac;
  for (size_t i = mark; i < trace.lines.size(); ++i) {
    const std::string &l = trace.lines[i];
    if (l.find("pin USER_OUT4 ") != std::string::npos) ac.push_back(l.substr(l.find("pin")));
  }
  if (before) {
    EXPECT_EQ(ac, (std::vector<std::string>{"pin USER_OUT4 0", "pin USER_OUT4 1"}));
  } else {
    EXPECT_TRUE(ac.empty());
  }
  EXPECT_EQ(pin("USER_OUT4"), '1');
  EXPECT_EQ(Emergency_stop, 1U);
}

INSTANTIATE_TEST_SUITE_P(Points, EmergencyStopRace, ::testing::Values("HAL_GPIO_ReadPin", "HAL_GPIO_WritePin"),
                         [](const auto &info) {
                           return std::string(info.param) == "HAL_GPIO_ReadPin" ? "before_the_flag" : "after_the_flag";
                         });

TEST_F(Inputs, PeriodicReleaseAtRestLeavesEmpressAndTheOffDelayAlone) {
  chrgsts.empress = 1;
  starttimeouttick = 7;
  arm(nullptr);
  run_ticks(120);  // two periodic releases of every input
  EXPECT_EQ(chrgsts.empress, 1U);
  EXPECT_EQ(starttimeouttick, 7U);
  chrgsts.empress = 0;
}

TEST_F(Inputs, LoadSharingInputsShareOneFlagButNotTheirBits) {
  arm([&](int tick) {
    sim::world().set_input("USER_IN8", true);
    sim::world().set_input("USER_IN9", tick <= 60);
  });
  run_ticks(160);
  EXPECT_EQ(sample(50).sw2 & 0x06U, 0x06U);
  // USER_IN9 back low at 61: released when its normal count, which a trip
  // leaves alone, reaches 51: within 51 samples.
  int released = -1;
  for (int i = 61; i <= 160; ++i) {
    if ((sample(i).sw2 & 0x04U) == 0) {
      released = i;
      break;
    }
  }
  ASSERT_GT(released, 0);
  EXPECT_LE(released, 111);
  EXPECT_EQ(sample(released).sw2 & 0x02U, 0x02U);  // load sharing 1 still tripped
  // The release cleared the shared flag; USER_IN8's next trip, 50 samples
  // after its last, sets it again (and USER_IN9's periodic releases at rest
  // clear it: the last event wins).
  EXPECT_EQ(sample(released).loadshare, 0U);
  const int retrip = (released / 50 + 1) * 50;
  EXPECT_EQ(sample(retrip - 1).loadshare, 0U);
  EXPECT_EQ(sample(retrip).loadshare, 1U);
  EXPECT_EQ(sample(160).sw2 & 0x06U, 0x02U);
}

TEST_F(Inputs, StatusBytesAreWholeAndCopiedAtTheEndOfEveryTick) {
  // A busy stretch: every input moves, and the monitor goes silent and back.
  const char *const labels[] = {"USER_IN1", "USER_IN2", "USER_IN3", "USER_IN4", "USER_IN5",
                                "USER_IN6", "USER_IN7", "USER_IN8", "USER_IN9"};
  arm([&](int tick) {
    for (int i = 0; i < 9; ++i) {
      const bool away = ((tick / (37 + 11 * i)) % 2) == 1;
      sim::world().set_input(labels[i], away != healthy_high(labels[i]));
    }
    if (tick == 300) imd1_timeouttick = 200;  // an accepted block
  });
  run_ticks(1500);
  int imd_changes = 0;
  uint8_t seen1 = 0, seen2 = 0;
  for (int i = 1; i <= 1500; ++i) {
    const Sample &s = sample(i);
    ASSERT_EQ(s.frame0, s.sw) << i;
    ASSERT_EQ(s.frame6, s.sw2) << i;
    ASSERT_EQ(s.sw & 0x08U, 0U) << i;
    ASSERT_EQ(s.sw2 & 0xF8U, 0U) << i;
    if (s.imd_before == s.imd_after) {
      ASSERT_EQ((s.sw & 0x04U) != 0, s.imd_before == 1U) << i;
    }
    if (i > 1 && ((sample(i - 1).sw ^ s.sw) & 0x04U) != 0) ++imd_changes;
    seen1 = static_cast<uint8_t>(seen1 | s.sw);
    seen2 = static_cast<uint8_t>(seen2 | s.sw2);
  }
  EXPECT_EQ(imd_changes, 1);  // silent at the start, cleared by the block
  EXPECT_EQ(seen1, 0xF7U);    // every bit but 3 was set at some point
  EXPECT_EQ(seen2, 0x07U);
}

}  // namespace
