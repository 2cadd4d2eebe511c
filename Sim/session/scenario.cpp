/*
 * Turns scenario text into timed statements and hands them out in time order while a simulation
 * runs. A line is cut into words, LineParser takes the time prefix and checks it against the lines
 * before, and parse_words() fills the Statement. The text is parsed whole by parse_scenario(), or
 * comes from a ScenarioFile, whose open() must succeed before next() parses it again a statement
 * at a time. A Timeline over either source merges the statement ahead, running repeats and frames
 * of replayed candump logs in one heap, from which pop() takes the earliest.
 */
#include "scenario.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>

#include "core/ops.h"
#include "emulated.h"
#include "world/wiring.h"

namespace brenlo_tool {

namespace {

// Far enough for any soak run, near enough that units never overflow.
constexpr sim::Time kMaxTime = sim::sec(10'000'000);
// A log's time stamps: seconds since the epoch until the year 2286. The
// difference of two, added to a scenario time, stays far from overflow.
constexpr int64_t kMaxStampSeconds = 10'000'000'000;

// The words are copies, so they outlive `line`. `can1 123#AB # note` gives two words; a blank line
// or a pure comment gives none, which the callers take as nothing to do.
std::vector<std::string> words_of(std::string_view line) {
  // `#` opens a comment only at the start of a word: frames carry one inside.
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size() || line[i] == '#') break;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

// Joins with single spaces, so a statement's text comes out the same however its words were
// spaced.
std::string join(const std::vector<std::string> &w, size_t from) {
  std::string s;
  for (size_t i = from; i < w.size(); ++i) {
    if (i != from) s += ' ';
    s += w[i];
  }
  return s;
}

// False for an empty string, which is what refuses `.5s` and `5.s`. It also stands guard before
// std::stoul and std::stod, which throw on text that is no number.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}


bool parse_bus(const std::string &w, int &bus) {
  if (w == "can1") bus = 1;
  else if (w == "can2") bus = 2;
  else return false;
  return true;
}

// `n` counts the keyword too.
bool want_words(const std::vector<std::string> &w, size_t n, const char *usage, std::string &err) {
  if (w.size() == n) return true;
  err = (w.size() < n ? "incomplete statement, expected '" : "unexpected words after the statement, expected '") +
        std::string(usage) + "'";
  return false;
}

bool check_replay(const std::string &bus_name, Statement &st, std::string &err);

// `dir`: where relative paths in the statement are taken from.
bool parse_words(const std::vector<std::string> &w, Statement &st, std::string &err, bool interactive,
                 const std::string &dir) {
  // `w` must hold at least one word: parse_statement() returns early on none, and LineParser's
  // length checks leave one after the time prefix.
  const std::string &kw = w[0];
  st.text = join(w, 0);
  int bus = 0;
  if (kw == "input") {
    if (!want_words(w, 3, "input LABEL high|low", err)) return false;
    const sim::PinLabel *l = sim::find_label(w[1]);
    if (l == nullptr || l->role != sim::PinRole::FieldInput) {
      err = "unknown input label '" + shown(w[1]) + "' (USER_IN1 .. USER_IN9)";
      return false;
    }
    if (w[2] != "high" && w[2] != "low") {
      err = "input level must be high or low, not '" + shown(w[2]) + "'";
      return false;
    }
    st.kind = Kind::Input;
    st.label = w[1];
    st.high = w[2] == "high";
    return true;
  }
  if (kw == "analog") {
    if (!want_words(w, 3, "analog LABEL VALUE", err)) return false;
    const std::string &l = w[1];
    if (l.size() != 5 || l.compare(0, 4, "temp") != 0 || l[4] < '1' || l[4] > '5') {
      err = "unknown analogue input '" + shown(l) + "' (temp1 .. temp5)";
      return false;
    }
    st.kind = Kind::Analog;
    st.label = l;
    st.number = l[4] - '0';
    const std::string &v = w[2];
    if (!v.empty() && (v.back() == 'V' || v.back() == 'v')) {
      const std::string num = v.substr(0, v.size() - 1);
      const size_t dot = num.find('.');
      // Digits are needed on both sides of a point, so `.5V` and `1.V` are refused, as are signs
      // and exponents that std::stod would take.
      const bool ok = dot == std::string::npos ? is_digits(num)
                                               : (is_digits(num.substr(0, dot)) && is_digits(num.substr(dot + 1)));
      if (!ok || num.size() > 12) {
        err = "malformed voltage '" + shown(v) + "' (for example 1.25V)";
        return false;
      }
      const double volts = std::stod(num);
      // The small margin keeps rounding in the decimal conversion from refusing a full-scale 3.3V.
      if (volts > 3.3 + 1e-9) {
        err = "voltage " + shown(v) + " out of range (0 to 3.3V)";
        return false;
      }
      // Rounds to the nearest code: 1.25V is 1.25 / 3.3 * 4095 = 1551.14, so code 1551.
      const double code = std::floor(volts / 3.3 * 4095.0 + 0.5);
      st.code = static_cast<uint16_t>(std::min(code, 4095.0));
      return true;
    }
    // The length is tested before std::stoul runs, as that throws on a number too large for its
    // type. Nine digits fit; leading zeros count towards the nine.
    if (!is_digits(v) || v.size() > 9) {
      err = "malformed analogue value '" + shown(v) + "' (a code 0 to 4095, or volts like 1.25V)";
      return false;
    }
    const unsigned long code = std::stoul(v);
    if (code > 4095) {
      err = "code " + shown(v) + " out of range (0 to 4095)";
      return false;
    }
    st.code = static_cast<uint16_t>(code);
    return true;
  }
  if (parse_bus(kw, bus)) {
    st.number = bus;
    // Tested before the frame form, so that a bare `can1 line` gets the usage of the line
    // statement and not a complaint about a malformed frame.
    if (w.size() >= 2 && w[1] == "line") {
      if (!want_words(w, 3, "canN line ok|no-ack|short", err)) return false;
      st.kind = Kind::CanLine;
      if (w[2] == "ok") st.line = sim::LineState::Ok;
      else if (w[2] == "no-ack") st.line = sim::LineState::NoAck;
      else if (w[2] == "short") st.line = sim::LineState::Short;
      else {
        err = "unknown line state '" + shown(w[2]) + "' (ok, no-ack, short)";
        return false;
      }
      return true;
    }
    if (!want_words(w, 2, "canN ID#DATA", err)) return false;
    if (!sim::parse_frame(w[1], st.frame)) {
      err = "malformed frame '" + shown(w[1]) + "' (ID#DATA: 3 or 8 hex digits, up to 8 data bytes; ID#R for remote)";
      return false;
    }
    st.kind = Kind::CanFrame;
    return true;
  }
  if (kw == "serial") {
    if (!want_words(w, 2, "serial HEX", err)) return false;
    const std::string &h = w[1];
    if (h.size() % 2 != 0 || !std::all_of(h.begin(), h.end(), [](char c) { return sim::hex_digit(c) >= 0; })) {
      err = "malformed hex string '" + shown(h) + "' (pairs of hex digits)";
      return false;
    }
    st.kind = Kind::Serial;
    // Two digits make a byte, high half first: `0D0A` gives 0x0D, 0x0A. The test above has made
    // the length even, so h[i + 1] exists.
    for (size_t i = 0; i < h.size(); i += 2) {
      st.bytes.push_back(static_cast<uint8_t>((sim::hex_digit(h[i]) << 4) | sim::hex_digit(h[i + 1])));
    }
    return true;
  }
  if (kw == "serial-error") {
    if (!want_words(w, 2, "serial-error framing|noise", err)) return false;
    st.kind = Kind::SerialError;
    if (w[1] == "framing") st.fault = sim::SerialFault::Framing;
    else if (w[1] == "noise") st.fault = sim::SerialFault::Noise;
    else {
      err = "unknown serial error '" + shown(w[1]) + "' (framing, noise)";
      return false;
    }
    return true;
  }
  if (kw == "reset") {
    if (!want_words(w, 1, "reset", err)) return false;
    st.kind = Kind::Reset;
    return true;
  }
  if (kw == "fail") {
    if (w.size() != 2 && w.size() != 3) {
      err = w.size() < 2 ? "incomplete statement, expected 'fail OPERATION [COUNT]'"
                         : "unexpected words after the statement, expected 'fail OPERATION [COUNT]'";
      return false;
    }
    if (sim::find_op(w[1]) < 0) {
      err = "unknown operation '" + shown(w[1]) + "' (brenlo-sim --help lists them)";
      return false;
    }
    // Accepted and never taking effect would read as a fault that changed
    // nothing: no status to fail, or never called by the firmware.
    std::string why = sim::fail_refusal(w[1]);
    if (why.empty() && sim::emulated::active()) why = sim::emulated::fail_refusal(w[1]);
    if (!why.empty()) {
      err = why;
      return false;
    }
    st.kind = Kind::Fail;
    st.label = w[1];
    st.count = 1;
    if (w.size() == 3) {
      // The order matters: digits and length are settled before std::stoul converts, so it cannot
      // throw here.
      if (!is_digits(w[2]) || w[2].size() > 9 || std::stoul(w[2]) == 0) {
        err = "count '" + shown(w[2]) + "' out of range (1 to 999999999)";
        return false;
      }
      st.count = static_cast<uint32_t>(std::stoul(w[2]));
    }
    return true;
  }
  if (kw == "watch") {
    if (w.size() < 2) {
      err = "incomplete statement, expected 'watch NAME ...'";
      return false;
    }
    st.kind = Kind::Watch;
    for (size_t i = 1; i < w.size(); ++i) {
      VarRef ref;
      // shown() changes a word that has control or non-ASCII bytes, a backslash or more than 40
      // bytes, so this comparison refuses such names before they are looked up.
      if (shown(w[i]) != w[i]) {
        err = "malformed variable name '" + shown(w[i]) + "'";
        return false;
      }
      // Names are resolved while parsing, so an unknown one is an error of the line. names[i] and
      // vars[i] belong together; push to both or neither.
      if (!resolve_var(w[i], ref, err)) return false;
      st.names.push_back(w[i]);
      st.vars.push_back(ref);
    }
    return true;
  }
  if (kw == "replay") {
    if (!want_words(w, 3, "replay can1|can2 FILE", err)) return false;
    if (!parse_bus(w[1], bus)) {
      err = "unknown bus '" + shown(w[1]) + "' (can1, can2)";
      return false;
    }
    st.kind = Kind::Replay;
    st.number = bus;
    // With the scenario `runs/a.txt`, `bus.log` becomes `runs/bus.log`. An empty `dir`, as
    // parse_statement() passes, leaves the path relative to the working directory.
    st.path = (w[2][0] == '/' || dir.empty()) ? w[2] : dir + "/" + w[2];
    return check_replay(w[1], st, err);
  }
  if (interactive && kw == "quit") {
    if (!want_words(w, 1, "quit", err)) return false;
    st.kind = Kind::Quit;
    return true;
  }
  // Catches a time prefix inside a statement, such as `at 1s at 2s reset`, or one given where
  // statements come without times.
  if (kw == "at" || kw == "every" || kw == "end") {
    err = "'" + shown(kw) + "' is not allowed here";
    return false;
  }
  err = "unknown statement '" + shown(kw) + "'";
  return false;
}

}  // namespace

// Splits the text where digits and points stop; the rest must be a unit exactly, as `mult` stays 0
// otherwise. A second point, as in `1.2.3s`, lands in the fraction and fails the digit test. `out`
// is written only on success.
bool parse_time(std::string_view text, sim::Time &out, std::string &err) {
  size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
  const std::string_view num = text.substr(0, n);
  const std::string_view unit = text.substr(n);
  sim::Time mult = 0;
  if (unit == "h") mult = sim::kUnitsPerSecond * 3600;
  else if (unit == "min") mult = sim::kUnitsPerSecond * 60;
  else if (unit == "s") mult = sim::kUnitsPerSecond;
  else if (unit == "ms") mult = sim::kUnitsPerSecond / 1000;
  else if (unit == "us") mult = sim::kUnitsPerSecond / 1000000;
  const size_t dot = num.find('.');
  const std::string_view ip = num.substr(0, dot);
  const std::string_view fp = dot == std::string_view::npos ? std::string_view() : num.substr(dot + 1);
  if (mult == 0 || !is_digits(ip) || (dot != std::string_view::npos && !is_digits(fp))) {
    err = "malformed time '" + shown(text) + "' (a decimal number with h, min, s, ms or us, e.g. 250ms)";
    return false;
  }
  // Twelve digits a side keep the 128-bit products below from overflowing; the limit on the result
  // is applied after them.
  if (ip.size() > 12 || fp.size() > 12) {
    err = "time '" + shown(text) + "' out of range";
    return false;
  }
  __int128 whole = 0;
  for (char c : ip) whole = whole * 10 + (c - '0');
  __int128 frac = 0;
  __int128 scale = 1;
  for (char c : fp) {
    frac = frac * 10 + (c - '0');
    scale *= 10;
  }
  // The fraction is rounded half up in integers, with no floating point. For 1.5ms, `frac` is 5
  // and `scale` is 10, so (5 * mult * 2 + 10) / 20 adds half a millisecond's units to the whole
  // one.
  const __int128 units = whole * mult + (frac * mult * 2 + scale) / (scale * 2);
  if (units > kMaxTime) {
    err = "time '" + shown(text) + "' out of range";
    return false;
  }
  out = static_cast<sim::Time>(units);
  return true;
}

// Refuses two statements by their first word, ahead of the parser, because parsing a `replay`
// already opens the file it names. The rest is parsed as interactive input.
bool parse_peer_statement(std::string_view text, Statement &out, std::string &err) {
  const std::vector<std::string> w = words_of(text);
  if (!w.empty() && w[0] == "replay") {
    err = "`replay` reads a file; no file names are taken from here";
    return false;
  }
  if (!w.empty() && w[0] == "quit") {
    err = "`quit` ends the session; it is not taken from here";
    return false;
  }
  return parse_statement(text, out, err, true);
}

// A false result with an empty `err` means there was no statement, only blanks or a comment; a
// real error leaves a message. `out` is untouched unless the whole statement parsed.
bool parse_statement(std::string_view text, Statement &out, std::string &err, bool interactive) {
  err.clear();
  const std::vector<std::string> w = words_of(text);
  if (w.empty()) return false;
  Statement st;
  if (!parse_words(w, st, err, interactive, "")) return false;
  out = std::move(st);
  return true;
}

namespace {

// One line of a scenario after another, with what the lines before set.
struct LineParser {
  std::string dir;
  bool have_end = false;
  sim::Time last = 0;
  sim::Time end = 0;
  enum Got { Nothing, Item, End };

  // False means an error, with its message in `m`. True still needs a look at `got`: `item` is
  // filled only for Item, and the end time goes to `end`.
  bool line(std::string_view text, int line_no, Got &got, Timed &item, std::string &m) {
    got = Nothing;
    std::vector<std::string> w = words_of(text);
    // Comes before the test for `have_end`, so blank lines and comments may follow the end
    // statement.
    if (w.empty()) return true;
    auto fail = [&](const std::string &msg) {
      m = msg;
      return false;
    };
    if (have_end) return fail("statement after end");
    if (w[0] == "end") {
      if (w.size() != 2) return fail("expected 'end TIME'");
      sim::Time t = 0;
      if (!parse_time(w[1], t, m)) return false;
      if (t < last) return fail("time goes backwards: end " + shown(w[1]) + " before " + sim::format_time(last) + "s");
      end = t;
      have_end = true;
      got = End;
      return true;
    }
    item = Timed();
    item.line = line_no;
    size_t first = 0;
    if (w[0] == "at") {
      if (w.size() < 3) return fail("expected 'at TIME STATEMENT'");
      if (!parse_time(w[1], item.at, m)) return false;
      first = 2;
    } else if (w[0] == "every") {
      if (w.size() < 5 || w[2] != "from") return fail("expected 'every PERIOD from TIME [to TIME] STATEMENT'");
      if (!parse_time(w[1], item.period, m)) return false;
      if (item.period == 0) return fail("period must be longer than 0");
      if (!parse_time(w[3], item.at, m)) return false;
      // Open-ended for now, since the end of the scenario is not known until its last statement;
      // parse_scenario() and ScenarioFile::next() cut it down to the end.
      item.to = kMaxTime;
      first = 4;
      // In `every 100ms from 1s to 2s reset` the period is w[1], the start w[3] and the limit
      // w[5], so the statement begins at word 6; without `to` it begins at word 4.
      if (w[4] == "to") {
        if (w.size() < 7) return fail("expected 'every PERIOD from TIME to TIME STATEMENT'");
        if (!parse_time(w[5], item.to, m)) return false;
        if (item.to < item.at) return fail("'to' " + shown(w[5]) + " comes before 'from' " + shown(w[3]));
        first = 6;
      }
    } else {
      return fail("expected 'at', 'every' or 'end' before '" + shown(w[0]) + "'");
    }
    // Start times may repeat but not fall, and a repeat counts by its first time. Timeline relies
    // on this order, as it looks a single statement ahead.
    if (item.at < last) {
      return fail("time goes backwards: " + shown(w[first == 2 ? 1 : 3]) + " after " + sim::format_time(last) + "s");
    }
    last = item.at;
    // With the prefix gone, the statement is parsed as if it stood alone; `interactive` is off, so
    // `quit` is unknown in a scenario.
    w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(first));
    if (!parse_words(w, item.st, m, false, dir)) return false;
    got = Item;
    return true;
  }
};

// `runs/a.txt` gives `runs`, `/a.txt` gives `/`, and a bare `a.txt` gives an empty string, the
// working directory.
std::string dir_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Lines longer than this are refused rather than held: no statement needs
// a fraction of it.
constexpr size_t kMaxLineBytes = 1 << 16;

// One line into `line` without its newline; false at the end of the file.
// `too_long` when the line had more than kMaxLineBytes (the rest is skipped).
bool read_line(FILE *f, std::string &line, bool &too_long) {
  line.clear();
  too_long = false;
  int c;
  bool any = false;
  while ((c = std::getc(f)) != EOF) {
    any = true;
    if (c == '\n') return true;
    if (line.size() < kMaxLineBytes) line.push_back(static_cast<char>(c));
    else too_long = true;
  }
  // A last line without a newline still counts as a line; false comes only when nothing was read.
  return any;
}

// Reads the log through once, so a bad line is reported with its number before the run. It leaves
// two results in `st`: the log's first time stamp and, in `label`, the interface to filter by,
// empty for no filter.
bool check_replay(const std::string &bus_name, Statement &st, std::string &err) {
  // Opened without waiting: a FIFO or device named here must not hang the
  // parse.
  const int fd = ::open(st.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat sb;
  if (fd < 0 || fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    err = "cannot read the log " + shown(st.path) + ": " + (fd < 0 ? std::strerror(errno) : "not a regular file");
    if (fd >= 0) ::close(fd);
    return false;
  }
  // From here the stream owns the descriptor and fclose() closes both; only when fdopen() fails
  // must it be closed by hand.
  FILE *f = fdopen(fd, "r");
  if (f == nullptr) {
    ::close(fd);
    err = "cannot read the log " + shown(st.path);
    return false;
  }
  std::set<std::string> ifaces;
  std::string line;
  bool too_long = false;
  bool first = true;
  int n = 0;
  while (read_line(f, line, too_long)) {
    ++n;
    if (words_of(line).empty()) continue;
    sim::Time t = 0;
    std::string iface;
    sim::CanFrame frame;
    std::string why = "not a candump log line (expected '(SECONDS) IFACE ID#DATA')";
    if (too_long || !parse_candump_line(line, t, iface, frame, &why)) {
      err = shown(st.path) + ":" + std::to_string(n) + ": " + why;
      std::fclose(f);
      return false;
    }
    // The first stamp counts whatever its interface is, so frames picked from one bus keep their
    // distance from the start of the whole log.
    if (first) st.log_start = t;
    first = false;
    if (ifaces.size() < 64) ifaces.insert(iface);
  }
  std::fclose(f);
  // A log of several buses (as --candump writes) gives the frames of the
  // bus of the same name; a log of one bus gives all of its frames.
  st.label.clear();
  // A log with can0 alone, replayed on can1, gives all its frames. One with can1 and can2 gives
  // those of can1, and one with can0 and can3 is refused, as nothing says which to take.
  if (ifaces.size() > 1) {
    if (ifaces.count(bus_name) == 0) {
      std::string names;
      for (const std::string &i : ifaces) names += (names.empty() ? "" : ", ") + shown(i);
      err = "the log " + shown(st.path) + " has frames of several interfaces (" + names + ") and none named " +
            bus_name;
      return false;
    }
    st.label = bus_name;
  }
  return true;
}

}  // namespace

// `out` is replaced only when the whole text parsed; on failure `err` holds the file, line and
// message of the first error.
bool parse_scenario(std::string_view text, const std::string &file, Scenario &out, ParseError &err) {
  Scenario sc;
  sc.file = file;
  err.file = file;
  LineParser lp;
  lp.dir = dir_of(file);
  int line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    LineParser::Got got;
    Timed item;
    std::string m;
    if (!lp.line(line, line_no, got, item, m)) {
      err.line = line_no;
      err.message = m;
      return false;
    }
    if (got == LineParser::Item) sc.items.push_back(std::move(item));
  }
  if (!lp.have_end) {
    err.line = std::max(line_no, 1);
    err.message = "missing 'end TIME'";
    return false;
  }
  sc.end = lp.end;
  // Done after the loop, as the end is known only then. Single statements need no such cut:
  // LineParser refuses an end before the last start time.
  for (Timed &t : sc.items) {
    if (t.period != 0) t.to = std::min(t.to, sc.end);
  }
  out = std::move(sc);
  return true;
}

// Makes foreign text fit for a one-line message: a tab becomes \x09, and a backslash is escaped
// too, so an escape cannot be confused with text that looked like one. Past 40 bytes it is cut and
// the full length given.
std::string shown(std::string_view word) {
  constexpr size_t kShown = 40;
  std::string o;
  const size_t n = std::min(word.size(), kShown);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(word[i]);
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      char h[8];
      std::snprintf(h, sizeof h, "\\x%02X", c);
      o += h;
    } else {
      o += static_cast<char>(c);
    }
  }
  if (word.size() > kShown) o += "... (" + std::to_string(word.size()) + " bytes)";
  return o;
}

// Takes lines such as `(1700000000.250000) can1 123#AB`. `why` is set only for a stamp out of
// range, so a caller puts its general message there first. On false, `t` and `iface` may already
// have been overwritten.
bool parse_candump_line(std::string_view line, sim::Time &t, std::string &iface, sim::CanFrame &frame,
                        std::string *why) {
  const std::vector<std::string> w = words_of(line);
  // python-can's Logger marks each frame received (R) or sent (T).
  const bool marked = w.size() == 4 && (w[3] == "R" || w[3] == "T");
  if ((w.size() != 3 && !marked) || w[0].size() < 3 || w[0].front() != '(' || w[0].back() != ')') return false;
  const std::string stamp = w[0].substr(1, w[0].size() - 2);
  const size_t dot = stamp.find('.');
  const std::string ip = stamp.substr(0, dot);
  const std::string fp = dot == std::string::npos ? "" : stamp.substr(dot + 1);
  if (!is_digits(ip) || (dot != std::string::npos && !is_digits(fp)) || fp.size() > 9) return false;
  // Leading zeros aside, more digits than the bound has cannot be in range:
  // nothing below overflows.
  const size_t lead = std::min(ip.find_first_not_of('0'), ip.size());
  int64_t whole = 0;
  // The bound, 10000000000, has 11 digits. A longer number leaves `whole` at 0 and is refused by
  // the same length test below.
  if (ip.size() - lead <= 11) {
    for (char c : ip) whole = whole * 10 + (c - '0');
  }
  int64_t frac = 0, scale = 1;
  for (char c : fp) {
    frac = frac * 10 + (c - '0');
    scale *= 10;
  }
  // Checked as rounded, so that the stamp written back is in range too.
  const sim::Time units = whole * sim::kUnitsPerSecond + (frac * sim::kUnitsPerSecond * 2 + scale) / (scale * 2);
  if (ip.size() - lead > 11 || units > kMaxStampSeconds * sim::kUnitsPerSecond) {
    if (why != nullptr) {
      *why = "time stamp (" + shown(stamp) + ") out of range (0 to " + std::to_string(kMaxStampSeconds) + " s)";
    }
    return false;
  }
  t = units;
  if (w[1].size() > 32) return false;
  iface = w[1];
  return sim::parse_frame(w[2], frame);
}

// --- ScenarioFile ----------------------------------------------------------------

ScenarioFile::~ScenarioFile() {
  if (f_ != nullptr) std::fclose(f_);
}

namespace {

enum class LineFault { None, TooLong, Nul };

// One line of a scenario without its newline; false at the end of the file.
// Stops at once at a NUL byte or past kMaxLineBytes, so that a device or a
// stream without newlines (/dev/zero) cannot keep it reading.
bool read_scenario_line(FILE *f, std::string &line, LineFault &fault) {
  line.clear();
  fault = LineFault::None;
  int c;
  bool any = false;
  while ((c = getc_unlocked(f)) != EOF) {
    any = true;
    if (c == '\n') return true;
    if (c == 0) {
      fault = LineFault::Nul;
      return true;
    }
    // A line of exactly 65536 bytes passes; one more byte before the newline is the fault. A
    // faulty line is returned as true, so callers must look at `fault` before they use the text.
    if (line.size() >= kMaxLineBytes) {
      fault = LineFault::TooLong;
      return true;
    }
    line.push_back(static_cast<char>(c));
  }
  return any;
}

// Device and inode name the file itself, so two paths or hard links to one file compare equal.
FileId id_of(const struct stat &sb) { return {static_cast<uint64_t>(sb.st_dev), static_cast<uint64_t>(sb.st_ino)}; }

}  // namespace

// Notes which regular files the run reads, one entry for a file under its first description. Pipes
// and terminals are passed over. The descriptor stays the caller's to close.
void ScenarioFile::add_input(const std::string &what, int fd) {
  struct stat sb;
  if (fd < 0 || fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return;
  const FileId id = id_of(sb);
  for (const auto &in : inputs_) {
    if (in.second == id) return;
  }
  inputs_.emplace_back(what, id);
}

bool ScenarioFile::open(const std::string &path, std::string &err) {
  name_ = path == "-" ? "stdin" : path;
  FILE *src = stdin;
  if (path != "-") {
    struct stat sb;
    // On Linux fopen() opens a directory for reading and only the reads fail, so it is told apart
    // here. If stat() fails, fopen() below reports the reason.
    if (stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
      err = "brenlo-sim: cannot read " + shown(path) + ": it is a directory, not a scenario";
      return false;
    }
    src = std::fopen(path.c_str(), "r");
    if (src == nullptr) {
      err = "brenlo-sim: cannot read " + shown(path) + ": " + std::strerror(errno);
      return false;
    }
    dir_ = dir_of(path);
  }
  // Standard input redirected from a regular file is recorded as well, since the test is on the
  // descriptor and not on the path.
  add_input("the scenario " + shown(name_), fileno(src));
  // A stream is read once: what the check reads is kept for the run.
  struct stat sb;
  // Standard input is copied even when it is a regular file. For a seekable path the stream itself
  // becomes `f_`; otherwise `f_` is a temporary file that goes away when closed.
  const bool seekable = path != "-" && fstat(fileno(src), &sb) == 0 && S_ISREG(sb.st_mode);
  if (seekable) {
    f_ = src;
  } else {
    f_ = std::tmpfile();
    if (f_ == nullptr) {
      err = "brenlo-sim: cannot keep " + shown(name_) + ": " + std::strerror(errno);
      if (src != stdin) std::fclose(src);
      return false;
    }
  }
  const bool ok = check(src, !seekable, err);
  if (!seekable && src != stdin) std::fclose(src);
  if (!ok) return false;
  // The check has left `f_` at its end. The line count starts over as well, so that errors from
  // next() name the scenario's own lines.
  std::rewind(f_);
  line_no_ = 0;
  return true;
}

// Parses to the end of the input but keeps no statements, so memory does not grow with their
// number. Of the whole pass only the end time, the input files and, with `copy`, the text remain.
bool ScenarioFile::check(FILE *src, bool copy, std::string &err) {
  LineParser lp;
  lp.dir = dir_;
  int line_no = 0;
  LineFault fault;
  ParseError pe;
  pe.file = name_;
  while (read_scenario_line(src, line_, fault)) {
    ++line_no;
    LineParser::Got got;
    Timed item;
    std::string m;
    if (fault == LineFault::TooLong) m = "line longer than " + std::to_string(kMaxLineBytes) + " bytes";
    if (fault == LineFault::Nul) m = "NUL byte in the line: not a text file";
    if (fault != LineFault::None || !lp.line(line_, line_no, got, item, m)) {
      pe.line = line_no;
      pe.message = m;
      err = pe.str();
      return false;
    }
    if (got == LineParser::Item && item.st.kind == Kind::Replay) {
      const int fd = ::open(item.st.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      add_input("the log " + shown(item.st.path) + " that line " + std::to_string(line_no) + " replays", fd);
      if (fd >= 0) ::close(fd);
    }
    // Blank lines and comments are copied too, which keeps line numbers equal in both passes. A
    // last line without a newline gains one.
    if (copy && (std::fwrite(line_.data(), 1, line_.size(), f_) != line_.size() || std::fputc('\n', f_) == EOF)) {
      err = "brenlo-sim: cannot keep " + shown(name_) + ": " + std::strerror(errno);
      return false;
    }
  }
  // End of file and a read error both end the loop above; this tells them apart.
  if (std::ferror(src)) {
    err = "brenlo-sim: cannot read " + shown(name_) + ": " + std::strerror(errno);
    return false;
  }
  // Buffered text may first meet a full disk here, so the failure is reported before the run
  // starts and not in the middle of it.
  if (copy && std::fflush(f_) != 0) {
    err = "brenlo-sim: cannot keep " + shown(name_) + ": " + std::strerror(errno);
    return false;
  }
  if (!lp.have_end) {
    pe.line = std::max(line_no, 1);
    pe.message = "missing 'end TIME'";
    err = pe.str();
    return false;
  }
  end_ = lp.end;
  return true;
}

bool ScenarioFile::next(Timed &out) {
  if (f_ == nullptr) return false;
  // A fresh parser for each call, so the time of the statement before is carried in `last_`.
  // Parsing a `replay` reads its log through again, and its first stamp comes from this second
  // reading.
  LineParser lp;
  lp.dir = dir_;
  lp.last = last_;
  LineFault fault;
  while (read_scenario_line(f_, line_, fault)) {
    ++line_no_;
    LineParser::Got got;
    std::string m;
    // Checked whole by open(); only a file changed since can fail here.
    if (fault != LineFault::None) m = "changed since it was checked";
    if (fault != LineFault::None || !lp.line(line_, line_no_, got, out, m)) throw RunError(name_ + ":" + std::to_string(line_no_) + ": " + m);
    if (got == LineParser::End) return false;
    if (got == LineParser::Item) {
      last_ = out.at;
      if (out.period != 0) out.to = std::min(out.to, end_);
      return true;
    }
  }
  return false;
}

// --- Replay ----------------------------------------------------------------------

namespace {
bool is_own_frame(const sim::CanFrame &f) { return f.ext && (f.id == 0x0A100100 || f.id == 0x0A100102); }
}  // namespace

// The kind and the bus of `frame_` are set once; advance() changes just the frame and its text. It
// needs the bus number for the bit time, so the number must be set before the call.
Replay::Replay(const Statement &st, sim::Time start)
    : path_(st.path), iface_(st.label), start_(start), log_start_(st.log_start), at_(start) {
  frame_.kind = Kind::CanFrame;
  frame_.number = st.number;
  advance();
}

Replay::~Replay() = default;

// The log is opened, read at `offset_` and closed again for each chunk, so waiting replays hold no
// descriptors however many run at once.
bool Replay::fill() {
  // Enough for dozens of lines a read, little for many replays at once.
  constexpr size_t kChunk = 4096;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw RunError("cannot read the log " + shown(path_) + ": " + std::strerror(errno));
  buf_.resize(kChunk);
  ssize_t got;
  do {
    got = ::pread(fd, buf_.data(), kChunk, static_cast<off_t>(offset_));
  } while (got < 0 && errno == EINTR);
  // Saved because close() may overwrite errno.
  const int read_errno = errno;
  ::close(fd);
  if (got < 0) throw RunError("cannot read the log " + shown(path_) + ": " + std::strerror(read_errno));
  buf_.resize(static_cast<size_t>(got));
  pos_ = 0;
  // Moves on by what was really read, so a short read loses nothing; zero bytes mean the end.
  offset_ += static_cast<uint64_t>(got);
  eof_ = got == 0;
  return !eof_;
}

bool Replay::read_line(std::string &line, bool &too_long) {
  line.clear();
  too_long = false;
  bool any = false;
  while (!eof_) {
    if (pos_ >= buf_.size() && !fill()) break;
    any = true;
    const char *start = buf_.data() + pos_;
    const size_t left = buf_.size() - pos_;
    const void *nl = std::memchr(start, '\n', left);
    const size_t n = nl == nullptr ? left : static_cast<size_t>(static_cast<const char *>(nl) - start);
    // The space left under the limit. With 65000 bytes held, 536 remain: a piece of 600 adds 536
    // and sets `too_long`, and the rest is skipped up to the newline.
    const size_t room = kMaxLineBytes - std::min(kMaxLineBytes, line.size());
    line.append(start, std::min(n, room));
    too_long = too_long || n > room;
    // Steps over the newline when there is one. Without one the chunk is used up, and the loop
    // fetches the next to go on with the same line.
    pos_ += nl == nullptr ? n : n + 1;
    if (nl != nullptr) return true;
  }
  return any;
}

void Replay::advance() {
  have_ = false;
  bool too_long = false;
  while (read_line(line_, too_long)) {
    sim::Time t = 0;
    std::string iface;
    sim::CanFrame f;
    if (too_long || !parse_candump_line(line_, t, iface, f)) continue;
    if (is_own_frame(f) || (!iface_.empty() && iface != iface_)) continue;
    // A stamp is taken as the frame's end, so its length on the wire is subtracted to get its
    // start. With the replay begun at 10 s, a log from 100 s, a stamp of 100.5 s and a length of 1
    // ms, the frame starts at 10.499 s.
    const sim::Time length = static_cast<sim::Time>(sim::frame_bits(f).to_eof) * sim::can_bus(frame_.number).bit_time();
    // Never before the replay began nor before the frame ahead of it.
    at_ = std::max(at_, start_ + (t - log_start_) - length);
    frame_.frame = f;
    frame_.text = "can" + std::to_string(frame_.number) + " " + sim::format_frame(f);
    have_ = true;
    return;
  }
}

// --- Timeline ------------------------------------------------------------------

struct Timeline::Source {
  // Feed is the one source that reads the scenario; a repeat or a replay gets a source of its own.
  // A source has at most one slot in the heap, for its next time.
  enum Type { Feed, Every, Frames } type = Feed;
  Timed item;  // Feed: the statement ahead; Every: the repeated one, `at` its next time
  std::unique_ptr<Replay> replay;
  // Decides between equal times: the lower number goes first.
  uint64_t order = 0;
  size_t kept_at = 0;  // index in sources_
  sim::Time time() const { return type == Frames ? replay->at() : item.at; }
};

namespace {
// Standard heaps keep the greatest element in front; with `later` as the comparison that is the
// earliest time, and among equal times the lowest order.
bool later(sim::Time ta, uint64_t oa, sim::Time tb, uint64_t ob) { return ta != tb ? ta > tb : oa > ob; }
}  // namespace

// The scenario is held by pointer and must outlive the timeline. The feeder has to exist before
// feed(), which writes the order number into it.
Timeline::Timeline(const Scenario &s) : s_(&s), end_(s.end) {
  feeder_ = std::make_unique<Source>();
  if (feed(feeder_->item)) push(feeder_.get());
}

Timeline::Timeline(ScenarioFile &f) : file_(&f), end_(f.end()) {
  feeder_ = std::make_unique<Source>();
  if (feed(feeder_->item)) push(feeder_.get());
}

Timeline::~Timeline() = default;

bool Timeline::feed(Timed &out) {
  for (;;) {
    if (s_ != nullptr) {
      if (next_item_ >= s_->items.size()) return false;
      // Copied, not moved: the scenario is const and stays whole.
      out = s_->items[next_item_++];
    } else if (!file_->next(out)) {
      return false;
    }
    feeder_->order = orders_++;
    if (out.at <= end_) return true;
  }
}

// The slot keeps a copy of the time and order, so a source must not change its time while it is in
// the heap; pop() takes the slot out first.
void Timeline::push(Source *src) {
  heap_.push_back({src->time(), src->order, src});
  std::push_heap(heap_.begin(), heap_.end(), [](const Slot &a, const Slot &b) { return later(a.t, a.order, b.t, b.order); });
}

sim::Time Timeline::next() const { return heap_.empty() ? sim::kNever : heap_.front().t; }

void Timeline::start_replay(const Statement &st, sim::Time now) {
  auto src = std::make_unique<Source>();
  src->type = Source::Frames;
  src->replay = std::make_unique<Replay>(st, now);
  // The number is newer than that of the statement already fed, so at equal times that statement
  // comes before the log's frames.
  src->order = orders_++;
  if (!src->replay->ready()) return;
  push(src.get());
  keep(std::move(src));
}

void Timeline::keep(std::unique_ptr<Source> src) {
  src->kept_at = sources_.size();
  sources_.push_back(std::move(src));
}

// Destroys the source, so no slot may still point to it. Releasing index 0 of three moves the
// third to index 0, corrects its `kept_at` and shortens the list to two.
void Timeline::release(Source *src) {
  // The last one takes its place: a scenario of many repeats ending one
  // after another costs no search.
  const size_t i = src->kept_at;
  if (i + 1 != sources_.size()) {
    sources_[i] = std::move(sources_.back());
    sources_[i]->kept_at = i;
  }
  sources_.pop_back();
}

// The heap must not be empty: next() must have given a time other than kNever. The reference is to
// `current_`, which the following pop() overwrites.
const Statement &Timeline::pop() {
  for (;;) {
    std::pop_heap(heap_.begin(), heap_.end(),
                  [](const Slot &a, const Slot &b) { return later(a.t, a.order, b.t, b.order); });
    const Slot slot = heap_.back();
    heap_.pop_back();
    Source *src = slot.src;
    auto drop = [&]() { release(src); };
    switch (src->type) {
      case Source::Feed: {
        // The item and its order are taken out before feed() writes the next statement into the
        // same source.
        Timed item = std::move(src->item);
        const uint64_t order = src->order;
        if (feed(src->item)) push(src);
        if (item.period != 0) {
          // A repeat holds its place in file order at every time it comes.
          auto rep = std::make_unique<Source>();
          rep->type = Source::Every;
          rep->item = std::move(item);
          rep->order = order;
          push(rep.get());
          keep(std::move(rep));
          // Nothing is returned yet. The repeat has the time and order just popped, the earliest
          // there are, so the next turn of the loop takes it through the Every case.
          continue;
        }
        current_ = std::move(item.st);
        if (current_.kind == Kind::Replay) start_replay(current_, slot.t);
        return current_;
      }
      case Source::Every: {
        current_ = src->item.st;
        // With a period of 100ms from 1s to 1.25s it comes at 1, 1.1 and 1.2 s; 1.3 s is past the
        // limit and the source is dropped.
        src->item.at += src->item.period;
        if (src->item.at <= src->item.to) push(src);
        else drop();
        // Uses slot.t and `current_`, since the source has moved on to its next time or is already
        // destroyed.
        if (current_.kind == Kind::Replay) start_replay(current_, slot.t);
        return current_;
      }
      case Source::Frames: {
        // Copied before advance(), which overwrites the replay's frame with the next one.
        current_ = src->replay->frame();
        src->replay->advance();
        if (src->replay->ready()) push(src);
        else drop();
        return current_;
      }
    }
  }
}

}  // namespace brenlo_tool
