// Board snapshots: a board restored from a snapshot runs on exactly as it did
// from the save, event for event, whatever it went through in between.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "can_records.h"
#include "core/snapshot.h"
#include "models/adc.h"
#include "models/dma.h"
#include "stm32f407.h"
#include "world/analog.h"
#include "world/can_bus.h"
#include "world/serial_line.h"

using namespace brenlo_test;

namespace {

// Every event the board shows, with its time: the trace, and what the trace
// leaves out (calls, serial characters, conversions, channels).
class Recorder final : public sim::Observer {
 public:
  std::vector<std::string> lines;
  // Off on the way to the save: only the runs compared need their events.
  void record(bool on) {
    on_ = on;
    sim::g_record_calls = on;
  }

  void on_reset(sim::Time t, sim::ResetCause c) override { add(t, "reset %s", sim::reset_cause_name(c)); }
  void on_input(sim::Time t, std::string_view l, int v) override { add(t, "input %.*s %d", len(l), l.data(), v); }
  void on_pin(sim::Time t, std::string_view l, char s) override { add(t, "pin %.*s %c", len(l), l.data(), s); }
  void on_light(sim::Time t, int g, std::string_view c) override { add(t, "light %d %.*s", g, len(c), c.data()); }
  void on_pwm(sim::Time t, int fan, int c) override { add(t, "pwm %d %d", fan, c); }
  void on_can(sim::Time t, int bus, sim::CanDir d, const sim::CanFrame &f) override {
    add(t, "can %d %s %s", bus, d == sim::CanDir::Tx ? "tx" : "rx", sim::format_frame(f).c_str());
  }
  void on_can_error(sim::Time t, int bus, std::string_view k) override {
    add(t, "can-error %d %.*s", bus, len(k), k.data());
  }
  void on_serial(sim::Time t, uint8_t b, std::string_view f) override {
    add(t, "serial %02X %.*s", b, len(f), f.data());
  }
  void on_analog(sim::Time t, std::string_view l, uint16_t c) override {
    add(t, "analog %.*s %u", len(l), l.data(), c);
  }
  void on_error_handler(sim::Time t) override { add(t, "error-handler"); }
  void on_fault(sim::Time t, std::string_view h) override { add(t, "fault %.*s", len(h), h.data()); }
  void on_var(sim::Time t, std::string_view n, std::string_view v) override {
    add(t, "var %.*s %.*s", len(n), n.data(), len(v), v.data());
  }
  void on_channel(sim::Time t, int tim, int ch, bool run, uint32_t c) override {
    add(t, "channel %d.%d %d %u", tim, ch, run ? 1 : 0, c);
  }
  void on_call(sim::Time t, std::string_view op) override { add(t, "call %.*s", len(op), op.data()); }

 private:
  static int len(std::string_view s) { return static_cast<int>(s.size()); }
  template <class... A>
  void add(sim::Time t, const char *fmt, A... a) {
    if (!on_) return;
    char buf[160];
    int n = std::snprintf(buf, sizeof buf, "%" PRId64 " ", t);
    std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), fmt, a...);
    lines.emplace_back(buf);
  }
  bool on_ = false;
};

// What the host does to the board at a time: part of the run from the save,
// so done again after each restore.
struct Step {
  sim::Time at;
  std::function<void()> act;
};

std::vector<uint8_t> monitor_block() { return {0xA5, 0x5A, 0x08, 0x11, 0x22, 0x33, 0x44, 0x00}; }

// Inputs through the whole run: monitor blocks, frames from the main
// controller on both buses, a field input toggling, a temperature ramp.
std::vector<Step> script() {
  std::vector<Step> s;
  for (int i = 0; i < 40; ++i) {
    const sim::Time t = sim::ms(250) + i * sim::ms(900);
    s.push_back({t, [] {
                   const auto b = monitor_block();
                   sim::monitor_line().send(b.data(), b.size());
                 }});
    s.push_back({t + sim::ms(137), [i] {
                   sim::can_bus(2).send(frame(i % 2 == 0 ? "0A105695#23A5003700000000" : "18FF50E5#0102030405060708"));
                   sim::can_bus(1).send(frame("0CF00400#FFFF"));
                 }});
    s.push_back({t + sim::ms(400), [i] { (void)sim::world().set_input("USER_IN3", i % 3 != 0); }});
    s.push_back({t + sim::ms(611), [i] { sim::analog().set_code(1 + i % 5, static_cast<uint16_t>(900 + 50 * i)); }});
  }
  return s;
}

// How the board is disturbed between the run from the save and the restore.
enum class Disturb { None, RunOn, ExternalReset, Inputs, Faults, PowerOn };

struct Instant {
  const char *name;
  // Where to save, from the reference run's events (or fixed).
  std::function<sim::Time(const std::vector<sim::Time> &can2_tx)> at;
  // What must hold at the save for the case to be the one it names.
  std::function<bool()> at_save;
  Disturb disturb;
};

class SnapshotTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    k().add_observer(&rec_);
    steps_ = script();
  }
  void TearDown() override {
    k().remove_observer(&rec_);
    BoardTest::TearDown();
  }

  // Runs to t doing the script's steps on the way.
  void run_script(sim::Time t) {
    for (const Step &s : steps_) {
      if (s.at <= now() || s.at > t) continue;
      run_until(s.at);
      s.act();
    }
    run_until(t);
  }
  void disturb(Disturb d) {
    switch (d) {
      case Disturb::None:
        break;
      case Disturb::RunOn:
        run_script(now() + sim::sec(2));
        break;
      case Disturb::ExternalReset:
        k().external_reset();
        run_for_ms(700);
        break;
      case Disturb::Inputs:
        (void)sim::world().set_input("USER_IN3", true);
        sim::analog().set_code(2, 4000);
        sim::can_bus(2).send(frame("0A105695#23A5003700000000"));
        sim::monitor_line().send_fault(sim::SerialFault::Framing, 0x5A);
        sim::can_bus(1).set_line(sim::LineState::NoAck);
        run_for_ms(300);
        break;
      case Disturb::Faults:
        sim::fail_next("HAL_CAN_AddTxMessage", 3);
        sim::fail_next("HAL_IWDG_Refresh", 1000);
        run_for_ms(1500);
        break;
      case Disturb::PowerOn:
        k().power_on();
        run_script(sim::sec(2));
        break;
    }
  }

  // The events of a run of the script to t.
  std::vector<std::string> recorded_run(sim::Time t) {
    rec_.lines.clear();
    rec_.record(true);
    run_script(t);
    rec_.record(false);
    return std::move(rec_.lines);
  }

  // Saves at `at`, runs to `to`; disturbs; restores and runs to `to` again.
  // `at_save` may set the instant up; it tells whether it is the one the
  // case is about.
  void check_replay(sim::Time at, sim::Time to, const std::function<bool()> &at_save, Disturb d) {
    run_script(at);
    ASSERT_EQ(now(), at);
    if (at_save) {
      ASSERT_TRUE(at_save()) << "the save is not at the instant the case is about";
    }
    sim::Snapshot snap;
    sim::save_board(snap);
    EXPECT_EQ(snap.time(), at);
    const std::vector<std::string> first = recorded_run(to);
    ASSERT_FALSE(first.empty());

    disturb(d);
    sim::restore_board(snap);
    EXPECT_EQ(now(), at);
    expect_same(first, recorded_run(to));
  }

  static void expect_same(const std::vector<std::string> &a, const std::vector<std::string> &b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    if (i == n && a.size() == b.size()) return;
    ADD_FAILURE() << "runs part at event " << i << " of " << a.size() << "/" << b.size() << ": first \""
                  << (i < a.size() ? a[i] : "<end>") << "\", again \"" << (i < b.size() ? b[i] : "<end>") << "\"";
  }

  Recorder rec_;
  std::vector<Step> steps_;
};

class SnapshotInstants : public SnapshotTest, public ::testing::WithParamInterface<Instant> {};

sim::Time fixed(double s) { return seconds(s); }

// The frame the board sends on CAN2 after the command gate, by its end.
sim::Time first_tx_after(const std::vector<sim::Time> &tx, sim::Time after) {
  for (sim::Time t : tx) {
    if (t > after) return t;
  }
  return sim::kNever;
}

const Instant kInstants[] = {
    {"ClockSetUp", [](const auto &) { return fixed(0.0004); }, nullptr, Disturb::RunOn},
    {"FirstStartUpPause", [](const auto &) { return fixed(0.5); }, nullptr, Disturb::ExternalReset},
    {"SecondStartUpPause", [](const auto &) { return fixed(3.2); }, nullptr, Disturb::Inputs},
    {"MainLoopBeforeTheGate", [](const auto &) { return fixed(20.0); }, nullptr, Disturb::Faults},
    {"DmaRound", [](const auto &) { return fixed(7.0) + sim::us(3); },
     [] { return sim::adc2().converting() && sim::dma2().enabled(sim::Adc::kStream); }, Disturb::PowerOn},
    {"MidCharacter",
     [](const auto &) { return sim::ms(250) + 7 * sim::ms(900) + sim::monitor_line().char_time() * 5 / 2; },
     [] { return sim::monitor_line().queued() > 0; }, Disturb::ExternalReset},
    {"MidFrameOnCan2",
     [](const auto &tx) { return first_tx_after(tx, seconds(31.0)) - sim::us(120); },
     [] { return !sim::can_bus(2).idle(); }, Disturb::Inputs},
    {"PauseAfterAFrame", [](const auto &tx) { return first_tx_after(tx, seconds(31.5)) + sim::ms(5); }, nullptr,
     Disturb::RunOn},
};

// The reference run: when the board sends on CAN2.
class Can2Times final : public sim::Observer {
 public:
  std::vector<sim::Time> *out;
  void on_can(sim::Time t, int bus, sim::CanDir d, const sim::CanFrame &) override {
    if (bus == 2 && d == sim::CanDir::Tx) out->push_back(t);
  }
};

TEST_P(SnapshotInstants, RunsOnAsFromTheSave) {
  const Instant &c = GetParam();
  sim::Time at = 0;
  {
    // Fixed instants need no reference run; the others take theirs from one.
    std::vector<sim::Time> tx;
    if (c.name == std::string("MidFrameOnCan2") || c.name == std::string("PauseAfterAFrame")) {
      Can2Times seen;
      seen.out = &tx;
      k().add_observer(&seen);
      run_script(seconds(34));
      k().remove_observer(&seen);
      k().power_on();
    }
    at = c.at(tx);
  }
  ASSERT_NE(at, sim::kNever);
  check_replay(at, at + sim::ms(1200), c.at_save, c.disturb);
}

INSTANTIATE_TEST_SUITE_P(Instants, SnapshotInstants, ::testing::ValuesIn(kInstants),
                         [](const ::testing::TestParamInfo<Instant> &i) { return std::string(i.param.name); });

// An interrupt pending at the save is taken after the restore as it was.
TEST_F(SnapshotTest, InterruptPendingAtTheSave) {
  check_replay(
      seconds(8), seconds(8.3),
      [] {
        sim::kernel().set_pending(TIM3_IRQn);
        return sim::kernel().pending(TIM3_IRQn);
      },
      Disturb::Faults);
}

// One snapshot serves any number of restores, whatever ran between them.
TEST_F(SnapshotTest, RestoredTwiceFromOneSnapshot) {
  const sim::Time at = seconds(30.5);
  const sim::Time to = at + sim::ms(800);
  run_script(at);
  sim::Snapshot snap;
  sim::save_board(snap);
  const auto first = recorded_run(to);
  for (Disturb d : {Disturb::ExternalReset, Disturb::PowerOn, Disturb::None}) {
    disturb(d);
    sim::restore_board(snap);
    expect_same(first, recorded_run(to));
  }
}

// A snapshot saved again is the new instant: the old one is gone.
TEST_F(SnapshotTest, SavedAgainHoldsTheNewInstant) {
  sim::Snapshot snap;
  run_script(seconds(2));
  sim::save_board(snap);
  run_script(seconds(4));
  sim::save_board(snap);
  const auto first = recorded_run(seconds(5));
  disturb(Disturb::ExternalReset);
  sim::restore_board(snap);
  EXPECT_EQ(now(), seconds(4));
  expect_same(first, recorded_run(seconds(5)));
}

TEST_F(SnapshotTest, EmptySnapshotIsRefused) {
  sim::Snapshot snap;
  EXPECT_TRUE(snap.empty());
  EXPECT_THROW(sim::restore_board(snap), std::logic_error);
}

}  // namespace
