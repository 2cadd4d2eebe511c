// Board snapshots: a board restored from a snapshot runs on exactly as it did
// from the save, event for event, whatever it went through in between.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "can_records.h"
#include "core/bus.h"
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
  __attribute__((format(printf, 3, 4))) void add(sim::Time t, const char *fmt, ...) {
    if (!on_) return;
    char buf[160];
    const int n = std::snprintf(buf, sizeof buf, "%" PRId64 " ", t);
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf + n, sizeof buf - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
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
enum class Disturb { None, RunOn, ResetOnly, ExternalReset, Inputs, Faults, PowerOn };

// What a first run showed: when each bus carried a frame of the board, when
// each operation was called.
struct Reference final : sim::Observer {
  std::vector<sim::Time> tx[3];
  std::map<std::string, std::vector<sim::Time>> calls;
  void on_can(sim::Time t, int bus, sim::CanDir d, const sim::CanFrame &) override {
    if (d == sim::CanDir::Tx) tx[bus].push_back(t);
  }
  void on_call(sim::Time t, std::string_view op) override { calls[std::string(op)].push_back(t); }
  static sim::Time first_after(const std::vector<sim::Time> &ts, sim::Time after) {
    for (sim::Time t : ts) {
      if (t > after) return t;
    }
    return sim::kNever;
  }
};

struct Instant {
  const char *name;
  // Where to save: fixed, or from a reference run.
  sim::Time (*at)(const Reference &);
  // How far the reference run goes (0: none), whether it notes calls.
  sim::Time reference_until;
  bool reference_calls;
  // Sets the instant up at the save (may be null); whether it is the one the
  // case is about.
  bool (*at_save)();
  Disturb disturb;
  // Steps added to the script.
  std::vector<Step> (*extra)();
};
void PrintTo(const Instant &i, std::ostream *os) { *os << i.name; }

// Board-layer data and the firmware's, for comparing end states.
extern "C" {
extern unsigned char __start_fw_data[] __attribute__((weak));
extern unsigned char __stop_fw_data[] __attribute__((weak));
extern unsigned char __start_fw_bss[] __attribute__((weak));
extern unsigned char __stop_fw_bss[] __attribute__((weak));
}
// The sections hold the address sanitizer's red zones.
__attribute__((no_sanitize("address"))) void append_bytes(std::string &out, const unsigned char *p,
                                                          const unsigned char *end) {
  for (; p != nullptr && p < end; ++p) out.push_back(static_cast<char>(*p));
}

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
      case Disturb::ResetOnly:
        // Every model back at its reset values, the firmware not yet past
        // its set-up.
        k().external_reset();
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

  // What a run leaves behind: the clock, every register block as the bus
  // reads it, the firmware's memory.
  static std::string board_state() {
    std::string s = std::to_string(sim::kernel().now()) + "/" + std::to_string(sim::kernel().resets()) + "/";
    auto dump = [&s](uint32_t from, uint32_t to) {
      for (uint32_t a = from; a < to; a += 4) {
        uint32_t v = 0;
        if (sim::bus_read(a, 4, &v)) s.append(reinterpret_cast<const char *>(&v), 4);
      }
    };
    dump(0x40000000U, 0x40080000U);
    dump(0xE000E000U, 0xE000F000U);
    append_bytes(s, __start_fw_data, __stop_fw_data);
    append_bytes(s, __start_fw_bss, __stop_fw_bss);
    return s;
  }

  // Saves at `at`, runs to `to`; disturbs; restores and runs to `to` again.
  void check_replay(sim::Time at, sim::Time to, bool (*at_save)(), Disturb d) {
    run_script(at);
    ASSERT_EQ(now(), at);
    if (at_save != nullptr) {
      ASSERT_TRUE(at_save()) << "the save is not at the instant the case is about";
    }
    sim::Snapshot snap;
    sim::save_board(snap);
    EXPECT_EQ(snap.time(), at);
    const std::vector<std::string> first = recorded_run(to);
    ASSERT_FALSE(first.empty());
    const std::string end = board_state();

    disturb(d);
    sim::restore_board(snap);
    EXPECT_EQ(now(), at);
    expect_same(first, recorded_run(to));
    EXPECT_TRUE(board_state() == end) << "the runs leave the board in different states";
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

std::vector<Step> no_steps() { return {}; }

// A failing call that holds its hardware condition while it waits.
std::vector<Step> can_start_fails() {
  return {{1, [] { sim::fail_next("HAL_CAN_Start", 1); }}};
}
// An overrun at 7 s: the error handler stops the converter's stream, which
// does not stop.
std::vector<Step> stream_stop_fails() {
  return {{sim::sec(7), [] {
             sim::fail_next("HAL_ADC_Stop_DMA", 1);
             sim::adc2().inject_overrun();
           }}};
}

const sim::Time kCan1Send = sim::ms(250 + 137) + 9 * sim::ms(900);

const Instant kInstants[] = {
    {"ClockSetUp", [](const Reference &) { return sim::us(400); }, 0, false, nullptr, Disturb::RunOn, no_steps},
    {"FirstStartUpPause", [](const Reference &) { return sim::ms(500); }, 0, false, nullptr, Disturb::ExternalReset,
     no_steps},
    {"SecondStartUpPause", [](const Reference &) { return sim::ms(3200); }, 0, false, nullptr, Disturb::Inputs,
     no_steps},
    {"MainLoopBeforeTheGate", [](const Reference &) { return sim::sec(20); }, 0, false, nullptr, Disturb::Faults,
     no_steps},
    {"DmaRound", [](const Reference &) { return sim::sec(7) + sim::us(3); }, 0, false,
     [] { return sim::adc2().converting() && sim::dma2().enabled(sim::Adc::kStream); }, Disturb::PowerOn, no_steps},
    {"MidCharacter",
     [](const Reference &) { return sim::ms(250) + 7 * sim::ms(900) + sim::monitor_line().char_time() * 5 / 2; },
     0, false, [] { return sim::monitor_line().queued() > 0; }, Disturb::ResetOnly, no_steps},
    {"MidFrameOnCan1", [](const Reference &) { return kCan1Send + sim::us(60); }, 0, false,
     [] { return !sim::can_bus(1).idle(); }, Disturb::RunOn, no_steps},
    {"MidFrameOnCan2",
     [](const Reference &r) { return Reference::first_after(r.tx[2], sim::sec(31)) - sim::us(120); },
     sim::sec(32), false,
     [] { return !sim::can_bus(2).idle(); }, Disturb::Inputs, no_steps},
    {"PauseAfterAFrame",
     [](const Reference &r) { return Reference::first_after(r.tx[2], sim::ms(31500)) + sim::ms(5); },
     sim::sec(32), false, nullptr,
     Disturb::ResetOnly, no_steps},
    {"FailingCallHoldsItsCondition",
     [](const Reference &r) { return Reference::first_after(r.calls.at("HAL_CAN_Start"), 0) + sim::us(40); },
     sim::ms(100), true,
     nullptr, Disturb::ResetOnly, can_start_fails},
    {"FailingCallInAHandler",
     [](const Reference &r) { return Reference::first_after(r.calls.at("HAL_ADC_Stop_DMA"), sim::sec(7)) + sim::ms(1); },
     sim::ms(7100), true, [] { return sim::kernel().nesting() > 0; }, Disturb::ExternalReset, stream_stop_fails},
};

TEST_P(SnapshotInstants, RunsOnAsFromTheSave) {
  const Instant &c = GetParam();
  for (Step &s : c.extra()) steps_.push_back(std::move(s));
  std::stable_sort(steps_.begin(), steps_.end(), [](const Step &a, const Step &b) { return a.at < b.at; });
  Reference ref;
  if (c.reference_until != 0) {
    k().add_observer(&ref);
    record_calls(c.reference_calls);
    run_script(c.reference_until);
    record_calls(false);
    k().remove_observer(&ref);
    sim::clear_faults();
    k().power_on();
  }
  const sim::Time at = c.at(ref);
  ASSERT_NE(at, sim::kNever);
  check_replay(at, at + sim::ms(1200), c.at_save, c.disturb);
}

INSTANTIATE_TEST_SUITE_P(Instants, SnapshotInstants, ::testing::ValuesIn(kInstants),
                         [](const ::testing::TestParamInfo<Instant> &i) { return std::string(i.param.name); });

// An interrupt pending at the save is taken after the restore as it was.
TEST_F(SnapshotTest, InterruptPendingAtTheSave) {
  check_replay(
      sim::sec(8), sim::ms(8300),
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
