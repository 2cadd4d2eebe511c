// Safe stops: a stopped board opens every contactor, and the end-of-start-up
// check never closes AC mains while the emergency stop is pressed or only
// just released.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "ctrllink.h"
#include "main.h"
#include "models/gpio.h"
#include "models/iwdg.h"
#include "stm32f4xx_it.h"
#include "world/can_bus.h"
#include "world/wiring.h"
#include "world/world.h"

using namespace brenlo_test;

namespace {
// In the order the start-up's pins-OFF step writes them.
const std::array<std::string, 7> kContactors = {"USER_OUT1", "USER_OUT2", "USER_OUT3", "USER_OUT4",
                                                "USER_OUT5", "USER_OUT6", "USER_OUT7"};

// Fans 35..55, AC mains, gun 1, load sharing and gun 2 closed, no fault.
constexpr std::array<uint8_t, 8> kCharge = {35, C_ON, C_ON, 55, C_OFF, C_ON, 0x00, C_ON};

void send_command(const std::array<uint8_t, 8> &b) {
  sim::CanFrame f;
  f.id = CMD_FRAME_ID;
  f.ext = true;
  f.dlc = 8;
  std::copy(b.begin(), b.end(), f.data);
  sim::can_bus(2).send(f);
}

// Closes every contactor behind the firmware's back, as a welded or
// mis-driven output would leave them, so that the stop has something to
// open.
void close_all_contactors() {
  for (const std::string &c : kContactors) {
    const sim::PinLabel *l = sim::find_label(c);
    ASSERT_NE(l, nullptr) << c;
    sim::gpio().write(l->port, 0, static_cast<uint16_t>(1U << l->pin));
  }
}

// At the n-th main-loop call of `op`: every contactor closed if asked, then
// that call fails. Also notes the watchdog's last refresh before the stop.
class FailWithContactorsClosed : public sim::Observer {
 public:
  FailWithContactorsClosed(std::string op, int n, bool close) : op_(std::move(op)), n_(n), close_(close) {}
  void on_call(sim::Time t, std::string_view op) override {
    if (stopped) return;
    if (op == "HAL_IWDG_Init") last_refresh = t + sim::cycles_to_units(sim::Iwdg::kUpdateCycles, sim::world().lsi_hz);
    if (op == "HAL_IWDG_Refresh") last_refresh = t;
    if (op != op_ || sim::kernel().execution_priority() != sim::kThreadPriority || ++seen_ != n_) return;
    if (close_) close_all_contactors();
    sim::fail_next(op_, 1);
  }
  void on_error_handler(sim::Time) override { stopped = true; }
  sim::Time last_refresh = -1;
  bool stopped = false;

 private:
  std::string op_;
  int n_;
  bool close_;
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
  FailWithContactorsClosed arm(c.op, c.nth, c.nth > 0);
  k().add_observer(&arm);
  // Off the kernel on every way out, a failed assertion's included.
  struct Detach {
    sim::Observer *o;
    ~Detach() { sim::kernel().remove_observer(o); }
  } detach{&arm};
  if (c.nth == 0) {
    run_until_s(31);
    send_command(kCharge);
    run_until_s(31.05);
    for (const std::string &o : kContactors) ASSERT_EQ(pin(o), '0') << o;
    record_calls(true);
    sim::fail_next(c.op, 1);
    send_command(kCharge);
  }
  while (error_handler_entries.empty() && now() < seconds(40)) run_for_ms(10);
  ASSERT_EQ(error_handler_entries.size(), 1U);
  const sim::Time stop = error_handler_entries[0];
  run_until(stop + sim::ms(1));

  std::vector<std::string> want;
  for (const std::string &o : kContactors) want.push_back("pin " + o + " 1");
  std::vector<std::string> got;
  for (const std::string &l : after_stop()) {
    const double at = std::stod(l);
    EXPECT_LE(at - sim::to_seconds(stop), 20e-6) << l;
    got.push_back(l.substr(l.find(' ') + 1));
  }
  EXPECT_EQ(got, want);
  for (const std::string &o : kContactors) EXPECT_EQ(pin(o), '1') << o;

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
  EXPECT_EQ(after_stop().size(), kContactors.size());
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
  for (const std::string &o : kContactors) EXPECT_EQ(pin(o), 'z') << o;
  EXPECT_TRUE(trace_with(" pin ").empty());
  EXPECT_TRUE(trace_with(" fault ").empty());
  for (const std::string &o : kContactors) {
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
