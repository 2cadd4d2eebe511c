/*
 * Turns scenario text into timed statements, then hands them out in time order. parse_scenario
 * goes line by line, handles the `at`, `every` or `end` prefix itself and passes the remaining
 * words to parse_words, which parse_statement also uses for a statement without times. The first
 * error ends the parse and leaves the caller's result untouched. A Timeline then keeps at most one
 * pending slot per item in a heap and puts a repeating item back when it is popped, so the
 * Scenario it was built from must outlive it.
 */
#include "scenario.h"

#include <algorithm>
#include <cmath>

#include "core/ops.h"
#include "world/wiring.h"

namespace brenlo_tool {

namespace {

// Far enough for any soak run, near enough that units never overflow.
constexpr sim::Time kMaxTime = sim::sec(10'000'000);

// Carriage return counts as a blank, so files with CRLF line ends parse the same. `can1 123#AB #
// note` gives the two words `can1` and `123#AB`.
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

std::string join(const std::vector<std::string> &w, size_t from) {
  std::string s;
  for (size_t i = from; i < w.size(); ++i) {
    if (i != from) s += ' ';
    s += w[i];
  }
  return s;
}

// False for an empty string and for signs, so text that passes can go to std::stoul without
// throwing, provided its length is limited too.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}


// Doubles as the keyword test in parse_words: false means the word is no bus name, and `bus` is
// left alone.
bool parse_bus(const std::string &w, int &bus) {
  if (w == "can1") bus = 1;
  else if (w == "can2") bus = 2;
  else return false;
  return true;
}

bool want_words(const std::vector<std::string> &w, size_t n, const char *usage, std::string &err) {
  if (w.size() == n) return true;
  err = (w.size() < n ? "incomplete statement, expected '" : "unexpected words after the statement, expected '") +
        std::string(usage) + "'";
  return false;
}

// `w` must hold at least one word; both callers check that first. On failure `st` may be half
// filled, which is why the callers pass a local one and drop it.
bool parse_words(const std::vector<std::string> &w, Statement &st, std::string &err, bool interactive) {
  const std::string &kw = w[0];
  st.text = join(w, 0);
  int bus = 0;
  if (kw == "input") {
    if (!want_words(w, 3, "input LABEL high|low", err)) return false;
    const sim::PinLabel *l = sim::find_label(w[1]);
    if (l == nullptr || l->role != sim::PinRole::FieldInput) {
      err = "unknown input label '" + w[1] + "' (USER_IN1 .. USER_IN9)";
      return false;
    }
    if (w[2] != "high" && w[2] != "low") {
      err = "input level must be high or low, not '" + w[2] + "'";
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
    // The length test comes first, so l[4] exists when it is read and turned into a number:
    // `temp3` gives '3' - '0' = 3.
    if (l.size() != 5 || l.compare(0, 4, "temp") != 0 || l[4] < '1' || l[4] > '5') {
      err = "unknown analogue input '" + l + "' (temp1 .. temp5)";
      return false;
    }
    st.kind = Kind::Analog;
    st.label = l;
    st.number = l[4] - '0';
    const std::string &v = w[2];
    if (!v.empty() && (v.back() == 'V' || v.back() == 'v')) {
      const std::string num = v.substr(0, v.size() - 1);
      const size_t dot = num.find('.');
      // Digits are required on both sides of a dot: `1.25V` passes, `.5V`, `5.V` and `1.2.3V` do
      // not. This keeps signs and exponents away from std::stod.
      const bool ok = dot == std::string::npos ? is_digits(num)
                                               : (is_digits(num.substr(0, dot)) && is_digits(num.substr(dot + 1)));
      if (!ok || num.size() > 12) {
        err = "malformed voltage '" + v + "' (for example 1.25V)";
        return false;
      }
      const double volts = std::stod(num);
      if (volts > 3.3 + 1e-9) {
        err = "voltage " + v + " out of range (0 to 3.3V)";
        return false;
      }
      // Scales 0 to 3.3 V onto 0 to 4095, rounding to the nearest code: 1.25 V gives 1551.14, so
      // 1551. The cap covers an input let through by the small tolerance above 3.3.
      const double code = std::floor(volts / 3.3 * 4095.0 + 0.5);
      st.code = static_cast<uint16_t>(std::min(code, 4095.0));
      return true;
    }
    // Nine digits at most keeps std::stoul from overflowing, so the range check below sees the
    // true value.
    if (!is_digits(v) || v.size() > 9) {
      err = "malformed analogue value '" + v + "' (a code 0 to 4095, or volts like 1.25V)";
      return false;
    }
    const unsigned long code = std::stoul(v);
    if (code > 4095) {
      err = "code " + v + " out of range (0 to 4095)";
      return false;
    }
    st.code = static_cast<uint16_t>(code);
    return true;
  }
  if (parse_bus(kw, bus)) {
    st.number = bus;
    // Tested before the frame form, otherwise `line` would be taken for a malformed frame.
    if (w.size() >= 2 && w[1] == "line") {
      if (!want_words(w, 3, "canN line ok|no-ack|short", err)) return false;
      st.kind = Kind::CanLine;
      if (w[2] == "ok") st.line = sim::LineState::Ok;
      else if (w[2] == "no-ack") st.line = sim::LineState::NoAck;
      else if (w[2] == "short") st.line = sim::LineState::Short;
      else {
        err = "unknown line state '" + w[2] + "' (ok, no-ack, short)";
        return false;
      }
      return true;
    }
    if (!want_words(w, 2, "canN ID#DATA", err)) return false;
    if (!sim::parse_frame(w[1], st.frame)) {
      err = "malformed frame '" + w[1] + "' (ID#DATA: 3 or 8 hex digits, up to 8 data bytes; ID#R for remote)";
      return false;
    }
    st.kind = Kind::CanFrame;
    return true;
  }
  if (kw == "serial") {
    if (!want_words(w, 2, "serial HEX", err)) return false;
    const std::string &h = w[1];
    // The even length guarantees that h[i + 1] exists in the loop below, where each pair makes one
    // byte: `A5` becomes 10 * 16 + 5 = 165.
    if (h.size() % 2 != 0 || !std::all_of(h.begin(), h.end(), [](char c) { return sim::hex_digit(c) >= 0; })) {
      err = "malformed hex string '" + h + "' (pairs of hex digits)";
      return false;
    }
    st.kind = Kind::Serial;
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
      err = "unknown serial error '" + w[1] + "' (framing, noise)";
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
      err = "unknown operation '" + w[1] + "'";
      return false;
    }
    st.kind = Kind::Fail;
    st.label = w[1];
    st.count = 1;
    if (w.size() == 3) {
      // The order matters: std::stoul runs only on one to nine digits, so it can neither throw nor
      // exceed 32 bits. A count of 0 is refused.
      if (!is_digits(w[2]) || w[2].size() > 9 || std::stoul(w[2]) == 0) {
        err = "count '" + w[2] + "' out of range (1 to 999999999)";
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
    // `names` and `vars` grow together, so equal indexes belong to the same variable. One
    // unresolved name rejects the whole statement.
    for (size_t i = 1; i < w.size(); ++i) {
      VarRef ref;
      if (!resolve_var(w[i], ref, err)) return false;
      st.names.push_back(w[i]);
      st.vars.push_back(ref);
    }
    return true;
  }
  if (interactive && kw == "quit") {
    if (!want_words(w, 1, "quit", err)) return false;
    st.kind = Kind::Quit;
    return true;
  }
  // Reached for a time prefix in a statement without times, or for a second one as in `at 1s at 2s
  // reset`; it gets its own message instead of being called unknown.
  if (kw == "at" || kw == "every" || kw == "end") {
    err = "'" + kw + "' is not allowed here";
    return false;
  }
  err = "unknown statement '" + kw + "'";
  return false;
}

}  // namespace

// Works in integers throughout, so no binary floating-point error gets into the times. `out` is
// written only on success.
bool parse_time(std::string_view text, sim::Time &out, std::string &err) {
  size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
  const std::string_view num = text.substr(0, n);
  const std::string_view unit = text.substr(n);
  // Stays 0 for an unknown or missing unit, which the check below reports as malformed.
  sim::Time mult = 0;
  if (unit == "s") mult = sim::kUnitsPerSecond;
  else if (unit == "ms") mult = sim::kUnitsPerSecond / 1000;
  else if (unit == "us") mult = sim::kUnitsPerSecond / 1000000;
  const size_t dot = num.find('.');
  const std::string_view ip = num.substr(0, dot);
  const std::string_view fp = dot == std::string_view::npos ? std::string_view() : num.substr(dot + 1);
  if (mult == 0 || !is_digits(ip) || (dot != std::string_view::npos && !is_digits(fp))) {
    err = "malformed time '" + std::string(text) + "' (a decimal number with s, ms or us, e.g. 250ms)";
    return false;
  }
  // Twelve digits on each side bound the values below, so the 128-bit products cannot overflow
  // before the range check.
  if (ip.size() > 12 || fp.size() > 12) {
    err = "time '" + std::string(text) + "' out of range";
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
  // Adding half the divisor rounds the fraction to the nearest unit, halves upwards. For
  // `30.0394s` whole is 30, frac 394 and scale 10000; the leading zero survives through scale.
  const __int128 units = whole * mult + (frac * mult * 2 + scale) / (scale * 2);
  if (units > kMaxTime) {
    err = "time '" + std::string(text) + "' out of range";
    return false;
  }
  out = static_cast<sim::Time>(units);
  return true;
}

bool parse_statement(std::string_view text, Statement &out, std::string &err, bool interactive) {
  err.clear();
  const std::vector<std::string> w = words_of(text);
  if (w.empty()) return false;
  Statement st;
  if (!parse_words(w, st, err, interactive)) return false;
  out = std::move(st);
  return true;
}

bool parse_scenario(std::string_view text, const std::string &file, Scenario &out, ParseError &err) {
  Scenario sc;
  sc.file = file;
  err.file = file;
  bool have_end = false;
  sim::Time last = 0;
  int line_no = 0;
  size_t pos = 0;
  // Captures line_no by reference, so an error carries the number of the line being read at that
  // moment.
  auto fail = [&](const std::string &m) {
    err.line = line_no;
    err.message = m;
    return false;
  };
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    std::vector<std::string> w = words_of(line);
    if (w.empty()) continue;
    // Also rejects a second `end`, since it comes before the keyword is looked at.
    if (have_end) return fail("statement after end");
    std::string m;
    if (w[0] == "end") {
      if (w.size() != 2) return fail("expected 'end TIME'");
      sim::Time t = 0;
      if (!parse_time(w[1], t, m)) return fail(m);
      if (t < last) return fail("time goes backwards: end " + w[1] + " before " + sim::format_time(last) + "s");
      sc.end = t;
      have_end = true;
      continue;
    }
    Timed item;
    item.line = line_no;
    size_t first = 0;
    if (w[0] == "at") {
      if (w.size() < 3) return fail("expected 'at TIME STATEMENT'");
      if (!parse_time(w[1], item.at, m)) return fail(m);
      first = 2;
    } else if (w[0] == "every") {
      if (w.size() < 5 || w[2] != "from") return fail("expected 'every PERIOD from TIME [to TIME] STATEMENT'");
      if (!parse_time(w[1], item.period, m)) return fail(m);
      // A period of 0 marks a one-time item in Timed, so a repeating one must not have it.
      if (item.period == 0) return fail("period must be longer than 0");
      if (!parse_time(w[3], item.at, m)) return fail(m);
      // Stands for "no `to` given" until the end time is known; the loop after the last line cuts
      // it down.
      item.to = kMaxTime;
      first = 4;
      if (w[4] == "to") {
        if (w.size() < 7) return fail("expected 'every PERIOD from TIME to TIME STATEMENT'");
        if (!parse_time(w[5], item.to, m)) return fail(m);
        if (item.to < item.at) return fail("'to' " + w[5] + " comes before 'from' " + w[3]);
        first = 6;
      }
    } else {
      return fail("expected 'at', 'every' or 'end' before '" + w[0] + "'");
    }
    // Start times may be equal but not decrease; for `every` the `from` time counts. The index
    // picks the time word for the message: 1 after `at`, 3 after `every`.
    if (item.at < last) {
      return fail("time goes backwards: " + w[first == 2 ? 1 : 3] + " after " + sim::format_time(last) + "s");
    }
    last = item.at;
    // Brings the statement's keyword to w[0], where parse_words expects it, and keeps the time
    // prefix out of the statement's text.
    w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(first));
    if (!parse_words(w, item.st, m, false)) return fail(m);
    sc.items.push_back(std::move(item));
  }
  if (!have_end) {
    line_no = std::max(line_no, 1);
    return fail("missing 'end TIME'");
  }
  // Timeline::pop compares repeats with `to` alone, so without this cut they would run on past the
  // end.
  for (Timed &t : sc.items) {
    if (t.period != 0) t.to = std::min(t.to, sc.end);
  }
  out = std::move(sc);
  return true;
}

// --- Timeline ------------------------------------------------------------------

namespace {
// The standard heap keeps its greatest element in front; ordering by "later" puts the earliest
// there. Equal times fall back to the item index, which is file order.
bool later(sim::Time ta, size_t ia, sim::Time tb, size_t ib) { return ta != tb ? ta > tb : ia > ib; }
}  // namespace

Timeline::Timeline(const Scenario &s) : s_(s) {
  for (size_t i = 0; i < s.items.size(); ++i) {
    if (s.items[i].at <= s.end) push(s.items[i].at, i);
  }
}

void Timeline::push(sim::Time t, size_t item) {
  heap_.push_back({t, item});
  std::push_heap(heap_.begin(), heap_.end(),
                 [](const Slot &a, const Slot &b) { return later(a.t, a.item, b.t, b.item); });
}

sim::Time Timeline::next() const { return heap_.empty() ? sim::kNever : heap_.front().t; }

const Statement &Timeline::pop() {
  std::pop_heap(heap_.begin(), heap_.end(),
                [](const Slot &a, const Slot &b) { return later(a.t, a.item, b.t, b.item); });
  // Copied out because the slot is removed here and push may move the heap's storage.
  const Slot s = heap_.back();
  heap_.pop_back();
  const Timed &item = s_.items[s.item];
  // `every 250ms from 1s to 1.5s` comes out at 1 s, 1.25 s and 1.5 s; 1.75 s is past `to`, so the
  // item is not put back. It keeps its index, so file order still settles ties.
  if (item.period != 0 && s.t + item.period <= item.to) push(s.t + item.period, s.item);
  return item.st;
}

}  // namespace brenlo_tool
