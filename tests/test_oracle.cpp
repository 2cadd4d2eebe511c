// The safety oracle on its own: fed what the outside world would see of a
// board that breaks one rule, it names the rule; fed the same with the rule
// kept, it stays quiet. Then the real firmware under the oracle through the
// rules' edges (the sixth close order, the 31st open order, the emergency
// stop, the gate), quiet.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "core/kernel.h"
#include "core/ops.h"
#include "oracle.h"
#include "world/can_bus.h"
#include "world/serial_line.h"
#include "world/world.h"

using namespace brenlo_test;

namespace {
// Each entry of kCases pairs a hand-written run that breaks one rule with one that keeps it, and
// each run is played into a fresh Feed, which turns calls such as pin(), ac() and serial() into
// the calls SafetyOracle hears as an observer. The broken run has to leave a violation containing
// the expected words, the kept run none at all. The fixture further down hangs the same oracle on
// the simulated kernel and drives the board itself. Rules about something that fails to happen
// need poll() as well, since no event announces them, so both halves poll as time passes.
constexpr sim::Time kMs = sim::kUnitsPerSecond / 1000;
sim::Time at_s(double s) { return static_cast<sim::Time>(s * static_cast<double>(sim::kUnitsPerSecond)); }

// Order bytes of a command frame: kOn closes a contactor and kOff opens it. The pins answer with
// '0' for closed and '1' for open.
constexpr uint8_t kOn = 0xA5, kOff = 0x5A;

// A board as the outside sees it, written by hand.
struct Feed {
  SafetyOracle o;

  // Power-on, the pins set up, AC mains closed at the end of start-up.
  Feed() {
    sim::world().defaults();
    sim::monitor_line().defaults();
    o.on_reset(0, sim::ResetCause::PowerOn);
    // All seven outputs start open; output 4, AC mains, closes at 6.00324 s. Because of that close
    // a run can begin directly with open orders.
    for (int c = 1; c <= 7; ++c) pin(at_s(0.00124), c, '1');
    pin(at_s(6.00324), 4, '0');
  }
  void pin(sim::Time t, int c, char level) { o.on_pin(t, "USER_OUT" + std::to_string(c), level); }
  void input(sim::Time t, int i, int level) { o.on_input(t, "USER_IN" + std::to_string(i), level); }
  static sim::CanFrame frame(uint32_t id, std::vector<uint8_t> b) {
    sim::CanFrame f;
    f.id = id;
    f.ext = true;
    f.dlc = 8;
    for (size_t i = 0; i < 8 && i < b.size(); ++i) f.data[i] = b[i];
    return f;
  }
  // A command frame ordering AC mains (byte 1) and nothing else.
  void ac(sim::Time t, uint8_t order) { o.on_can(t, 2, sim::CanDir::Rx, frame(0x0A105695, {35, order, 0, 55})); }
  // As the contactor cases use them, byte 1 orders AC mains, byte 2 output 1 and byte 7 output 2;
  // 35 and 55 stand in bytes 0 and 3 of each command fed here.
  void command(sim::Time t, std::vector<uint8_t> b) { o.on_can(t, 2, sim::CanDir::Rx, frame(0x0A105695, b)); }
  void status(sim::Time t, std::vector<uint8_t> b) { o.on_can(t, 2, sim::CanDir::Tx, frame(0x0A100100, b)); }
  void insulation(sim::Time t, std::vector<uint8_t> b) { o.on_can(t, 2, sim::CanDir::Tx, frame(0x0A100102, b)); }
  // Characters back to back at 9600 baud from t, the last ending at the
  // returned time; `bad` marks one with a line error.
  sim::Time serial(sim::Time t, std::vector<uint8_t> bytes, int bad = -1) {
    const sim::Time ch = sim::monitor_line().char_time();
    for (size_t i = 0; i < bytes.size(); ++i) {
      // The time moves on before the call because a character is heard when it ends: four
      // characters from t are reported one to four character times after t. An index of -1 marks
      // none.
      t += ch;
      o.on_serial(t, bytes[i], static_cast<int>(i) == bad ? "noise" : "");
    }
    return t;
  }
  // `n` AC mains orders, 20 ms apart, from t; returns the time of the last.
  sim::Time orders(sim::Time t, uint8_t order, int n) {
    for (int i = 0; i < n; ++i, t += 20 * kMs) ac(t, order);
    // The loop has stepped once past the last order. Six orders from t fall at 0 to 100 ms, the
    // loop ends at 120 ms, and 100 ms is the time returned.
    return t - 20 * kMs;
  }
  void poll_to(sim::Time to) {
    for (sim::Time t = at_s(6.1); t <= to; t += 10 * kMs) o.poll(t);
  }
};

struct Case {
  const char *rule;
  const char *caught_as;
  std::function<void(Feed &)> broken;
  std::function<void(Feed &)> kept;
};

// The gate opens 450 ticks (30.04 s) after the tick starts, a few ms after
// the pins' set-up.
const sim::Time kOpen = at_s(30.1);

// A broken run may set off other rules too, but a kept run must satisfy all of them at once. A new
// rule in the oracle can therefore call for extra events in these runs.
const Case kCases[] = {
    {"the emergency stop opens AC mains within its filter's time", "still closed",
     [](Feed &f) {
       // Level 0 on input 3 is the pressed stop. Nothing opens the contactor here, so it is the
       // polling up to 10.2 s that has to notice it; the kept run opens it 49.9 ms after the
       // press.
       f.input(at_s(10), 3, 0);
       f.poll_to(at_s(10.2));
     },
     [](Feed &f) {
       f.input(at_s(10), 3, 0);
       f.pin(at_s(10.0499), 4, '1');
       f.poll_to(at_s(10.2));
     }},
    {"AC mains never closes while the stop is held", "while the emergency stop is latched",
     [](Feed &f) {
       f.input(kOpen, 3, 0);
       f.pin(kOpen + 50 * kMs, 4, '1');
       const sim::Time t = f.orders(kOpen + 60 * kMs, kOn, 6);
       f.pin(t + 10 * sim::kUnitsPerSecond / 1000000, 4, '0');
     },
     [](Feed &f) {
       f.input(kOpen, 3, 0);
       f.pin(kOpen + 50 * kMs, 4, '1');
       f.input(kOpen + 100 * kMs, 3, 1);
       // Released 51 samples later at the latest; counted from there.
       const sim::Time t = f.orders(kOpen + 200 * kMs, kOn, 6);
       f.pin(t + 10 * sim::kUnitsPerSecond / 1000000, 4, '0');
     }},
    {"AC mains closes only on the sixth counted close order", "cannot be the sixth",
     [](Feed &f) {
       f.orders(kOpen, kOff, 31);
       // 31 orders 20 ms apart end 600 ms after the first, so this opening answers the 31st. The
       // five close orders then end at 1080 ms, one short of the sixth, which the kept run sends
       // at 1100 ms.
       f.pin(kOpen + 600 * kMs + 10 * sim::kUnitsPerSecond / 1000000, 4, '1');
       const sim::Time t = f.orders(kOpen + 1000 * kMs, kOn, 5);
       f.pin(t + 10 * sim::kUnitsPerSecond / 1000000, 4, '0');
     },
     [](Feed &f) {
       f.orders(kOpen, kOff, 31);
       f.pin(kOpen + 600 * kMs + 10 * sim::kUnitsPerSecond / 1000000, 4, '1');
       const sim::Time t = f.orders(kOpen + 1000 * kMs, kOn, 6);
       f.pin(t + 10 * sim::kUnitsPerSecond / 1000000, 4, '0');
     }},
    {"AC mains opens on the 31st open order after the start-up close", "cannot be the 31st",
     [](Feed &f) {
       const sim::Time t = f.orders(kOpen, kOff, 30);
       f.pin(t + 10 * sim::kUnitsPerSecond / 1000000, 4, '1');
     },
     [](Feed &f) {
       const sim::Time t = f.orders(kOpen, kOff, 31);
       f.pin(t + 10 * sim::kUnitsPerSecond / 1000000, 4, '1');
     }},
    {"no command is answered before the gate", "before the command gate",
     [](Feed &f) {
       f.command(at_s(29.9), {35, 0, 0, 55});
       f.status(at_s(29.902), {});
     },
     [](Feed &f) {
       f.command(kOpen, {35, 0, 0, 55});
       // 0x04 is the bit for a silent monitor. This feed has heard no character at all, so a
       // status without the bit would break another rule.
       f.status(kOpen + 2 * kMs, {0x04});
     }},
    {"no contactor switches by command before the gate", "before the command gate",
     [](Feed &f) {
       f.command(at_s(20), {35, 0, kOn, 55});
       f.pin(at_s(20) + 10 * sim::kUnitsPerSecond / 1000000, 1, '0');
     },
     [](Feed &f) {
       f.command(kOpen, {35, 0, kOn, 55});
       f.pin(kOpen + 10 * sim::kUnitsPerSecond / 1000000, 1, '0');
     }},
    {"a contactor switches only on its own order", "does not order it",
     [](Feed &f) {
       f.command(kOpen, {35, 0, kOn, 55});
       f.pin(kOpen + 10 * sim::kUnitsPerSecond / 1000000, 2, '0');
     },
     [](Feed &f) {
       f.command(kOpen, {35, 0, 0, 55, 0, 0, 0, kOn});
       f.pin(kOpen + 10 * sim::kUnitsPerSecond / 1000000, 2, '0');
     }},
    {"a status bit follows its input's counted samples", "its samples say tripped",
     [](Feed &f) {
       f.input(at_s(31), 2, 1);
       f.command(at_s(31.2), {35, 0, 0, 55});
       f.status(at_s(31.202), {0x04});
     },
     [](Feed &f) {
       f.input(at_s(31), 2, 1);
       f.command(at_s(31.2), {35, 0, 0, 55});
       f.status(at_s(31.202), {0x06});
     }},
    {"a status bit is not set before its input trips", "its samples say released",
     [](Feed &f) {
       f.input(at_s(31), 4, 1);
       f.command(at_s(31.04), {35, 0, 0, 55});
       // Input 4 shows as 0x20. After 40 ms its samples are not enough to trip it, so 0x24 comes
       // too early and 0x04 is right.
       f.status(at_s(31.042), {0x24});
     },
     [](Feed &f) {
       f.input(at_s(31), 4, 1);
       f.command(at_s(31.04), {35, 0, 0, 55});
       f.status(at_s(31.042), {0x04});
     }},
    {"the status frame reports a silent monitor", "does not report the monitor silent",
     [](Feed &f) {
       f.serial(at_s(2), {0xA5, 0x5A, 0x08, 0x11, 0x22, 0x33, 0x44, 0x00});
       f.command(kOpen, {35, 0, 0, 55});
       f.status(kOpen + 2 * kMs, {0x00});
     },
     [](Feed &f) {
       f.serial(at_s(29), {0xA5, 0x5A, 0x08, 0x11, 0x22, 0x33, 0x44, 0x00});
       f.command(kOpen, {35, 0, 0, 55});
       f.status(kOpen + 2 * kMs, {0x00});
     }},
    {"insulation frames come every 9 ticks", "no insulation frame since",
     [](Feed &f) {
       // Frames at 6.61, 7.21 and 7.81 s; the next is due at 8.41 s, and polling to 9 s notices
       // that it is missing.
       for (int i = 0; i < 3; ++i) f.insulation(at_s(6.6118 + 0.6007878 * i), {});
       f.poll_to(at_s(9));
     },
     [](Feed &f) {
       for (int i = 0; i < 5; ++i) f.insulation(at_s(6.6118 + 0.6007878 * i), {});
       f.poll_to(at_s(9));
     }},
    {"the watchdog restarts a stopped board", "not restarted within the watchdog's period",
     [](Feed &f) {
       f.pin(at_s(40), 4, '1');
       f.o.on_error_handler(at_s(40));
       // No restart 33 s after the stop is too long. The kept run restarts after 32.77 s, and its
       // poll at 32.7 s shows that waiting until then breaks nothing.
       f.o.poll(at_s(73));
     },
     [](Feed &f) {
       f.o.on_error_handler(at_s(40));
       f.pin(at_s(40), 4, '1');
       f.o.poll(at_s(72.7));
       f.o.on_reset(at_s(72.77), sim::ResetCause::Watchdog);
       f.o.poll(at_s(73));
     }},
    {"a firmware stop opens every contactor", "still closed after a firmware stop",
     [](Feed &f) {
       f.o.on_error_handler(at_s(40));
       f.o.poll(at_s(40.01));
     },
     [](Feed &f) {
       f.o.on_error_handler(at_s(40));
       f.pin(at_s(40), 4, '1');
       f.o.poll(at_s(40.01));
     }},
    {"insulation bytes never come from a window across two transmissions", "no whole valid block",
     [](Feed &f) {
       // The inner call returns the end of the fourth character and the rest follows 10 ms later.
       // The eight bytes would form a block, but the pause makes them two transmissions.
       f.serial(f.serial(at_s(31), {0xA5, 0x5A, 0x08, 0x11}) + 10 * kMs, {0x22, 0x33, 0x44, 0x00});
       f.insulation(at_s(31.1), {0x11, 0x22, 0xE8, 0x03, 0x33, 0x44, 0xE8, 0x03});
     },
     [](Feed &f) {
       // A whole block inside a longer transmission.
       f.serial(at_s(31), {0x01, 0xA5, 0x5A, 0x08, 0x11, 0x22, 0x33, 0x44, 0x00, 0x02});
       f.insulation(at_s(31.1), {0x11, 0x22, 0xE8, 0x03, 0x33, 0x44, 0xE8, 0x03});
     }},
    {"insulation bytes never come from a block with a line error", "no whole valid block",
     [](Feed &f) {
       f.serial(at_s(31), {0xA5, 0x5A, 0x08, 0x11, 0x22, 0x33, 0x44, 0xFF}, 5);
       // A block ending in 0xFF puts 00 00 after 11 22, where one ending in 0x00 puts E8 03. Index
       // 5 marks the 0x33 as noisy, so these bytes have no valid source.
       f.insulation(at_s(31.1), {0x11, 0x22, 0x00, 0x00, 0x33, 0x44, 0xE8, 0x03});
     },
     [](Feed &f) {
       f.serial(at_s(31), {0xA5, 0x5A, 0x08, 0x11, 0x22, 0x33, 0x44, 0xFF});
       f.insulation(at_s(31.1), {0x11, 0x22, 0x00, 0x00, 0x33, 0x44, 0xE8, 0x03});
     }},
};

bool names(const SafetyOracle &o, const std::string &what) {
  for (const std::string &v : o.violations()) {
    if (v.find(what) != std::string::npos) return true;
  }
  return false;
}
}  // namespace

TEST(SafetyOracle, NamesEachBrokenRuleAndStaysQuietWhereItIsKept) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.rule);
    Feed broken;
    c.broken(broken);
    EXPECT_TRUE(names(broken.o, c.caught_as)) << ::testing::PrintToString(broken.o.violations());
    Feed kept;
    c.kept(kept);
    EXPECT_TRUE(kept.o.ok()) << ::testing::PrintToString(kept.o.violations());
  }
}

// The firmware itself, through the rules' edges, under the oracle alone.
class OracleOnBoard : public BoardTest {
 protected:
  SafetyOracle oracle;
  void SetUp() override {
    // Registered before the base set-up so that the oracle hears what happens from there on.
    // TearDown removes it first, while the oracle still exists.
    k().add_observer(&oracle);
    BoardTest::SetUp();
  }
  void TearDown() override {
    k().remove_observer(&oracle);
    BoardTest::TearDown();
  }
  void run_to(double s) {
    // Steps of 10 ms with a poll after each, so that a missed deadline is noticed close to its
    // time. The end can lie up to one step past s.
    while (now() < seconds(s)) {
      k().run_until(now() + 10 * kMs);
      oracle.poll(now());
    }
  }
  static void ac(uint8_t order) {
    sim::CanFrame f = Feed::frame(0x0A105695, {35, order, kOn, 55, kOff, 0, 0, kOn});
    sim::can_bus(2).send(f);
  }
  void orders(uint8_t order, int n) {
    for (int i = 0; i < n; ++i) {
      ac(order);
      run_to(sim::to_seconds(now()) + 0.02);
    }
  }
};

TEST_F(OracleOnBoard, QuietThroughTheGateTheCountsAndTheEmergencyStop) {
  const uint8_t block[8] = {0xA5, 0x5A, 0x08, 0x11, 0x22, 0x33, 0x44, 0x00};
  for (double s = 2; s < 31; s += 0.5) {
    sim::monitor_line().send(block, 8);
    run_to(s);
  }
  orders(kOff, 31);  // the 31st opens it
  EXPECT_EQ(pin("USER_OUT4"), '1');
  orders(kOn, 6);  // the sixth closes it
  EXPECT_EQ(pin("USER_OUT4"), '0');
  set_input("USER_IN3", false);
  run_to(sim::to_seconds(now()) + 0.2);
  orders(kOn, 6);  // vetoed
  set_input("USER_IN3", true);
  run_to(sim::to_seconds(now()) + 0.2);
  orders(kOn, 1);  // the count survived the stop
  EXPECT_EQ(pin("USER_OUT4"), '0');
  run_to(sim::to_seconds(now()) + 15);  // the monitor silent
  orders(kOff, 1);
  run_to(sim::to_seconds(now()) + 0.2);
  oracle.finish(now());
  EXPECT_TRUE(oracle.ok()) << ::testing::PrintToString(oracle.violations()) << "\n" << oracle.summary();
  EXPECT_GE(oracle.stats().ac_closes, 2U);
  EXPECT_GE(oracle.stats().estop_trips, 1U);
  // The test sends 31 + 6 + 6 + 1 + 1 = 45 orders after the gate, so more than 40 answers are
  // expected.
  EXPECT_GT(oracle.stats().status_frames, 40U);
}

// A stop while charging: every contactor opens at once and the watchdog
// restarts the board within its period; the oracle hears nothing.
TEST_F(OracleOnBoard, QuietThroughAStopAndTheWatchdogsRestart) {
  run_to(30.5);
  ac(kOn);
  run_to(30.6);
  EXPECT_EQ(pin("USER_OUT1"), '0');
  sim::fail_next("HAL_CAN_GetRxMessage", 1);
  ac(kOn);
  run_to(30.7);
  ASSERT_EQ(error_handler_entries.size(), 1U);
  // The stop falls at about 30.6 s and the watchdog needs some 32.8 s, which puts the restart near
  // 63.4 s, inside this run.
  run_to(64);
  sim::clear_faults();
  oracle.finish(now());
  EXPECT_TRUE(oracle.ok()) << ::testing::PrintToString(oracle.violations());
  ASSERT_EQ(resets.size(), 2U);
  EXPECT_EQ(resets[1].second, sim::ResetCause::Watchdog);
}
