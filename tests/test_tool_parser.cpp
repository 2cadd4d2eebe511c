// brenlo-sim's scenario language: every malformed line names its file and
// line; the good forms give the statements and times they say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/ops.h"
#include "ctrllink.h"
#include "main.h"
#include "ops_table.h"
#include "scenario.h"
#include "watch.h"
#include "world/can_bus.h"

namespace {

using brenlo_tool::Kind;
using brenlo_tool::ParseError;
using brenlo_tool::Scenario;

struct Bad {
  const char *text;
  int line;
  const char *message;  // a part of the message that says what is wrong
};

// Walks the table and requires the parser to reject each text, to blame the right line and to give
// a message that contains the expected words. Only a part of the message is compared, so its
// wording can grow without touching the table.
TEST(ToolParser, BadScenariosNameFileLineAndFault) {
  const Bad cases[] = {
      {"at 1s frobnicate\nend 2s\n", 1, "unknown statement 'frobnicate'"},
      {"# only a comment\n\nat 1s input USER_IN10 high\nend 2s\n", 3, "unknown input label 'USER_IN10'"},
      {"at 1s input temp1 high\nend 2s\n", 1, "unknown input label 'temp1'"},
      {"at 1s input USER_IN3 up\nend 2s\n", 1, "high or low"},
      {"at 1s input USER_IN3\nend 2s\n", 1, "incomplete statement"},
      {"at 1s reset now\nend 2s\n", 1, "unexpected words"},
      {"at 1 input USER_IN3 low\nend 2s\n", 1, "malformed time '1'"},
      {"at 1.s input USER_IN3 low\nend 2s\n", 1, "malformed time"},
      {"at 1d input USER_IN3 low\nend 2s\n", 1, "malformed time"},
      {"at 1hr input USER_IN3 low\nend 2s\n", 1, "malformed time"},
      {"at -1s input USER_IN3 low\nend 2s\n", 1, "malformed time"},
      {"at 99999999999s reset\nend 2s\n", 1, "out of range"},
      {"at 2s reset\nat 1s reset\nend 3s\n", 2, "time goes backwards"},
      {"at 2s reset\nend 1s\n", 2, "time goes backwards"},
      {"every 1s from 3s reset\nat 2s reset\nend 4s\n", 2, "time goes backwards"},
      {"at 1s reset\n", 1, "missing 'end"},
      {"", 1, "missing 'end"},
      {"end 1s\nat 2s reset\n", 2, "statement after end"},
      {"end 1s\nend 2s\n", 2, "statement after end"},
      {"end\n", 1, "expected 'end TIME'"},
      {"reset\nend 1s\n", 1, "expected 'at', 'every' or 'end'"},
      {"at 1s\nend 2s\n", 1, "expected 'at TIME STATEMENT'"},
      {"every 0s from 1s reset\nend 2s\n", 1, "period must be longer than 0"},
      {"every 1s at 1s reset\nend 2s\n", 1, "expected 'every PERIOD from TIME"},
      {"every 1s from 5s to 2s reset\nend 9s\n", 1, "comes before 'from'"},
      {"every 1s from 1s to reset\nend 9s\n", 1, "expected 'every PERIOD from TIME to TIME"},
      {"at 1s analog temp6 1V\nend 2s\n", 1, "unknown analogue input 'temp6'"},
      {"at 1s analog temp1 3.4V\nend 2s\n", 1, "out of range (0 to 3.3V)"},
      {"at 1s analog temp1 4096\nend 2s\n", 1, "out of range (0 to 4095)"},
      {"at 1s analog temp1 -5\nend 2s\n", 1, "malformed analogue value"},
      {"at 1s analog temp1 1.2.3V\nend 2s\n", 1, "malformed voltage"},
      {"at 1s can2 0A105695\nend 2s\n", 1, "malformed frame"},
      {"at 1s can2 12#00\nend 2s\n", 1, "malformed frame"},
      {"at 1s can2 800#00\nend 2s\n", 1, "malformed frame"},
      {"at 1s can2 2A105695#00\nend 2s\n", 1, "malformed frame"},
      {"at 1s can2 123#001\nend 2s\n", 1, "malformed frame"},
      {"at 1s can2 123#001122334455667788\nend 2s\n", 1, "malformed frame"},
      {"at 1s can2 123#R9\nend 2s\n", 1, "malformed frame"},
      {"at 1s can2 123#GG\nend 2s\n", 1, "malformed frame"},
      {"at 1s can3 123#00\nend 2s\n", 1, "unknown statement 'can3'"},
      {"at 1s can1 line broken\nend 2s\n", 1, "unknown line state 'broken'"},
      {"at 1s serial A55\nend 2s\n", 1, "malformed hex string"},
      {"at 1s serial A55Z\nend 2s\n", 1, "malformed hex string"},
      {"at 1s serial-error parity\nend 2s\n", 1, "unknown serial error 'parity'"},
      {"at 1s fail HAL_Frobnicate\nend 2s\n", 1, "unknown operation 'HAL_Frobnicate'"},
      // A pin write has no failure on the chip; failing it would skip it on
      // the emulated core and do nothing natively.
      {"at 1s fail HAL_GPIO_WritePin\nend 2s\n", 1, "operation 'HAL_GPIO_WritePin' reports no status"},
      {"at 1s fail HAL_CAN_Init 0\nend 2s\n", 1, "count '0' out of range"},
      {"at 1s fail HAL_CAN_Init x\nend 2s\n", 1, "count 'x' out of range"},
      // Accepted, it would change nothing: the firmware never calls it.
      {"at 1s fail HAL_InitTick\nend 2s\n", 1, "the firmware never calls HAL_InitTick (the board layer calls it inside HAL_Init"},
      {"at 1s watch no_such_variable\nend 2s\n", 1, "unknown variable 'no_such_variable'"},
      {"at 1s watch tempsen[5]\nend 2s\n", 1, "index out of range (5 elements)"},
      {"at 1s watch chrgsts.charging_G3\nend 2s\n", 1, "no field 'charging_G3'"},
      {"at 1s watch tempsen.x\nend 2s\n", 1, "not a record"},
      {"at 1s watch startCAN[0]\nend 2s\n", 1, "not an array"},
      {"at 1s watch tempsen[\nend 2s\n", 1, "malformed variable name"},
      {"at 1s quit\nend 2s\n", 1, "unknown statement 'quit'"},
      {"at 1s at 2s reset\nend 3s\n", 1, "'at' is not allowed here"},
  };
  // Fresh objects for each row keep an earlier error from passing as this row's. An accepted text
  // stops the whole test, since there would be no error left to compare.
  for (const Bad &c : cases) {
    Scenario sc;
    ParseError err;
    ASSERT_FALSE(brenlo_tool::parse_scenario(c.text, "bad.scn", sc, err)) << c.text;
    EXPECT_EQ(err.line, c.line) << c.text;
    EXPECT_NE(err.message.find(c.message), std::string::npos) << c.text << "\n  got: " << err.message;
    EXPECT_EQ(err.str().rfind("bad.scn:" + std::to_string(c.line) + ": ", 0), 0U) << err.str();
  }
}

// The virtual unit is 1/48 of a microsecond, so 0.5us is 24 units. Values between two units go to
// the nearest one: 0.01us is 0.48 units and gives 0, 0.011us is 0.528 and gives 1. Larger units
// must come out whole, as 1.5h does at 5400 s.
TEST(ToolParser, TimesAreExactInVirtualUnits) {
  const struct {
    const char *text;
    sim::Time units;
  } cases[] = {
      {"31s", sim::sec(31)},
      {"30.0394s", sim::us(30039400)},
      {"250ms", sim::ms(250)},
      {"10us", sim::us(10)},
      {"0s", 0},
      {"0.5us", 24},
      {"1.000001s", sim::sec(1) + sim::us(1)},
      {"0.0000000001s", 0},   // rounds to the nearest unit
      {"0.01us", 0},          // 0.48 units
      {"0.011us", 1},         // 0.528 units
      {"600s", sim::sec(600)},
      {"2min", sim::sec(120)},
      {"1.5h", sim::sec(5400)},
      {"24h", sim::sec(86400)},
      {"0.25min", sim::sec(15)},
  };
  for (const auto &c : cases) {
    // No case expects a negative time, so a parser that reports success without writing the result
    // fails the comparison below.
    sim::Time t = -1;
    std::string err;
    ASSERT_TRUE(brenlo_tool::parse_time(c.text, t, err)) << c.text << ": " << err;
    EXPECT_EQ(t, c.units) << c.text;
  }
}

// Parses one scenario that holds the accepted forms side by side, then checks the stored fields by
// position. The indexes below follow the order of the statements in the text, so a statement added
// in the middle shifts those after it.
TEST(ToolParser, StatementsCarryWhatTheySay) {
  const char *text =
      "# header comment\n"
      "at 0s input USER_IN3 low   # pressed\n"
      "at 0s analog temp4 1.25V\n"
      "at 0s analog temp5 3.3V\n"
      "at 0s analog temp1 4095\n"
      "at 1s can2 0A105695#23A5A537005A0000        # fans 35..55\n"
      "at 1s can1 123#\n"
      "at 1s can1 0A105695#R\n"
      "at 1s can1 7FF#R8\n"
      "at 1s can2 line no-ack\n"
      "at 1s serial a55a081122334400\n"
      "at 1s serial-error noise\n"
      "at 1s fail HAL_CAN_AddTxMessage 3\n"
      "at 1s fail HAL_CAN_Init\n"
      "at 1s reset\n"
      "at 1s watch chrgsts.charging_G1 tempsen[4] can2TX_msg_2\n"
      "\n"
      "end 2s\n"
      "# trailing comment\n";
  Scenario sc;
  ParseError err;
  ASSERT_TRUE(brenlo_tool::parse_scenario(text, "good.scn", sc, err)) << err.str();
  // Comment lines, the blank line and `end` make no item; the time of `end` goes to its own field
  // instead. That leaves the 15 `at` lines.
  ASSERT_EQ(sc.items.size(), 15U);
  EXPECT_EQ(sc.end, sim::sec(2));
  const auto &it = sc.items;
  EXPECT_EQ(it[0].st.kind, Kind::Input);
  EXPECT_EQ(it[0].st.label, "USER_IN3");
  EXPECT_FALSE(it[0].st.high);
  EXPECT_EQ(it[0].line, 2);
  EXPECT_EQ(it[1].st.code, 1551);  // 1.25 / 3.3 * 4095 = 1551.1
  EXPECT_EQ(it[1].st.number, 4);
  // The same full-scale code is reached by two routes: item 2 converts 3.3V, item 3 takes the bare
  // number 4095 as the code itself.
  EXPECT_EQ(it[2].st.code, 4095);
  EXPECT_EQ(it[3].st.code, 4095);
  EXPECT_EQ(it[4].st.kind, Kind::CanFrame);
  EXPECT_EQ(it[4].st.number, 2);
  // The form of the identifier selects the frame type: the eight-digit one here is extended, while
  // the three-digit `123` of item 5 is standard.
  EXPECT_TRUE(it[4].st.frame.ext);
  EXPECT_EQ(it[4].st.frame.id, 0x0A105695U);
  // Sixteen hex digits after the # make eight bytes, the first being 0x23 and the second 0xA5. In
  // a remote frame there are no bytes to count, so the digit after R gives the length, as in item
  // 7.
  EXPECT_EQ(it[4].st.frame.dlc, 8);
  EXPECT_EQ(it[4].st.frame.data[1], 0xA5);
  EXPECT_EQ(it[4].st.frame.data[7], 0x00);
  EXPECT_EQ(it[5].st.frame.dlc, 0);
  EXPECT_FALSE(it[5].st.frame.ext);
  EXPECT_TRUE(it[6].st.frame.rtr);
  EXPECT_TRUE(it[6].st.frame.ext);
  EXPECT_TRUE(it[7].st.frame.rtr);
  EXPECT_EQ(it[7].st.frame.dlc, 8);
  EXPECT_EQ(it[8].st.kind, Kind::CanLine);
  EXPECT_EQ(it[8].st.line, sim::LineState::NoAck);
  EXPECT_EQ(it[9].st.bytes, (std::vector<uint8_t>{0xA5, 0x5A, 0x08, 0x11, 0x22, 0x33, 0x44, 0x00}));
  EXPECT_EQ(it[10].st.fault, sim::SerialFault::Noise);
  EXPECT_EQ(it[11].st.count, 3U);
  // Without a count, `fail` stands for a single failure.
  EXPECT_EQ(it[12].st.count, 1U);
  EXPECT_EQ(it[13].st.kind, Kind::Reset);
  EXPECT_EQ(it[14].st.names, (std::vector<std::string>{"chrgsts.charging_G1", "tempsen[4]", "can2TX_msg_2"}));
  // The kept text is the statement alone: the `at 1s` in front and the spaces and comment behind
  // are gone.
  EXPECT_EQ(it[4].st.text, "can2 0A105695#23A5A537005A0000");
}

// `every` is inclusive at both ends, stops at `end`, and same-time
// statements keep their file order across repetitions.
TEST(ToolParser, TimelineExpandsRepeatsInTimeThenFileOrder) {
  const char *text =
      "every 500ms from 1s to 2s watch startCAN\n"
      "at 1.5s watch fanstart\n"
      "every 400ms from 1.5s watch tx_can2flag\n"
      "end 2.4s\n";
  Scenario sc;
  ParseError err;
  ASSERT_TRUE(brenlo_tool::parse_scenario(text, "t.scn", sc, err)) << err.str();
  brenlo_tool::Timeline tl(sc);
  std::vector<std::string> got;
  // next() only tells when the coming statement is due, and pop() takes it and moves on. The time
  // therefore has to be read before the pop, or it would belong to the statement after. kNever
  // marks the end.
  while (tl.next() != sim::kNever) {
    const sim::Time t = tl.next();
    got.push_back(sim::format_time(t) + " " + tl.pop().names[0]);
  }
  const std::vector<std::string> want = {
      "1.000000 startCAN", "1.500000 startCAN",    "1.500000 fanstart", "1.500000 tx_can2flag",
      "1.900000 tx_can2flag", "2.000000 startCAN", "2.300000 tx_can2flag",
  };
  EXPECT_EQ(got, want);
}

// The same statements from a file read as the run goes: the same order,
// repeats clamped to the end. A replay's frames come in between, the
// board's own frames left out.
TEST(ToolParser, StreamedScenarioAndReplayGiveTheirStatementsInOrder) {
  // mkdtemp writes the chosen name over the X's, so the template must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/brenlo-parse-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // Opening with "w" empties an existing file, which lets the loop over the bad logs reuse a
  // single name.
  auto write = [&](const std::string &name, const std::string &text) {
    FILE *f = std::fopen((dir + "/" + name).c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  // Of these five records two are expected to be replayed: 0A105695 and the last one. The can1
  // record belongs to another bus, and 0A100102 and 0A100100 are frames of the board. The first
  // record is left out, yet its stamp is still the zero point, so the two replayed frames have
  // offsets 0.5 s and 1.0 s.
  write("cap.log",
        "(100.000000) can2 0A100102#1122E8033344E803\n"
        "(100.500000) can2 0A105695#23A5A537005A0000\n"
        "(100.501000) can1 123#0102\n"
        "(100.600000) can2 0A100100#0023212120200000\n"
        "(101.000000) can2 123#\n");
  const std::string text =
      "every 500ms from 1s to 9s watch startCAN\n"
      "at 1.5s watch fanstart\n"
      "at 1.5s replay can2 cap.log\n"
      "every 400ms from 1.5s watch tx_can2flag\n"
      "end 2.6s\n";
  write("s.scn", text);
  Scenario sc;
  ParseError err;
  // The scenario is named with its directory because the replay gives its log as plain `cap.log`,
  // which was written into that directory. The log has to be found already while parsing.
  ASSERT_TRUE(brenlo_tool::parse_scenario(text, dir + "/s.scn", sc, err)) << err.str();
  brenlo_tool::ScenarioFile sf;
  std::string msg;
  ASSERT_TRUE(sf.open(dir + "/s.scn", msg)) << msg;
  // The end time is known as soon as the file is open, before any statement has been drawn. The
  // timeline needs it to cut the `to 9s` repeat off after 2.5 s.
  EXPECT_EQ(sf.end(), sim::ms(2600));
  // Empties the timeline it is given, so each one can be listed only once. Watches are shown by
  // their first name; replays and the frames they produce have no names and are shown by their
  // text.
  auto order = [](brenlo_tool::Timeline &tl) {
    std::vector<std::string> got;
    while (tl.next() != sim::kNever) {
      const sim::Time t = tl.next();
      const brenlo_tool::Statement &st = tl.pop();
      got.push_back(sim::format_time(t) + " " + (st.names.empty() ? st.text : st.names[0]));
    }
    return got;
  };
  // The first timeline works from the statements already parsed into memory, the second reads the
  // file as it goes. Equal lists show that the two sources can replace each other.
  brenlo_tool::Timeline mem(sc), streamed(sf);
  const std::vector<std::string> a = order(mem), b = order(streamed);
  EXPECT_EQ(a, b);
  // Each frame completes at 1.5 s plus its offset from the log's first:
  // started its own length (to the end of end-of-frame) earlier.
  auto start = [](const char *frame, double offset) {
    sim::CanFrame f;
    sim::parse_frame(frame, f);
    // Works backwards from the moment the frame is complete: 1.5 s plus the offset, less the bits
    // up to the end of end-of-frame times the bit time of bus 2. The length comes from the frame
    // itself, so a longer frame has to start earlier.
    return sim::format_time(sim::ms(1500) + static_cast<sim::Time>(offset * sim::kUnitsPerSecond) -
                            sim::frame_bits(f).to_eof * sim::can_bus(2).bit_time());
  };
  // A frame that completes at 2.0 s starts a little before it, so it comes ahead of the watch due
  // at 2.0 s. The empty frame that completes at 2.5 s likewise comes ahead of the last watch.
  const std::vector<std::string> want = {
      "1.000000 startCAN",
      "1.500000 startCAN",
      "1.500000 fanstart",
      "1.500000 replay can2 cap.log",
      "1.500000 tx_can2flag",
      "1.900000 tx_can2flag",
      start("0A105695#23A5A537005A0000", 0.5) + " can2 0A105695#23A5A537005A0000",
      "2.000000 startCAN",
      "2.300000 tx_can2flag",
      start("123#", 1.0) + " can2 123#",
      "2.500000 startCAN",
  };
  EXPECT_EQ(b, want);
  // A log that names several buses but not this one, a line that is no
  // candump, a missing log: errors at the statement's line.
  const struct {
    const char *log;
    const char *statement;
    const char *message;
  } bad[] = {
      {"(1.0) can0 123#\n(2.0) can1 124#\n", "replay can2 x.log", "several interfaces (can0, can1) and none named can2"},
      {"(1.0) can2 123#\n1.5 can2 124#\n", "replay can2 x.log", "x.log:2: not a candump log line"},
      {"(1.0) can2 123#\n", "replay can2 nothere.log", "cannot read the log"},
      {"(1.0) can2 123#\n", "replay can3 x.log", "unknown bus 'can3'"},
      {"(1.0) can2 123#\n", "replay can2 .", "not a regular file"},
      {"(1.0) can2 123#\n(999999999999.0) can2 124#\n", "replay can2 x.log", "x.log:2: time stamp (999999999999.0) out of range"},
  };
  for (const auto &c : bad) {
    write("x.log", c.log);
    Scenario s2;
    ParseError e2;
    EXPECT_FALSE(brenlo_tool::parse_scenario(std::string("at 0s watch startCAN\nat 1s ") + c.statement + "\nend 2s\n",
                                             dir + "/b.scn", s2, e2));
    EXPECT_EQ(e2.line, 2) << c.statement;
    EXPECT_NE(e2.message.find(c.message), std::string::npos) << e2.message;
  }
  std::filesystem::remove_all(dir);
}

// `fail` takes exactly the status operations the firmware's own object
// calls into the layer: a new call in the firmware, or one gone, shows here.
TEST(ToolParser, FailTakesTheStatusOperationsTheFirmwareCalls) {
  // The object is looked for beside the running test program, found through /proc/self/exe, so the
  // test does not depend on the working directory. The build has to leave both in the same place.
  const std::string object =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "firmware_sim.o").string();
  ASSERT_TRUE(std::filesystem::exists(object)) << object;
  // `nm -u` lists the symbols an object uses but does not define. For the firmware's object these
  // include its calls into the layer, so the list comes from the compiled code and needs no upkeep
  // by hand.
  FILE *nm = popen(("nm -u " + object).c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> called;
  // The scan width of 255 leaves one byte for the terminating zero. Reading stops at the end of
  // the output or at the first line that is not a `U` and a name.
  char sym[256];
  while (std::fscanf(nm, " U %255s", sym) == 1) called.insert(sym);
  ASSERT_EQ(pclose(nm), 0);
  // A call the firmware is known to make must be in the set, so output that was not read properly
  // shows up here rather than as a mismatch for one operation after another.
  ASSERT_GT(called.count("HAL_CAN_AddTxMessage"), 0U);
// The operation list is expanded with one macro that yields a quoted name and a comma and another
// that yields nothing. The array thus holds just the operations that return a status, and a new
// one in the list joins the check by itself.
#define STATUS_OP(name, params, args) #name,
#define PLAIN_OP(ret, name, params, args)
  const char *const status[] = {BRENLO_WRAPPED_OPS(STATUS_OP, PLAIN_OP)};
#undef STATUS_OP
#undef PLAIN_OP
  const std::vector<std::string> failable = sim::failable_ops();
  for (const char *op : status) {
    const bool takes = std::find(failable.begin(), failable.end(), op) != failable.end();
    // Checked in both directions: an operation that is called must be accepted, and one that is
    // not called must be refused. An empty refusal text means accepted, so both queries have to
    // agree.
    EXPECT_EQ(takes, called.count(op) > 0) << op;
    EXPECT_EQ(sim::fail_refusal(op).empty(), takes) << op;
  }
  // The loop above looks only at names from the status list. Comparing the totals also catches a
  // failable name that is not on that list, or one that is listed twice.
  EXPECT_EQ(failable.size(), std::count_if(std::begin(status), std::end(status),
                                           [&](const char *op) { return called.count(op) > 0; }));
}

// A replay whose log cannot be opened stops the run, saying which and why,
// instead of sending nothing.
TEST(ToolParser, ReplayOfAnUnreadableLogIsAnError) {
  // The statement is built by hand because parsing already rejects a log it cannot read. This
  // reaches the later check, the one that matters when a log disappears between parsing and its
  // turn in the run.
  brenlo_tool::Statement st;
  st.kind = Kind::Replay;
  st.number = 1;
  st.path = "/nonexistent/brenlo.log";
  // A scenario without statements is enough here, since the replay is started directly and not
  // drawn from the timeline.
  brenlo_tool::Scenario none;
  none.end = sim::sec(1);
  brenlo_tool::Timeline tl(none);
  try {
    tl.start_replay(st, 0);
    // Reached only if start_replay returns normally; without this line a silent return would pass
    // the test.
    ADD_FAILURE() << "no error";
  } catch (const brenlo_tool::RunError &e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/brenlo.log: No such file or directory"), std::string::npos)
        << e.what();
  }
}

// Repeats that end while others begin and end around them: each comes as
// often as it says, none lost or freed while still due.
TEST(ToolParser, RepeatsEndingOutOfOrderKeepTheirCounts) {
  // The repeat listed first is the first to finish, at 1 s, and two more begin at 2 s while others
  // are still running. The third then ends at 3 s between live neighbours, so the bookkeeping has
  // to drop entries from the front and the middle.
  const char *text =
      "every 1s from 0s to 1s watch fanstart\n"
      "every 1s from 0s to 6s watch startCAN\n"
      "every 1s from 0s to 3s watch tx_can2flag\n"
      "every 1s from 2s to 5s watch temp_min\n"
      "every 1s from 2s watch temp_max\n"
      "end 6s\n";
  Scenario sc;
  ParseError err;
  ASSERT_TRUE(brenlo_tool::parse_scenario(text, "t.scn", sc, err)) << err.str();
  brenlo_tool::Timeline tl(sc);
  std::map<std::string, int> got;
  std::vector<std::string> at_6s;
  while (tl.next() != sim::kNever) {
    const sim::Time t = tl.next();
    const std::string name = tl.pop().names[0];
    ++got[name];
    if (t == sim::sec(6)) at_6s.push_back(name);
  }
  // Both ends count, so 0s to 1s gives 2 turns, 0s to 6s gives 7, 0s to 3s gives 4 and 2s to 5s
  // gives 4. The repeat without `to` runs from 2 s to the end at 6 s, which makes 5.
  const std::map<std::string, int> want = {
      {"fanstart", 2}, {"startCAN", 7}, {"tx_can2flag", 4}, {"temp_min", 4}, {"temp_max", 5}};
  EXPECT_EQ(got, want);
  // Both repeats that reach the end still get their turn at exactly 6 s, in the order of their
  // lines.
  EXPECT_EQ(at_6s, (std::vector<std::string>{"startCAN", "temp_max"}));
}

// Log time stamps: any number of leading zeros, up to 10^10 s (epoch
// seconds for centuries); beyond that refused and said so, never wrapped.
TEST(ToolParser, CandumpTimeStampsInRangeOrRefused) {
  // The limit is applied after rounding to units of 1/48 us. Ten nanoseconds above 10^10 s are
  // 0.48 units and round down to the limit itself, which is accepted; eleven are 0.528 units,
  // round up to one unit beyond it and are refused.
  const struct {
    const char *line;
    bool ok;
    sim::Time t;
  } cases[] = {
      {"(1700000000.123456) can0 123#01", true, sim::sec(1700000000) + sim::us(123456)},
      {"(0000000000000000002.5) can0 123#", true, sim::ms(2500)},
      {"(10000000000.000000010) can0 123#", true, sim::sec(10000000000)},
      {"(10000000000.000000011) can0 123#", false, 0},
      {"(999999999999.000000) can0 123#", false, 0},
      {"(99999999999999999999999999999999.0) can0 123#", false, 0},
  };
  for (const auto &c : cases) {
    sim::Time t = -1;
    std::string iface, why;
    sim::CanFrame f;
    EXPECT_EQ(brenlo_tool::parse_candump_line(c.line, t, iface, f, &why), c.ok) << c.line;
    // The time is compared only for accepted lines. For the others the reason must speak of the
    // range, so that a well-formed line with too large a stamp is not reported as malformed.
    if (c.ok) EXPECT_EQ(t, c.t) << c.line;
    else EXPECT_NE(why.find("out of range"), std::string::npos) << c.line << ": " << why;
  }
}

// The last argument selects the interactive mode: the same word `quit` is accepted with it and
// unknown without it. `at` stays refused even there, as a typed statement has no place for a time.
TEST(ToolParser, InteractiveStatements) {
  brenlo_tool::Statement st;
  std::string err;
  EXPECT_TRUE(brenlo_tool::parse_statement("quit", st, err, true));
  EXPECT_EQ(st.kind, Kind::Quit);
  EXPECT_FALSE(brenlo_tool::parse_statement("quit", st, err, false));
  EXPECT_NE(err.find("unknown statement"), std::string::npos);
  // A line with nothing but a comment returns false with an empty error, which tells the caller to
  // skip it without complaint. The error string still holds the text of the previous refusal, so
  // this also shows that it gets cleared.
  EXPECT_FALSE(brenlo_tool::parse_statement("   # nothing", st, err, true));
  EXPECT_TRUE(err.empty());
  EXPECT_FALSE(brenlo_tool::parse_statement("at 1s reset", st, err, true));
  EXPECT_NE(err.find("not allowed"), std::string::npos);
  EXPECT_TRUE(brenlo_tool::parse_statement("input USER_IN3 low", st, err, true));
  EXPECT_EQ(st.text, "input USER_IN3 low");
}

// The names resolve to the firmware's own storage, found without a list.
TEST(ToolWatch, NamesReadTheFirmwareVariables) {
  brenlo_tool::VarRef ref;
  std::string err;
  ASSERT_TRUE(brenlo_tool::resolve_var("chrgsts.G1_fault", ref, err)) << err;
  // Comparing addresses shows that the name leads to the variable itself and not to a copy, which
  // is what lets later reads follow the running firmware.
  EXPECT_EQ(ref.addr, reinterpret_cast<uintptr_t>(&chrgsts.G1_fault));
  ASSERT_TRUE(brenlo_tool::resolve_var("tempsen[3]", ref, err)) << err;
  EXPECT_EQ(ref.addr, reinterpret_cast<uintptr_t>(&tempsen[3]));
  // A single element resolves to one leaf of one byte. A whole array or record has several leaves,
  // and these are printed in order with commas between them.
  ASSERT_EQ(ref.leaves.size(), 1U);
  EXPECT_EQ(ref.leaves[0].size, 1);

  tempsen[0] = 7;
  tempsen[1] = 200;
  tempsen[4] = 255;
  ASSERT_TRUE(brenlo_tool::resolve_var("tempsen", ref, err)) << err;
  // Elements 2 and 3 are not written here and are expected to be 0 still.
  EXPECT_EQ(brenlo_tool::read_var(ref), "7,200,0,0,255");
  chrgsts.charging_G2 = 1;
  chrgsts.G_fault = 9;
  ASSERT_TRUE(brenlo_tool::resolve_var("chrgsts", ref, err)) << err;
  // Fields print in the order of the record: charging_G2 is the second of eight values and G_fault
  // the last.
  EXPECT_EQ(brenlo_tool::read_var(ref), "0,1,0,0,0,0,0,9");
  // 54321 is 0xD431, so a read of the low byte alone would print 49.
  Dutycycle = 54321;  // a 16-bit value is read whole
  ASSERT_TRUE(brenlo_tool::resolve_var("Dutycycle", ref, err)) << err;
  EXPECT_EQ(brenlo_tool::read_var(ref), "54321");
  tempvolt[2] = 1.5f;
  ASSERT_TRUE(brenlo_tool::resolve_var("tempvolt[2]", ref, err)) << err;
  EXPECT_EQ(brenlo_tool::read_var(ref), "1.5");
  // Handles are records too; their fields print like any other.
  ASSERT_TRUE(brenlo_tool::resolve_var("rx_header2.ExtId", ref, err)) << err;
  // Written after the name was resolved: the reference keeps a place and not a value, so the read
  // below sees the new identifier, printed in decimal as 168842901.
  rx_header2.ExtId = 0x0A105695U;
  EXPECT_EQ(brenlo_tool::read_var(ref), std::to_string(0x0A105695U));
}

}  // namespace

// A page or a debugger may send any statement but those that open a file or
// end the session, and those are refused before the file is looked at: a
// readable file gives the same refusal as a missing one.
TEST(ToolParser, PeerStatementsNameNoFiles) {
  const std::string readable = std::filesystem::temp_directory_path() / "brenlo-peer-replay.log";
  { std::FILE *f = std::fopen(readable.c_str(), "w"); ASSERT_NE(f, nullptr); std::fputs("(0.1) can2 123#00\n", f); std::fclose(f); }
  struct Case {
    std::string text;
    bool ok;
    std::string says;
  };
  // The second row starts with blanks, so the check has to look at the statement word and not at
  // the first character. `quit` is turned down with its own wording, since no file is involved.
  const Case cases[] = {
      {"replay can2 " + readable, false, "no file names"},
      {"  replay can2 /nonexistent/brenlo.log", false, "no file names"},
      {"quit", false, "not taken from here"},
      {"input USER_IN5 high", true, ""},
  };
  for (const Case &c : cases) {
    brenlo_tool::Statement st;
    std::string err;
    EXPECT_EQ(brenlo_tool::parse_peer_statement(c.text, st, err), c.ok) << c.text;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.text << ": " << err;
    // A refused text must not leave a replay behind in the statement, so that a caller acting on
    // it regardless would have no log to open.
    if (!c.ok) {
      EXPECT_NE(st.kind, Kind::Replay) << c.text;
    }
  }
  std::filesystem::remove(readable);
}
