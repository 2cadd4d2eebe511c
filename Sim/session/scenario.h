// Scenario language of brenlo-sim: statements, times, `at`, `every` and `end`.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/events.h"
#include "core/time.h"
#include "watch.h"
#include "world/can_bus.h"
#include "world/serial_line.h"

namespace brenlo_tool {

enum class Kind { Input, Analog, CanFrame, CanLine, Serial, SerialError, Reset, Fail, Watch, Quit, Replay };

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
  // replay: the log (`label` holds the interface taken, empty for all) and
  // the time of its first frame
  std::string path;
  sim::Time log_start = 0;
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
// A statement from a peer (a panel's page, a debugger): as parse_statement,
// but `replay` and `quit` are refused by their keyword, before parsing, since
// parsing `replay` opens its file and a peer names no files on this host.
bool parse_peer_statement(std::string_view text, Statement &out, std::string &err);
// `31s`, `30.0394s`, `250ms`, `10us`, `2min`, `1.5h`: rounded to the nearest unit.
bool parse_time(std::string_view text, sim::Time &out, std::string &err);

// A word of the user's as an error message shows it: cut when long, control
// and non-ASCII bytes escaped, so that garbage cannot flood or drive the
// terminal.
std::string shown(std::string_view word);

// One line of a candump log: `(SECONDS) IFACE ID#DATA`. False for anything
// else; `why` then says so when the fault is more than the form.
bool parse_candump_line(std::string_view line, sim::Time &t, std::string &iface, sim::CanFrame &frame,
                        std::string *why = nullptr);

// A file as the system knows it (device, inode), whatever name reaches it.
using FileId = std::pair<uint64_t, uint64_t>;

// The scenario, or a log it replays, could not be read during the run.
struct RunError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A scenario file read as the run reaches it, in bounded memory: open()
// checks every line first (nothing is simulated when one is wrong), next()
// then hands out the timed statements again in file order. `-` is standard
// input; it and any other stream (a pipe, a FIFO, a device) is kept in a
// temporary file for the second pass as the first reads it.
class ScenarioFile {
 public:
  ScenarioFile() = default;
  ~ScenarioFile();
  ScenarioFile(const ScenarioFile &) = delete;
  ScenarioFile &operator=(const ScenarioFile &) = delete;
  // False with the message ready to print.
  bool open(const std::string &path, std::string &err);
  const std::string &name() const { return name_; }
  sim::Time end() const { return end_; }
  // The next timed statement in file order; false after the last.
  bool next(Timed &out);
  // The regular files the run reads: the scenario itself (also as standard
  // input) and the logs it replays.
  const std::vector<std::pair<std::string, FileId>> &inputs() const { return inputs_; }

 private:
  bool check(FILE *src, bool copy, std::string &err);
  void add_input(const std::string &what, int fd);
  FILE *f_ = nullptr;
  std::vector<std::pair<std::string, FileId>> inputs_;
  std::string name_;
  std::string dir_;
  std::string line_;
  sim::Time end_ = 0;
  sim::Time last_ = 0;
  int line_no_ = 0;
};

// Frames of a candump log as another node sends them: each started so that
// it completes on the bus at the replay's start plus its offset from the
// log's first frame, as candump stamps a frame when it completes; the
// board's own frames are left out.
class Replay {
 public:
  Replay(const Statement &st, sim::Time start);
  ~Replay();
  Replay(const Replay &) = delete;
  Replay &operator=(const Replay &) = delete;
  // False when no frame is left.
  bool ready() const { return have_; }
  sim::Time at() const { return at_; }
  const Statement &frame() const { return frame_; }
  void advance();

 private:
  // One line of the log; false at its end.
  bool read_line(std::string &line, bool &too_long);
  // The log is opened only to fill the buffer: many replays at once hold no
  // file each.
  bool fill();
  std::string path_;
  uint64_t offset_ = 0;  // of the buffer's end in the log
  std::vector<char> buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::string iface_;
  sim::Time start_ = 0;
  sim::Time log_start_ = 0;
  sim::Time at_ = 0;
  bool have_ = false;
  Statement frame_;
  std::string line_;
};

// Hands out the scenario's statements in time order, same-time ones in file
// order, `every` expanded as time reaches it.
// A `replay` popped from it starts its log's frames there and then.
class Timeline {
 public:
  explicit Timeline(const Scenario &s);
  // Streamed: holds only the repeats, the replays and one statement ahead.
  explicit Timeline(ScenarioFile &f);
  ~Timeline();
  // Time of the next statement, kNever when none is left.
  sim::Time next() const;
  // The next statement; only when next() != kNever. Valid until the next call.
  const Statement &pop();
  // A `replay` given from outside, starting now.
  void start_replay(const Statement &st, sim::Time now);

 private:
  struct Source;
  struct Slot {
    sim::Time t;
    uint64_t order;  // file order, then the order of a replay's frames
    Source *src;
  };
  void push(Source *src);
  bool feed(Timed &out);
  void add_item(Timed &&item);
  void keep(std::unique_ptr<Source> src);
  void release(Source *src);
  const Scenario *s_ = nullptr;
  ScenarioFile *file_ = nullptr;
  size_t next_item_ = 0;
  sim::Time end_ = 0;
  uint64_t orders_ = 0;
  std::vector<Slot> heap_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::unique_ptr<Source> feeder_;
  Statement current_;
};

}  // namespace brenlo_tool
