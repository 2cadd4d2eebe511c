// Scenario language of brenlo-sim: statements, times, `at`, `every` and `end`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"
#include "core/time.h"
#include "watch.h"
#include "world/can_bus.h"
#include "world/serial_line.h"

namespace brenlo_tool {

enum class Kind { Input, Analog, CanFrame, CanLine, Serial, SerialError, Reset, Fail, Watch, Quit };

struct Statement {
  Kind kind = Kind::Reset;
  std::string label;  // input label, operation name
  int number = 0;     // analogue input 1..5, bus 1..2
  bool high = false;
  uint16_t code = 0;
  sim::CanFrame frame;
  sim::LineState line = sim::LineState::Ok;
  std::vector<uint8_t> bytes;
  sim::SerialFault fault = sim::SerialFault::None;
  uint32_t count = 1;
  std::vector<std::string> names;  // watch: as written
  std::vector<VarRef> vars;        // watch: resolved
  std::string text;                // the statement as written, words joined by one space
};

// A statement with its times. `period` 0: once at `at`; else at `at`,
// `at + period`, ... up to and including `to`.
struct Timed {
  sim::Time at = 0;
  sim::Time period = 0;
  sim::Time to = 0;
  int line = 0;
  Statement st;
};

struct Scenario {
  std::string file;
  std::vector<Timed> items;  // in file order
  sim::Time end = 0;
};

struct ParseError {
  std::string file;
  int line = 0;
  std::string message;
  std::string str() const { return file + ":" + std::to_string(line) + ": " + message; }
};

// Whole file. False with `err` filled on the first error.
bool parse_scenario(std::string_view text, const std::string &file, Scenario &out, ParseError &err);
// One statement without times (standard input of `serve`); `quit` allowed
// when `interactive`. Blank or comment-only text yields false with an empty
// message.
bool parse_statement(std::string_view text, Statement &out, std::string &err, bool interactive = false);
// `31s`, `30.0394s`, `250ms`, `10us`: rounded to the nearest unit.
bool parse_time(std::string_view text, sim::Time &out, std::string &err);

// Hands out the scenario's statements in time order, same-time ones in file
// order, `every` expanded as time reaches it.
class Timeline {
 public:
  explicit Timeline(const Scenario &s);
  // Time of the next statement, kNever when none is left.
  sim::Time next() const;
  // The next statement; only when next() != kNever.
  const Statement &pop();

 private:
  struct Slot {
    sim::Time t;
    size_t item;
  };
  void push(sim::Time t, size_t item);
  const Scenario &s_;
  std::vector<Slot> heap_;
};

}  // namespace brenlo_tool
