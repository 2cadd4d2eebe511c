// Faults of the board's surroundings and of its own platform calls, alone and
// in the middle of a charge. Every test runs under the invariant checker: no
// fault may close a contactor that no valid order closed, or leave one closed
// across a restart.
#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

#include "board_fixture.h"
#include "ctrllink.h"
#include "invariants.h"
#include "main.h"
#include "models/adc.h"
#include "models/bxcan.h"
#include "models/gpio.h"
#include "models/iwdg.h"
#include "stm32f4xx_it.h"
#include "tim.h"
#include "world/analog.h"
#include "world/can_bus.h"
#include "world/serial_line.h"
#include "world/wiring.h"
#include "world/world.h"

using namespace brenlo_test;

namespace {
using Bytes = std::array<uint8_t, 8>;

// Fans 35..55, AC mains, gun 1, load sharing and gun 2 closed, no fault.
constexpr Bytes kCharge = {35, C_ON, C_ON, 55, C_OFF, C_ON, 0x00, C_ON};
// Gun 1, load sharing and gun 2 open; AC mains left as it is.
constexpr Bytes kStop = {35, 0x00, C_OFF, 55, C_OFF, C_OFF, 0x00, C_OFF};
constexpr Bytes kBlock = {0xA5, 0x5A, 0x08, 0x11, 0x22, 0x33, 0x44, 0x00};

constexpr const char *kGunContactors[] = {"USER_OUT1", "USER_OUT7", "USER_OUT2", "USER_OUT3", "USER_OUT5",
                                          "USER_OUT6"};

sim::Time ms(double v) { return seconds(v / 1000.0); }

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

void send_command(const Bytes &b) {
  sim::CanFrame f;
  f.id = CMD_FRAME_ID;
  f.ext = true;
  f.dlc = 8;
  std::copy(b.begin(), b.end(), f.data);
  sim::can_bus(2).send(f);
}

class FaultTest : public BoardTest {
 protected:
  InvariantChecker inv;
  bool monitor_on = true;
  Bytes block = kBlock;

  void SetUp() override {
    k().add_observer(&inv);
    BoardTest::SetUp();
  }
  void TearDown() override {
    inv.finish();
    EXPECT_TRUE(inv.ok()) << ::testing::PrintToString(inv.violations());
    BoardTest::TearDown();
    k().remove_observer(&inv);
  }

  // Runs in steps of 10 ms with the invariants polled after each, the
  // insulation monitor sending its block every 500 ms.
  void run_to(sim::Time until) {
    while (now() < until) {
      const sim::Time step = std::min(until, (now() / ms(10) + 1) * ms(10));
      if (monitor_on && now() % ms(500) == 0 && now() >= seconds(1)) {
        sim::monitor_line().send(block.data(), block.size());
      }
      run_until(step);
      inv.poll();
    }
  }
  void run_s(double s) { run_to(seconds(s)); }
  void run_ms(double v) { run_to(now() + ms(v)); }

  static void command(const Bytes &b) { send_command(b); }
  size_t status_frames() const { return trace_with("can2 tx 0A100100#").size(); }
  size_t insulation_frames() const { return trace_with("can2 tx 0A100102#").size(); }

  // Past the command gate, charging on both guns.
  void start_charge() {
    run_s(31);
    command(kCharge);
    run_ms(50);
    for (const char *c : kGunContactors) ASSERT_EQ(pin(c), '0') << c;
    ASSERT_EQ(pin("USER_OUT4"), '0');
  }
  void expect_guns_open() const {
    for (const char *c : kGunContactors) EXPECT_EQ(pin(c), '1') << c;
  }
};

sim::Time watchdog_landing() { return sim::cycles_to_units(sim::Iwdg::kUpdateCycles, sim::world().lsi_hz); }
// From the start key, with the watchdog's reset values: reload 0xFFF at a
// prescaler of 4.
sim::Time unset_watchdog_period() { return sim::cycles_to_units(4096U * 4U, sim::world().lsi_hz); }

// Makes the n-th main-loop-context call of an operation fail, and notes
// what a sweep needs: the watchdog refreshes, the stop, what followed it.
class NthCallFails : public sim::Observer {
 public:
  NthCallFails(std::string op, int n) : op_(std::move(op)), n_(n) {}
  void on_call(sim::Time t, std::string_view op) override {
    // The set-up's reload key goes in once the new prescaler and reload have
    // landed in the watchdog's clock domain.
    // A stopped board refreshes nothing: the restart counts from the last
    // refresh before the stop.
    if (op == "HAL_IWDG_Init" && resets <= 1 && stop < 0) last_refresh = t + watchdog_landing();
    if (op == "HAL_IWDG_Refresh" && resets <= 1 && stop < 0) last_refresh = t;
    if (op != op_ || sim::kernel().execution_priority() != sim::kThreadPriority) return;
    if (++seen_ == n_) {
      sim::fail_next(op_, 1);
      failed_at = t;
    }
  }
  void on_reset(sim::Time t, sim::ResetCause c) override {
    if (++resets == 2) {
      second_reset = t;
      second_cause = c;
    }
  }
  void on_error_handler(sim::Time t) override {
    if (stop < 0) stop = t;
  }
  void on_pin(sim::Time, std::string_view label, char level) override {
    if (stop >= 0 && resets <= 1 && level != 'z' && label.substr(0, 8) == "USER_OUT") acted_after_stop = true;
  }
  void on_can(sim::Time, int, sim::CanDir dir, const sim::CanFrame &) override {
    if (stop >= 0 && resets <= 1 && dir == sim::CanDir::Tx) acted_after_stop = true;
  }
  sim::Time failed_at = -1;
  sim::Time last_refresh = -1;
  sim::Time stop = -1;
  int resets = 0;
  sim::Time second_reset = -1;
  sim::ResetCause second_cause = sim::ResetCause::PowerOn;
  bool acted_after_stop = false;

 private:
  std::string op_;
  int n_;
  int seen_ = 0;
};
}  // namespace

// Every call the start-up sequence makes, failing in turn, each occurrence
// on its own board: a failure the firmware tests stops it (for good before
// the watchdog runs, until the watchdog restart after, and the restarted
// board starts cleanly); one it does not test must leave a board that still
// keeps every invariant.
TEST_F(FaultTest, EveryStartUpCallFailingInTurn) {
  record_calls(true);
  run_s(7);
  std::vector<std::pair<std::string, int>> sweep;
  std::map<std::string, int> occurrences;
  size_t watchdog_start = 0;
  for (const Call &c : calls) {
    if (c.priority != sim::kThreadPriority) continue;
    if (c.op == "HAL_IWDG_Refresh") break;  // the main loop has begun
    if (c.op == "HAL_IWDG_Init" && watchdog_start == 0) watchdog_start = sweep.size();
    const int n = ++occurrences[c.op];
    // The sanitizer build runs some thirty times slower; it takes the first
    // call of each operation, other builds every call.
    if (kSanitized && n > 1) continue;
    sweep.emplace_back(c.op, n);
  }
  calls.clear();
  ASSERT_GT(watchdog_start, 0U);
  ASSERT_GT(sweep.size(), 20U);
  // Each board below has its own observers.
  k().remove_observer(&inv);
  k().remove_observer(this);
  k().remove_observer(&trace);
  int stopped_for_good = 0, restarted = 0, carried_on = 0;
  for (size_t i = 0; i < sweep.size(); ++i) {
    const std::string &op = sweep[i].first;
    const int n = sweep[i].second;
    SCOPED_TRACE(op + " #" + std::to_string(n));
    InvariantChecker check;
    check.allow_stops(true);
    NthCallFails arm(op, n);
    k().add_observer(&check);
    k().add_observer(&arm);
    sim::clear_faults();
    k().power_on();
    // Far enough for the main loop to run a while; a stopped board costs
    // little to run on to its watchdog restart and through the next start.
    k().run_until(seconds(6.5));
    if (arm.stop >= 0) k().run_until(arm.stop + sim::ms(32768) + seconds(7));
    check.finish();
    k().remove_observer(&arm);
    k().remove_observer(&check);
    ASSERT_GE(arm.failed_at, 0);
    EXPECT_TRUE(check.ok()) << ::testing::PrintToString(check.violations());
    if (arm.stop < 0) {
      ++carried_on;
      EXPECT_EQ(arm.resets, 1);
      continue;
    }
    // Stopped: nothing interrupt-driven runs any more, nothing is sent.
    EXPECT_FALSE(arm.acted_after_stop);
    if (i < watchdog_start) {
      ++stopped_for_good;
      EXPECT_EQ(arm.resets, 1);
      EXPECT_FALSE(sim::iwdg().running());
      for (const char *c : {"USER_OUT1", "USER_OUT4", "USER_OUT7", "USER_OUT2"}) EXPECT_NE(pin(c), '0') << c;
    } else {
      ++restarted;
      ASSERT_GE(arm.resets, 2);
      EXPECT_EQ(arm.second_cause, sim::ResetCause::Watchdog);
      if (i == watchdog_start) {
        // The watchdog's own set-up timed out after starting it.
        EXPECT_EQ(arm.second_reset - arm.failed_at, unset_watchdog_period());
      } else {
        EXPECT_EQ(arm.second_reset - arm.last_refresh, sim::ms(32768));
      }
      EXPECT_EQ(pin("USER_OUT4"), '0');  // the second start-up ran through
    }
  }
  // Both kinds of stop occur; the sweep is not vacuous.
  EXPECT_GT(stopped_for_good, kSanitized ? 5 : 10);
  EXPECT_GT(restarted, 1);
  EXPECT_GT(carried_on, 10);
  std::printf("%zu start-up calls: %d stop for good, %d restart by the watchdog, %d carry on\n", sweep.size(),
              stopped_for_good, restarted, carried_on);
  record_calls(false);
  k().add_observer(&trace);
  k().add_observer(this);
  k().add_observer(&inv);
  k().power_on();
}

// Without its crystal the clock set-up fails before the watchdog exists: the
// board stays stopped with every contactor undriven or open.
TEST_F(FaultTest, OscillatorThatNeverStarts) {
  inv.allow_stops(true);
  sim::world().hse_present = false;
  run_s(120);
  ASSERT_EQ(error_handler_entries.size(), 1U);
  EXPECT_LT(error_handler_entries[0], seconds(0.2));  // the crystal's start-up time-out
  EXPECT_EQ(resets.size(), 1U);
  EXPECT_FALSE(sim::iwdg().running());
  for (const char *c : {"USER_OUT1", "USER_OUT2", "USER_OUT3", "USER_OUT4", "USER_OUT5", "USER_OUT6", "USER_OUT7"}) {
    EXPECT_NE(pin(c), '0') << c;
  }
  EXPECT_TRUE(trace_with(" tx ").empty());
}

// CAN2 that fails to start (restarted by the main loop: test_can_link.cpp,
// Can2ThatFailedToStart...) then carries a whole charge: closed, answered,
// stopped, answered.
TEST_F(FaultTest, Can2FailingToStartIsStartedAgain) {
  NthCallFails arm("HAL_CAN_Start", 2);  // the first is CAN1's
  record_calls(true);
  k().add_observer(&arm);
  run_s(31);
  k().remove_observer(&arm);
  ASSERT_GE(arm.failed_at, 0);
  EXPECT_EQ(sim::bxcan(2).mode(), sim::Bxcan::Mode::Normal);
  EXPECT_GT(insulation_frames(), 30U);
  command(kCharge);
  run_ms(50);
  for (const char *c : kGunContactors) EXPECT_EQ(pin(c), '0') << c;
  EXPECT_EQ(status_frames(), 1U);
  run_s(60);
  command(kStop);
  run_ms(50);
  expect_guns_open();
  EXPECT_EQ(status_frames(), 2U);
  EXPECT_TRUE(error_handler_entries.empty());
  EXPECT_EQ(resets.size(), 1U);
}

// A CAN2 that never starts: commands never reach the board, nothing closes
// but AC mains at start-up, and the loop keeps the watchdog fed.
TEST_F(FaultTest, Can2NeverStarting) {
  NthCallFails arm("HAL_CAN_Start", 2);
  record_calls(true);
  k().add_observer(&arm);
  run_s(5);
  k().remove_observer(&arm);
  record_calls(false);
  sim::fail_next("HAL_CAN_Start", 1000000);
  run_s(32);
  command(kCharge);
  run_s(120);
  expect_guns_open();
  EXPECT_TRUE(trace_with(" tx ").empty());
  EXPECT_EQ(resets.size(), 1U);
  EXPECT_TRUE(error_handler_entries.empty());
  sim::clear_faults();
}

// Refused sends (every mailbox pending; the link alone: test_can_link.cpp,
// AllMailboxesPending...) during a charge: the orders still
// act, the loop keeps running, and once sends go through again every command
// is answered.
TEST_F(FaultTest, AllMailboxesPendingDuringACharge) {
  start_charge();
  const size_t before = status_frames();
  sim::fail_next("HAL_CAN_AddTxMessage", 1000000);
  inv.excuse(now(), now() + seconds(5));
  command(kStop);
  run_ms(100);
  expect_guns_open();
  EXPECT_EQ(status_frames(), before);
  command(kCharge);
  run_s(now() / sim::kUnitsPerSecond + 3.0);
  EXPECT_EQ(pin("USER_OUT1"), '0');
  sim::clear_faults();
  run_s(now() / sim::kUnitsPerSecond + 2.0);
  command(kStop);
  run_ms(100);
  expect_guns_open();
  EXPECT_EQ(status_frames(), before + 1);
  EXPECT_EQ(resets.size(), 1U);
}

// Nobody acknowledges during a charge (the link alone: test_can_link.cpp,
// WithoutAcknowledgement...): the board's frames fail one attempt each, but
// the controller keeps receiving, so a stop order still opens the guns; when
// the line is back the frames flow again.
TEST_F(FaultTest, NoAcknowledgementDuringACharge) {
  start_charge();
  sim::can_bus(2).set_line(sim::LineState::NoAck);
  inv.excuse(now(), now() + seconds(20));
  run_ms(5000);
  EXPECT_GE(trace_with("can2 error no-ack").size(), 7U);
  EXPECT_FALSE(sim::bxcan(2).bof());
  command(kStop);
  run_ms(100);
  expect_guns_open();
  sim::can_bus(2).set_line(sim::LineState::Ok);
  const size_t ins = insulation_frames();
  const size_t st = status_frames();
  run_ms(2000);
  EXPECT_GE(insulation_frames(), ins + 3);
  command(kCharge);
  run_ms(100);
  EXPECT_EQ(status_frames(), st + 1);
  EXPECT_EQ(pin("USER_OUT7"), '0');
}

// A shorted bus drives CAN2 to bus-off in the middle of a charge (the
// recovery alone: test_can_link.cpp, ShortedBusGoesBusOff...). The guns
// stay as ordered (nothing else switches them), and once the line is back
// the board recovers and the stop order that the main controller repeats
// arrives, acts and is answered.
TEST_F(FaultTest, BusOffDuringAChargeThenTheStopOrderArrives) {
  start_charge();
  sim::can_bus(2).set_line(sim::LineState::Short);
  inv.excuse(now(), now() + seconds(120));
  run_ms(30000);
  ASSERT_FALSE(trace_with("can2 error bus-off").empty());
  for (const char *c : kGunContactors) EXPECT_EQ(pin(c), '0') << c;
  // The controller sends its stop order while the line is broken, and
  // repeats it every 100 ms until answered.
  sim::can_bus(2).set_line(sim::LineState::Ok);
  const size_t st = status_frames();
  const sim::Time back = now();
  sim::Time opened = -1;
  for (int i = 0; i < 50 && status_frames() == st; ++i) {
    command(kStop);
    run_ms(100);
    if (opened < 0 && pin("USER_OUT1") == '1') opened = now();
  }
  ASSERT_GT(status_frames(), st);
  ASSERT_GE(opened, 0);
  EXPECT_LE(opened - back, seconds(2.5));
  expect_guns_open();
  EXPECT_FALSE(sim::bxcan(2).bof());
  EXPECT_EQ(resets.size(), 1U);
}

// Bursts of noise and framing errors between the monitor's blocks (single
// disturbances: test_serial.cpp, ReceptionRecoversFromDisturbances): only
// bytes of real blocks reach the insulation frame, the reception survives,
// the monitor is never reported silent, and a new reading gets through.
TEST_F(FaultTest, SerialNoiseBurstsBetweenBlocks) {
  run_s(3);
  for (int burst = 0; burst < 20; ++burst) {
    run_ms(137);
    for (int i = 0; i < 5; ++i) {
      sim::monitor_line().send_fault(i % 2 == 0 ? sim::SerialFault::Noise : sim::SerialFault::Framing,
                                     static_cast<uint8_t>(0xA5 + i));
      const uint8_t junk[3] = {0xA5, 0x5A, 0x08};
      sim::monitor_line().send(junk, 3);
    }
    if (burst == 10) block = {0xA5, 0x5A, 0x08, 0x01, 0x02, 0x03, 0x04, 0xFF};
  }
  run_s(15);
  EXPECT_EQ(imd1_errorFlag, 0);
  EXPECT_EQ(SWstatus & 0x04, 0);
  const Bytes relayed = {0x01, 0x02, 0x00, 0x00, 0x03, 0x04, 0xE8, 0x03};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(can2TX_msg[i], relayed[i]) << i;
  EXPECT_EQ(inv.stats().serial_faults, 100U);
}

// Noise for longer than the silence time-out: the monitor is reported
// silent, and the last real values stay; they come back when blocks do.
TEST_F(FaultTest, ContinuousNoiseReportsTheMonitorSilent) {
  run_s(3);
  monitor_on = false;
  for (int i = 0; i < 16000; ++i) sim::monitor_line().send_fault(sim::SerialFault::Noise, 0xA5);
  run_s(18);
  EXPECT_EQ(imd1_errorFlag, 1);
  EXPECT_NE(SWstatus & 0x04, 0);
  EXPECT_EQ(can2TX_msg[0], 0x11);
  run_s(25);
  monitor_on = true;
  run_s(27);
  EXPECT_EQ(imd1_errorFlag, 0);
}

// Converter overruns in the middle of a charge (one alone:
// test_temperature.cpp, AcquisitionResumesAfterAnError...): the acquisition starts
// again, temperatures keep coming, and nothing else is disturbed.
TEST_F(FaultTest, ConverterOverrunDuringACharge) {
  sim::analog().set_volts(4, 1.0);
  start_charge();
  const uint8_t before = tempsen[0];
  ASSERT_GT(before, 0);
  for (int i = 0; i < 5; ++i) {
    sim::adc2().inject_overrun();
    run_ms(30);
  }
  sim::analog().set_volts(4, 1.5);
  run_ms(1000);
  EXPECT_GT(tempsen[0], before);
  EXPECT_EQ(can2TX_msg_2[1], tempsen[0]);
  for (const char *c : kGunContactors) EXPECT_EQ(pin(c), '0') << c;
  EXPECT_TRUE(error_handler_entries.empty());
}

// The emergency stop input flickering on every sample in the middle of a
// charge (the filter's timing alone: test_inputs.cpp, InputAlternating): it trips, AC mains opens, and no close order closes it while the
// stop is latched; the guns are the controller's business and stay as
// ordered.
TEST_F(FaultTest, EmergencyStopFlickeringOnEverySample) {
  start_charge();
  // Half-way between two tick samples.
  run_to((now() / ms(1) + 1) * ms(1) + ms(0.5));
  bool high = false;
  sim::Time opened = -1;
  const sim::Time from = now();
  for (int i = 0; i < 1000; ++i) {
    set_input("USER_IN3", high);
    high = !high;
    run_until(now() + ms(1));
    inv.poll();
    if (opened < 0 && pin("USER_OUT4") == '1') opened = now();
    if (i % 20 == 0) command(kCharge);  // keeps ordering AC mains closed
  }
  // 50 active samples, in 99 ticks from zero counts; a release of the
  // normal-side count on the way starts the count again once.
  ASSERT_GE(opened, 0);
  EXPECT_LE(opened - from, ms(202));
  set_input("USER_IN3", true);
  run_ms(100);
  EXPECT_EQ(Emergency_stop, 0);
  for (const char *c : kGunContactors) EXPECT_EQ(pin(c), '0') << c;
}

// The main loop stops refreshing in the middle of a charge: the watchdog
// restarts the board, every contactor goes undriven at once, the restarted
// board opens them all and closes only AC mains by its start-up check.
TEST_F(FaultTest, StuckMainLoopDuringAChargeOpensEverything) {
  inv.allow_stops(true);
  start_charge();
  sim::fail_next("HAL_IWDG_Refresh", 1000000000U);
  inv.excuse(now(), now() + seconds(60));
  const sim::Time stuck = now();
  run_to(stuck + ms(32768 + 20));
  sim::clear_faults();
  ASSERT_EQ(resets.size(), 2U);
  EXPECT_EQ(resets[1].second, sim::ResetCause::Watchdog);
  for (const char *c : kGunContactors) EXPECT_NE(pin(c), '0') << c;
  run_to(resets[1].first + seconds(7));
  expect_guns_open();
  EXPECT_EQ(pin("USER_OUT4"), '0');
  // The repeated charge order is ignored until the gate opens again.
  command(kCharge);
  run_ms(50);
  expect_guns_open();
  EXPECT_EQ(status_frames(), 1U);
}

// A restart order in the middle of a charge: the board restarts at once,
// does not switch gun 2 or answer, and comes back with every gun open and
// the gate closed.
TEST_F(FaultTest, RestartOrderInTheMiddleOfACharge) {
  start_charge();
  Bytes restart = kCharge;
  restart[CMD_RESTART] = C_ON;
  restart[CMD_GUN2] = C_OFF;
  command(restart);
  run_ms(20);
  ASSERT_EQ(resets.size(), 2U);
  EXPECT_EQ(resets[1].second, sim::ResetCause::Software);
  EXPECT_EQ(status_frames(), 1U);
  // Gun 2 was never opened by that frame: the restart came first.
  for (const std::string &l : trace_with("pin USER_OUT2 1")) {
    const sim::Time t = seconds(std::stod(l));
    EXPECT_TRUE(t < seconds(1) || t > resets[1].first) << l;
  }
  run_to(resets[1].first + seconds(10));
  expect_guns_open();
  command(kCharge);
  run_ms(50);
  expect_guns_open();
  EXPECT_EQ(status_frames(), 1U);
  run_to(resets[1].first + seconds(37));
  command(kCharge);
  run_ms(50);
  EXPECT_EQ(pin("USER_OUT1"), '0');
  EXPECT_EQ(status_frames(), 2U);
}

// The checker itself: each way of breaking a promise, done to the board from
// outside, is caught and named.
namespace {

// Added after the checker, it refuses the answer's send once the checker has
// seen the command.
struct ArmOnCommand : sim::Observer {
  void on_can(sim::Time, int bus, sim::CanDir dir, const sim::CanFrame &f) override {
    if (bus == 2 && dir == sim::CanDir::Rx && f.id == CMD_FRAME_ID) sim::fail_next("HAL_CAN_AddTxMessage", 1);
  }
};

void run_checked(InvariantChecker &check, double s) {
  while (sim::kernel().now() < seconds(s)) {
    sim::kernel().run_until(sim::kernel().now() + seconds(0.01));
    check.poll();
  }
}

// The gate opened early: these cases are about what follows it.
void open_gate(InvariantChecker &c) {
  run_checked(c, 8);
  startCAN = 1;
}

// A command every 250 ms until then, each answered.
void commands_until(InvariantChecker &c, double s) {
  while (sim::kernel().now() < seconds(s)) {
    send_command(kStop);
    run_checked(c, sim::to_seconds(sim::kernel().now()) + 0.25);
  }
}

// The converter overruns and its restart is refused `refusals` times.
void stop_acquisition(InvariantChecker &c, uint32_t refusals) {
  open_gate(c);
  commands_until(c, 9);
  sim::fail_next("HAL_ADC_Start_DMA", refusals);
  sim::adc2().inject_overrun();
  commands_until(c, 14);
  sim::clear_faults();
}

struct LastStatus : sim::Observer {
  void on_can(sim::Time t, int, sim::CanDir dir, const sim::CanFrame &f) override {
    if (dir == sim::CanDir::Tx && f.id == STATUS_FRAME_ID) at = t;
  }
  sim::Time at = -1;
};

// A command `after` the answer to another completed; `refuse` refuses the
// send its own answer would take.
void command_after_status(InvariantChecker &c, double after_ms, bool refuse) {
  open_gate(c);
  LastStatus last;
  sim::kernel().add_observer(&last);
  send_command(kStop);
  while (last.at < 0) sim::kernel().run_for(seconds(0.0001));
  sim::kernel().run_until(last.at + seconds(after_ms / 1000.0));
  sim::kernel().remove_observer(&last);
  ArmOnCommand arm;
  if (refuse) sim::kernel().add_observer(&arm);
  send_command(kStop);
  run_checked(c, 8.3);
  sim::kernel().remove_observer(&arm);
  sim::clear_faults();
}
struct Sabotage {
  const char *name;
  const char *caught_as;
  void (*act)(InvariantChecker &check);
};

const Sabotage kSabotage[] = {
    {"gun contactor closed from outside", "USER_OUT5 closed by the main loop",
     [](InvariantChecker &c) {
       run_checked(c, 10);
       sim::gpio().write(3, 0, USER_OUT5_Pin);
       run_checked(c, 11);
     }},
    {"AC mains closed while the stop is latched", "AC mains closed while the emergency stop",
     [](InvariantChecker &c) {
       run_checked(c, 8);
       sim::world().set_input("USER_IN3", false);
       run_checked(c, 9);
       sim::gpio().write(3, 0, USER_OUT4_Pin);
       run_checked(c, 9.02);
     }},
    {"command left unanswered", "never answered",
     [](InvariantChecker &c) {
       run_checked(c, 31);
       ArmOnCommand arm;
       sim::kernel().add_observer(&arm);
       sim::CanFrame f;
       f.id = CMD_FRAME_ID;
       f.ext = true;
       f.dlc = 8;
       std::copy(kStop.begin(), kStop.end(), f.data);
       sim::can_bus(2).send(f);
       run_checked(c, 32);
       sim::kernel().remove_observer(&arm);
     }},
    {"watchdog restart", "watchdog restart",
     [](InvariantChecker &c) {
       run_checked(c, 8);
       sim::fail_next("HAL_IWDG_Refresh", 1000000000U);
       run_checked(c, 42);
       sim::clear_faults();
     }},
    {"reserved status bit", "SWstatus bit 3",
     [](InvariantChecker &c) {
       run_checked(c, 8);
       SWstatus = static_cast<uint8_t>(SWstatus | 0x08U);
       run_checked(c, 8.1);
     }},
    {"temperatures of an acquisition stopped for good", "older than two fan decisions",
     [](InvariantChecker &c) { stop_acquisition(c, 1000000); }},
    // The send refused after the pause ended, where an answer of its own was due.
    {"command after the reply window left to the last answer", "without a status frame of its own",
     [](InvariantChecker &c) { command_after_status(c, 9.5, true); }},
    {"insulation frame with invented bytes", "carries bytes of no block",
     [](InvariantChecker &c) {
       const uint8_t b[8] = {0xA5, 0x5A, 0x08, 1, 2, 3, 4, 0};
       run_checked(c, 8);
       sim::monitor_line().send(b, 8);
       run_checked(c, 9);
       can2TX_msg[0] = 0x77;
       run_checked(c, 10);
     }},
};

// One case on a fresh board under a checker of its own.
void run_case(InvariantChecker &check, const Sabotage &s) {
  sim::clear_faults();
  sim::kernel().add_observer(&check);
  sim::kernel().power_on();
  s.act(check);
  check.finish();
  sim::kernel().remove_observer(&check);
  sim::clear_faults();
}
}  // namespace

TEST(InvariantChecker, CatchesEveryBrokenPromise) {
  for (const Sabotage &s : kSabotage) {
    SCOPED_TRACE(s.name);
    InvariantChecker check;
    run_case(check, s);
    bool named = false;
    for (const std::string &v : check.violations()) named = named || v.find(s.caught_as) != std::string::npos;
    EXPECT_TRUE(named) << ::testing::PrintToString(check.violations());
  }
}

// And where the board keeps them, it hears nothing: an acquisition stopped
// once is started again within two fan decisions; a command in the pause
// after a status frame is absorbed by it, one just after the pause gets its
// own.
TEST(InvariantChecker, QuietWhereThePromiseIsKept) {
  const Sabotage kKept[] = {
      {"acquisition restarted at the next decision that finds no block", "",
       [](InvariantChecker &c) { stop_acquisition(c, 1); }},
      {"command in the pause after a status frame", "", [](InvariantChecker &c) { command_after_status(c, 3, true); }},
      {"command just after the pause", "", [](InvariantChecker &c) { command_after_status(c, 9.5, false); }},
  };
  for (const Sabotage &s : kKept) {
    SCOPED_TRACE(s.name);
    InvariantChecker check;
    run_case(check, s);
    EXPECT_TRUE(check.ok()) << ::testing::PrintToString(check.violations());
    EXPECT_GT(check.stats().status_frames, 0U);
  }
}

namespace {
// In the order the start-up's pins-OFF step writes them.
const std::array<std::string, 7> kContactorsInOrder = {"USER_OUT1", "USER_OUT2", "USER_OUT3", "USER_OUT4",
                                                       "USER_OUT5", "USER_OUT6", "USER_OUT7"};

// Closes every contactor behind the firmware's back, as a welded or
// mis-driven output would leave them, so that the stop has something to
// open.
void close_all_contactors() {
  for (const std::string &c : kContactorsInOrder) {
    const sim::PinLabel *l = sim::find_label(c);
    ASSERT_NE(l, nullptr) << c;
    sim::gpio().write(l->port, 0, static_cast<uint16_t>(1U << l->pin));
  }
}

// At the n-th main-loop call of `op`, just before it runs: every contactor
// closed.
class CloseAllBefore : public sim::Observer {
 public:
  CloseAllBefore(std::string op, int n) : op_(std::move(op)), n_(n) {}
  void on_call(sim::Time, std::string_view op) override {
    if (op == op_ && sim::kernel().execution_priority() == sim::kThreadPriority && ++seen_ == n_) {
      close_all_contactors();
    }
  }

 private:
  std::string op_;
  int n_;
  int seen_ = 0;
};

struct StopCase {
  const char *name;
  const char *op;  // the call that fails
  int nth;         // its main-loop occurrence; 0: fails in the CAN receive during a charge
  bool watchdog;   // the watchdog runs by then and restarts the board
};

class StopOpensEverything : public BoardTest, public ::testing::WithParamInterface<StopCase> {
 protected:
  // The contactors' lines of the trace from the stop on, up to the restart.
  std::vector<std::string> after_stop() const {
    std::vector<std::string> out;
    bool seen = false;
    for (const std::string &l : trace.lines) {
      if (l.find(" error-handler") != std::string::npos) seen = true;
      // The restart lets go of the pins before it is reported.
      if (seen && (l.find(" reset ") != std::string::npos || l.back() == 'z')) break;
      if (seen && l.find(" pin USER_OUT") != std::string::npos) out.push_back(l);
    }
    return out;
  }
};
}  // namespace

// Nothing supervises the emergency stop once the board has stopped: every
// way into the stop opens every contactor at once, in the start-up's order,
// and the watchdog restart (once the watchdog runs) comes as before.
TEST_P(StopOpensEverything, AtOnceInOrderThenTheWatchdog) {
  const StopCase &c = GetParam();
  // Calls are logged from where the stop's trigger and the last refresh can
  // be seen: a charge's whole start-up logged costs more than the rest.
  record_calls(c.nth > 0);
  NthCallFails arm(c.op, c.nth);
  CloseAllBefore close(c.op, c.nth);
  k().add_observer(&close);
  k().add_observer(&arm);
  // Off the kernel on every way out, a failed assertion's included.
  struct Detach {
    sim::Observer *a, *b;
    ~Detach() {
      sim::kernel().remove_observer(a);
      sim::kernel().remove_observer(b);
    }
  } detach{&arm, &close};
  // A fresh board that the observers see from power-on.
  trace.lines.clear();
  calls.clear();
  resets.clear();
  k().power_on();
  if (c.nth == 0) {
    run_until_s(31);
    send_command(kCharge);
    run_until_s(31.05);
    for (const std::string &o : kContactorsInOrder) ASSERT_EQ(pin(o), '0') << o;
    record_calls(true);
    sim::fail_next(c.op, 1);
    send_command(kCharge);
  }
  while (error_handler_entries.empty() && now() < seconds(40)) run_for_ms(10);
  ASSERT_EQ(error_handler_entries.size(), 1U);
  const sim::Time stop = error_handler_entries[0];
  run_until(stop + sim::ms(1));

  std::vector<std::string> want;
  for (const std::string &o : kContactorsInOrder) want.push_back("pin " + o + " 1");
  std::vector<std::string> got;
  for (const std::string &l : after_stop()) {
    const double at = std::stod(l);
    EXPECT_LE(at - sim::to_seconds(stop), 20e-6) << l;
    got.push_back(l.substr(l.find(' ') + 1));
  }
  EXPECT_EQ(got, want);
  for (const std::string &o : kContactorsInOrder) EXPECT_EQ(pin(o), '1') << o;

  run_until(stop + sim::ms(32768) + seconds(1));
  if (!c.watchdog) {
    EXPECT_EQ(resets.size(), 1U);
    EXPECT_FALSE(sim::iwdg().running());
    return;
  }
  ASSERT_EQ(resets.size(), 2U);
  EXPECT_EQ(resets[1].second, sim::ResetCause::Watchdog);
  EXPECT_EQ(resets[1].first - arm.last_refresh, sim::ms(32768));
  // Stopped, the board drove nothing else until the restart.
  EXPECT_EQ(after_stop().size(), kContactorsInOrder.size());
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopOpensEverything,
    ::testing::Values(StopCase{"can1_setup_before_the_watchdog", "HAL_CAN_Init", 1, false},
                      StopCase{"notification_after_the_watchdog", "HAL_CAN_ActivateNotification", 1, true},
                      StopCase{"receive_during_a_charge", "HAL_CAN_GetRxMessage", 0, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A stop before the pins are set up (the clock tree refused): the port
// clocks are still off, the stop's writes are ignored, nothing faults and
// every contactor stays undriven until the board is reset from outside.
TEST_F(BoardTest, StopBeforeThePinsAreSetUpDrivesNothing) {
  sim::fail_next("HAL_RCC_OscConfig", 1);
  run_until_s(60);
  ASSERT_EQ(error_handler_entries.size(), 1U);
  for (const std::string &o : kContactorsInOrder) EXPECT_EQ(pin(o), 'z') << o;
  EXPECT_TRUE(trace_with(" pin ").empty());
  EXPECT_TRUE(trace_with(" fault ").empty());
  for (const std::string &o : kContactorsInOrder) {
    const sim::PinLabel *l = sim::find_label(o);
    ASSERT_NE(l, nullptr);
    EXPECT_FALSE(sim::gpio().clock_on(l->port)) << o;
    EXPECT_EQ(sim::gpio().odr(l->port), 0U) << o;
  }
  EXPECT_EQ(resets.size(), 1U);
  // Reset from outside, the board starts cleanly.
  k().external_reset();
  run_until_s(67);
  EXPECT_EQ(error_handler_entries.size(), 1U);
  EXPECT_EQ(pin("USER_OUT4"), '0');
}

