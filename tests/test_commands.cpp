// The command frame end to end: a main controller on the simulated CAN2 bus
// sends it, the board's filter, receive interrupt and handler act on it once
// the command gate has opened, and the status frame answers.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "can.h"
#include "ctrllink.h"
#include "main.h"
#include "stm32f4xx_it.h"
#include "tim.h"
#include "world/can_bus.h"

using namespace brenlo_test;

namespace {

// The fixture recognises the board's answer by this identifier alone, so its data bytes are not
// compared here.
constexpr uint32_t kStatusId = 0x0A100100;

using Bytes = std::vector<uint8_t>;

// Thresholds 35 and 55 (the defaults) and no order in any other byte.
Bytes neutral() { return {0x23, 0x00, 0x00, 0x37, 0x00, 0x00, 0x00, 0x00}; }
// Starts from the neutral frame and overwrites the listed bytes, so a test names just the orders
// it cares about. Each index must be 0 to 7, since the write is not bounds-checked. For example,
// {{0, 99}} gives 63 00 00 37 00 00 00 00 in hex.
Bytes with(std::initializer_list<std::pair<int, uint8_t>> set) {
  Bytes b = neutral();
  for (const auto &p : set) b[static_cast<size_t>(p.first)] = p.second;
  return b;
}

// Fixture for every test here. A test opens the gate, sends frames with command() and then
// compares firmware variables, output pins and the collected status frames.
class Commands : public BoardTest {
 protected:
  // The direction check keeps the count to frames the board itself transmits, so the number of
  // entries in status can stand for the number of answered commands.
  void on_can(sim::Time t, int bus, sim::CanDir dir, const sim::CanFrame &f) override {
    if (bus == 2 && dir == sim::CanDir::Tx && f.id == kStatusId) status.push_back({t, f});
  }

  // The target is an absolute simulated time, so this must be called before 31 s has passed.
  // PairedContactorsSwitchInTheirFixedOrder also relies on commands starting exactly there.
  void open_gate() {
    run_until_s(31.0);
    ASSERT_EQ(startCAN, 1U);
  }
  // The main controller sends a command frame; the board has 25 ms to act
  // and answer (the frame, the handler, the status frame and its pause).
  void command(const Bytes &b, uint32_t id = 0x0A105695) {
    char text[64];
    // Builds the text form that parse_frame takes: eight hex digits, '#', then two digits per
    // byte. Eight data bytes need 25 characters and the terminator, well inside the buffer; a much
    // longer vector would not fit.
    int n = std::snprintf(text, sizeof text, "%08X#", id);
    for (uint8_t v : b) n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%02X", v);
    sim::CanFrame f;
    ASSERT_TRUE(sim::parse_frame(text, f)) << text;
    sim::can_bus(2).send(f);
    // Waiting here makes commands strictly sequential: when the call returns, the caller can check
    // the effects at once, and a following command cannot overlap this one.
    run_for_ms(25);
  }

  struct Status {
    sim::Time t;
    sim::CanFrame f;
  };
  // A running total over the whole test, across a board restart too. A test that needs the answers
  // to one frame has to compare with an earlier size.
  std::vector<Status> status;
};

// What a test looks at, by name: firmware variables and contactor outputs.
const std::map<std::string, std::function<int()>> &observables() {
  // Each entry is a getter rather than a value, so the same map serves for the snapshot before a
  // command and the comparison after it. The keys are also the names used in OrderCase::vars,
  // where a misspelt one would simply not be looked up.
  static const std::map<std::string, std::function<int()>> m = {
      {"temp_min", [] { return static_cast<int>(temp_min); }},
      {"temp_max", [] { return static_cast<int>(temp_max); }},
      {"fanstart", [] { return static_cast<int>(fanstart); }},
      {"charging_G1", [] { return static_cast<int>(chrgsts.charging_G1); }},
      {"charging_G2", [] { return static_cast<int>(chrgsts.charging_G2); }},
      {"G1_fault", [] { return static_cast<int>(chrgsts.G1_fault); }},
      {"G2_fault", [] { return static_cast<int>(chrgsts.G2_fault); }},
      {"empress", [] { return static_cast<int>(chrgsts.empress); }},
      {"ON", [] { return static_cast<int>(onstarttimeouttick); }},
      {"OFF", [] { return static_cast<int>(starttimeouttick); }},
  };
  return m;
}

// The outputs are active low in these tests: '0' means the contactor is closed and '1' that it is
// open.
const char *const kOutputs[] = {"USER_OUT1", "USER_OUT2", "USER_OUT3", "USER_OUT4",
                                "USER_OUT5", "USER_OUT6", "USER_OUT7"};

// --- The gate -------------------------------------------------------------------------------

TEST_F(Commands, BeforeTheGateOpensACommandIsFetchedButHasNoEffectAndNoReply) {
  run_until_s(29.5);
  ASSERT_EQ(startCAN, 0U);
  std::map<std::string, int> before;
  for (const auto &o : observables()) before[o.first] = o.second();
  std::string pins_before;
  for (const char *p : kOutputs) pins_before += pin(p);
  // Orders something in every byte except byte 6, which stays 0 because a restart order would wipe
  // the state checked afterwards. The thresholds become 16 and 32, both different from the
  // defaults, so an early effect would show.
  const Bytes everything = {0x10, 0x5A, 0xA5, 0x20, 0xFA, 0xA5, 0x00, 0xA5};
  command(everything);
  // These two checks prove that the frame passed the filter and was read by the receive interrupt.
  // Without them, a lost frame would look the same as one held back by the gate.
  EXPECT_EQ(rx_header2.ExtId, 0x0A105695U);
  EXPECT_EQ(can2_rx_msg[4], 0xFAU);
  for (const auto &o : observables()) EXPECT_EQ(o.second(), before[o.first]) << o.first;
  std::string pins_after;
  for (const char *p : kOutputs) pins_after += pin(p);
  EXPECT_EQ(pins_after, pins_before);
  EXPECT_EQ(tx_can2flag, 0U);
  EXPECT_TRUE(status.empty());
  // Once open, the same frame acts and is answered.
  open_gate();
  command(everything);
  EXPECT_EQ(temp_min, 0x10U);
  EXPECT_EQ(chrgsts.charging_G1, 1U);
  EXPECT_EQ(chrgsts.G1_fault + chrgsts.G2_fault, 2);
  EXPECT_EQ(pin("USER_OUT2"), '0');
  // Exactly one answer also shows that the earlier command was not queued and answered late, once
  // the gate opened.
  EXPECT_EQ(status.size(), 1U);
}

// --- Each byte's orders -------------------------------------------------------------------------

struct OrderCase {
  const char *name;
  // Sent in order, each with its own 25 ms, so a later frame meets the state the earlier ones
  // left.
  std::vector<Bytes> frames;
  std::map<std::string, int> vars;      // expected values after the last frame
  std::map<std::string, char> outputs;  // expected outputs; the others stay as they were
};

class CommandOrders : public Commands, public ::testing::WithParamInterface<OrderCase> {};

// Takes a snapshot once the gate is open, so start-up changes do not count, then sends the frames.
// Whatever a case does not list must equal its snapshot, which is how a side effect on another
// item is caught.
TEST_P(CommandOrders, EachByteActsOnItsOwnItemsOnly) {
  const OrderCase &c = GetParam();
  open_gate();
  std::map<std::string, int> before;
  for (const auto &o : observables()) before[o.first] = o.second();
  std::map<std::string, char> pins_before;
  for (const char *p : kOutputs) pins_before[p] = pin(p);
  for (const Bytes &b : c.frames) command(b);
  for (const auto &o : observables()) {
    const auto want = c.vars.find(o.first);
    EXPECT_EQ(o.second(), want != c.vars.end() ? want->second : before[o.first]) << o.first;
  }
  for (const char *p : kOutputs) {
    const auto want = c.outputs.find(p);
    EXPECT_EQ(pin(p), want != c.outputs.end() ? want->second : pins_before[p]) << p;
  }
  // Every applied frame is answered, and no restart happened.
  EXPECT_EQ(status.size(), c.frames.size());
  // The power-on start is itself the first entry, so 1 means that none of the frames restarted the
  // board.
  EXPECT_EQ(resets.size(), 1U);
}

constexpr uint8_t ON = C_ON, OFF = C_OFF;

// Cases with several frames first move an item off its default, so that the last frame's effect
// can be told from no effect. In temp_min_100 the value goes to 10 and then to 35: an out-of-range
// threshold restores the default instead of keeping 10, while 99 is still accepted. Empty maps
// after an on and off pair mean that everything returned to the snapshot. The fanstart cases pin
// down that a gun 2 off order clears it even while gun 1 is charging.
INSTANTIATE_TEST_SUITE_P(
    Bytes, CommandOrders,
    ::testing::Values(
        OrderCase{"temp_min_99", {with({{0, 99}})}, {{"temp_min", 99}}, {}},
        OrderCase{"temp_min_100", {with({{0, 10}}), with({{0, 100}})}, {{"temp_min", 35}}, {}},
        OrderCase{"temp_min_255", {with({{0, 10}}), with({{0, 255}})}, {{"temp_min", 35}}, {}},
        OrderCase{"temp_max_0", {with({{3, 0}})}, {{"temp_max", 0}}, {}},
        OrderCase{"temp_max_100", {with({{3, 10}}), with({{3, 100}})}, {{"temp_max", 55}}, {}},
        OrderCase{"thresholds_crossed", {with({{0, 70}, {3, 20}})}, {{"temp_min", 70}, {"temp_max", 20}}, {}},
        OrderCase{"eight_zero_bytes", {Bytes(8, 0)}, {{"temp_min", 0}, {"temp_max", 0}}, {}},
        OrderCase{"gun1_on",
                  {with({{2, ON}})},
                  {{"fanstart", 1}, {"charging_G1", 1}},
                  {{"USER_OUT1", '0'}, {"USER_OUT7", '0'}}},
        OrderCase{"gun1_on_off", {with({{2, ON}}), with({{2, OFF}})}, {}, {}},
        OrderCase{"gun1_other_values_keep",
                  {with({{2, ON}}), with({{2, 0xA0}}), with({{2, 0xFF}})},
                  {{"fanstart", 1}, {"charging_G1", 1}},
                  {{"USER_OUT1", '0'}, {"USER_OUT7", '0'}}},
        OrderCase{"gun2_on",
                  {with({{7, ON}})},
                  {{"fanstart", 1}, {"charging_G2", 1}},
                  {{"USER_OUT2", '0'}, {"USER_OUT3", '0'}}},
        OrderCase{"gun2_on_off", {with({{7, ON}}), with({{7, OFF}})}, {}, {}},
        OrderCase{"gun1_on_gun2_off_same_frame",
                  {with({{2, ON}, {7, OFF}})},
                  {{"fanstart", 0}, {"charging_G1", 1}, {"charging_G2", 0}},
                  {{"USER_OUT1", '0'}, {"USER_OUT7", '0'}, {"USER_OUT2", '1'}, {"USER_OUT3", '1'}}},
        OrderCase{"gun2_off_later_clears_fanstart_of_gun1",
                  {with({{2, ON}}), with({{7, OFF}})},
                  {{"fanstart", 0}, {"charging_G1", 1}},
                  {{"USER_OUT1", '0'}, {"USER_OUT7", '0'}}},
        OrderCase{"both_guns_on",
                  {with({{2, ON}, {7, ON}})},
                  {{"fanstart", 1}, {"charging_G1", 1}, {"charging_G2", 1}},
                  {{"USER_OUT1", '0'}, {"USER_OUT7", '0'}, {"USER_OUT2", '0'}, {"USER_OUT3", '0'}}},
        OrderCase{"fault_gun1", {with({{4, C1_ON}})}, {{"G1_fault", 1}}, {}},
        OrderCase{"fault_gun1_then_gun2", {with({{4, C1_ON}}), with({{4, C2_ON}})}, {{"G2_fault", 1}}, {}},
        OrderCase{"fault_both", {with({{4, C12_ON}})}, {{"G1_fault", 1}, {"G2_fault", 1}}, {}},
        OrderCase{"fault_both_then_none", {with({{4, C12_ON}}), with({{4, OFF}})}, {}, {}},
        OrderCase{"fault_other_values_keep",
                  {with({{4, C12_ON}}), with({{4, 0x00}}), with({{4, ON}})},
                  {{"G1_fault", 1}, {"G2_fault", 1}},
                  {}},
        OrderCase{"fault_with_gun_closed",
                  {with({{2, ON}, {4, C1_ON}})},
                  {{"G1_fault", 1}, {"fanstart", 1}, {"charging_G1", 1}},
                  {{"USER_OUT1", '0'}, {"USER_OUT7", '0'}}},
        OrderCase{"load_sharing_on", {with({{5, ON}})}, {}, {{"USER_OUT5", '0'}, {"USER_OUT6", '0'}}},
        OrderCase{"load_sharing_on_off", {with({{5, ON}}), with({{5, OFF}})}, {}, {}},
        OrderCase{"load_sharing_other_keeps",
                  {with({{5, ON}}), with({{5, 0xA0}})},
                  {},
                  {{"USER_OUT5", '0'}, {"USER_OUT6", '0'}}},
        OrderCase{"restart_byte_other_values", {with({{6, OFF}}), with({{6, 0xA4}}), with({{6, 0xFF}})}, {}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Commands, PairedContactorsSwitchInTheirFixedOrder) {
  open_gate();
  command(with({{2, ON}, {5, ON}, {7, ON}}));
  std::vector<std::string> order;
  for (const std::string &l : trace_with(" pin USER_OUT")) {
    // Trace lines begin with the time, so the "31" prefix keeps the switching done in that second
    // and drops what happened during start-up. Cutting at the pin name removes the time stamp from
    // the comparison.
    if (l.compare(0, 2, "31") == 0) order.push_back(l.substr(l.find("USER_OUT")));
  }
  // The pairs follow the byte order of the frame: byte 2, then 5, then 7. Within the first pair
  // USER_OUT7 precedes USER_OUT1.
  EXPECT_EQ(order, (std::vector<std::string>{"USER_OUT7 0", "USER_OUT1 0", "USER_OUT5 0", "USER_OUT6 0",
                                             "USER_OUT2 0", "USER_OUT3 0"}));
}

TEST_F(Commands, ShortFrameIsReadAsEightBytes) {
  open_gate();
  // Gives temp_max a non-default value and switches gun 1 on, so the next frame shows both that a
  // zero threshold is applied and that a zero gun byte is not an off order.
  command({0x10, 0x00, 0xA5, 0x40, 0x00, 0x00, 0x00, 0x00});
  ASSERT_EQ(temp_max, 0x40U);
  ASSERT_EQ(chrgsts.charging_G1, 1U);
  // One byte: the rest reads as zero (what the receive mailbox holds), so
  // temp_max becomes 0 and the other bytes order nothing.
  command({0x2A});
  EXPECT_EQ(temp_min, 0x2AU);
  EXPECT_EQ(temp_max, 0U);
  EXPECT_EQ(chrgsts.charging_G1, 1U);
  EXPECT_EQ(rx_header2.DLC, 1U);
  EXPECT_EQ(status.size(), 2U);
}

// --- Board restart -------------------------------------------------------------------------------

TEST_F(Commands, RestartByteRestartsBeforeGun2AndWithoutAReply) {
  open_gate();
  // Moves a threshold and both fault flags off their reset values, so the later checks can tell a
  // real restart from state that merely stayed put.
  command(with({{0, 10}, {4, C12_ON}}));
  ASSERT_EQ(chrgsts.G1_fault, 1U);
  const size_t answered = status.size();
  command(with({{0, 20}, {2, ON}, {5, ON}, {6, ON}, {7, ON}}));
  ASSERT_EQ(resets.size(), 2U);
  EXPECT_EQ(resets[1].second, sim::ResetCause::Software);
  EXPECT_EQ(status.size(), answered);
  // Bytes 0 to 5 acted before the restart; gun 2 was never switched.
  EXPECT_FALSE(trace_with("pin USER_OUT7 0").empty());
  EXPECT_FALSE(trace_with("pin USER_OUT5 0").empty());
  // An empty trace covers more than the final pin level: it also rules out a brief closing of gun
  // 2 just before the restart.
  EXPECT_TRUE(trace_with("pin USER_OUT2 0").empty());
  EXPECT_TRUE(trace_with("pin USER_OUT3 0").empty());
  // Everything is back at its reset value, all contactors open, the gate shut.
  run_for_ms(500);
  EXPECT_EQ(temp_min, 35U);
  EXPECT_EQ(temp_max, 55U);
  EXPECT_EQ(chrgsts.charging_G1 + chrgsts.G1_fault + chrgsts.G2_fault + fanstart, 0);
  EXPECT_EQ(onstarttimeouttick + starttimeouttick, 0);
  EXPECT_EQ(startCAN, 0U);
  // This includes USER_OUT4, which the board closes by itself later in start-up when the stop is
  // not pressed, so the check depends on looking soon after the restart.
  for (const char *p : kOutputs) EXPECT_EQ(pin(p), '1') << p;
  command(with({{0, 10}}));
  EXPECT_EQ(temp_min, 35U);
}

// --- AC mains: the ON and OFF counts and the emergency veto ------------------------------------------

struct AcCase {
  const char *name;
  bool stop_at_power_on;  // held pressed from power-on until 20 s: AC stays open at start-up
  bool stop_held;         // held pressed throughout
  const char *steps;      // N = C_ON, F = C_OFF, X = another value, E = stop pressed then released
  const char *out4;       // USER_OUT4 after each step
  int on_count, off_count;
};

class AcMains : public Commands, public ::testing::WithParamInterface<AcCase> {};

// Plays the steps one by one and records USER_OUT4 after each, so the result lines up with out4
// character by character. The counts are compared once, at the end.
TEST_P(AcMains, CountsDecideWhenTheContactorSwitches) {
  const AcCase &c = GetParam();
  // The input is active low, so false means pressed. It has to be set before any simulated time
  // runs for the stop to be seen from power-on.
  if (c.stop_at_power_on || c.stop_held) set_input("USER_IN3", false);
  if (c.stop_at_power_on && !c.stop_held) {
    run_until_s(20.0);
    // Releasing at 20 s leaves time for the stop to clear before the gate opens, yet AC mains
    // stays open, which gives the close orders something to do.
    set_input("USER_IN3", true);
  }
  open_gate();
  ASSERT_EQ(pin("USER_OUT4"), c.stop_at_power_on || c.stop_held ? '1' : '0');
  const std::string steps = c.steps;
  std::string got;
  for (char s : steps) {
    switch (s) {
      case 'N':
        command(with({{1, C_ON}}));
        break;
      case 'F':
        command(with({{1, C_OFF}}));
        break;
      case 'X':
        command(with({{1, 0xA4}}));
        break;
      case 'E':
        set_input("USER_IN3", false);
        // The stop trips about 50 ms after it is pressed, so 60 ms is enough; a shorter wait would
        // fail the check below.
        run_for_ms(60);
        ASSERT_EQ(Emergency_stop, 1U);
        set_input("USER_IN3", true);
        run_for_ms(60);
        ASSERT_EQ(Emergency_stop, 0U);
        break;
    }
    got += pin("USER_OUT4");
  }
  EXPECT_EQ(got, std::string(c.out4));
  EXPECT_EQ(onstarttimeouttick, c.on_count);
  EXPECT_EQ(starttimeouttick, c.off_count);
}

// Five close orders raise the close count to 5 and the sixth closes without raising it further. An
// open order sets that count back to 0, so NNNNNFN ends at 1. Opening works alike with a limit of
// 30: after the start-up close the count begins at 0 and the 31st order opens. Where the stop was
// held at power-on the open count is already 30, and a command close does not reset it, so a
// single open order then opens at once.
INSTANTIATE_TEST_SUITE_P(
    Counts, AcMains,
    ::testing::Values(
        AcCase{"sixth_close_order_closes", true, false, "NNNNNNN", "1111100", 5, 30},
        AcCase{"open_order_resets_the_close_count", true, false, "NNNNNFN", "1111111", 1, 30},
        AcCase{"other_values_neither_count_nor_reset", true, false, "NNNNNXN", "1111110", 5, 30},
        AcCase{"one_open_order_after_a_command_close", true, false, "NNNNNNF", "1111101", 0, 30},
        AcCase{"thirty_one_open_orders_after_the_start_up_close", false, false, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
               "0000000000000000000000000000001", 0, 30},
        AcCase{"close_order_between_open_orders_keeps_the_open_count", false, false, "FFFFFNFFFFF", "00000000000",
               0, 10},
        AcCase{"close_orders_vetoed_while_the_stop_is_latched", false, true, "NNNNNNN", "1111111", 0, 30},
        AcCase{"close_count_survives_the_stop", true, false, "NNNNNEN", "1111110", 5, 30},
        AcCase{"stop_opens_what_a_command_closed", true, false, "NNNNNNE", "1111101", 5, 30}),
    [](const auto &info) { return std::string(info.param.name); });

// The stop trips inside the 1 ms tick, which every CAN interrupt preempts. A
// close order that lands before the trip closes AC mains and the trip opens
// it again; one that lands after it is vetoed. Either way it ends open.
TEST_F(Commands, CloseOrderRacingTheStopTripEndsOpen) {
  // Where the trip falls, from a dry run of the same board.
  const auto prepare = [this] {
    set_input("USER_IN3", false);
    run_until_s(20.0);
    set_input("USER_IN3", true);
    open_gate();
    for (int i = 0; i < 5; ++i) command(with({{1, C_ON}}));
    ASSERT_EQ(onstarttimeouttick, 5U);  // the next close order closes at once
  };
  prepare();
  const sim::Time pressed = now();
  set_input("USER_IN3", false);
  while (Emergency_stop == 0U) run_until(now() + sim::us(1));
  // Kept as a time since the press, not an absolute time, so it can be applied to the later runs.
  // This needs each run to repeat the same timing from the same preparation.
  const sim::Time trip = now() - pressed;
  ASSERT_NEAR(static_cast<double>(trip), static_cast<double>(sim::ms(50)), static_cast<double>(sim::ms(1)));
  sim::CanFrame close;
  ASSERT_TRUE(sim::parse_frame("0A105695#23A5003700000000", close));
  // The time from the start of the frame to its end. Sending that much earlier makes the end of
  // the frame, not its start, fall at the chosen moment.
  const sim::Time length = sim::frame_bits(close).to_eof * 384;

  struct Case {
    const char *name;
    sim::Time lands;  // frame end against the trip
    bool closed_meanwhile;
  };
  for (const Case c : {Case{"a_millisecond_before", -sim::ms(1), true}, Case{"with_the_trip", 0, true},
                       Case{"a_millisecond_after", sim::ms(1), false}}) {
    SCOPED_TRACE(c.name);
    // Rebuilds the board inside the same test, so every case starts from power-on and the measured
    // trip time still applies.
    TearDown();
    SetUp();
    prepare();
    const sim::Time t0 = now();
    // Closings already in the trace are subtracted later, so just those after the press are
    // counted.
    const size_t closes_before = trace_with("pin USER_OUT4 0").size();
    set_input("USER_IN3", false);
    // With a trip at about 50 ms and lands at -1 ms, the frame ends about 49 ms after the press.
    run_until(t0 + trip + c.lands - length);
    sim::can_bus(2).send(close);
    run_for_ms(30);
    EXPECT_EQ(Emergency_stop, 1U);
    EXPECT_EQ(pin("USER_OUT4"), '1');
    EXPECT_EQ(trace_with("pin USER_OUT4 0").size() - closes_before, c.closed_meanwhile ? 1U : 0U);
    // The count is 5 in all three cases: a close order that succeeds leaves it at its limit, a
    // vetoed one does not change it, and the trip does not clear it.
    EXPECT_EQ(onstarttimeouttick, 5U);
    EXPECT_EQ(starttimeouttick, 30U);
  }
}

}  // namespace
