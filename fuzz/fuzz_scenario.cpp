// The scenario parser of brenlo-sim against any text: it either accepts a
// scenario that is well formed in every respect, or names a line of the input
// and says what is wrong; and whatever it accepts reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scenario.h"

using namespace brenlo_tool;

namespace {
// Aborting is how a broken rule reaches libFuzzer, which then keeps the input as a crash; a plain
// return counts as a pass.
[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "invariant violated: %s\n", what.c_str());
  std::abort();
}

// Checks the ranges that depend on the statement's kind; `where` prefixes each message. Kinds
// without a case here pass unchecked.
void check_statement(const Statement &st, const std::string &where) {
  switch (st.kind) {
    case Kind::Input:
      // The size test comes first, so `label[7]` exists when it is read. USER_IN1 to USER_IN9
      // pass; USER_IN0 and USER_IN10 fail.
      if (st.label.size() != 8 || st.label.compare(0, 7, "USER_IN") != 0 || st.label[7] < '1' || st.label[7] > '9') {
        fail(where + ": input label " + st.label);
      }
      break;
    case Kind::Analog:
      if (st.number < 1 || st.number > 5 || st.code > 4095) fail(where + ": analogue input out of range");
      break;
    case Kind::CanFrame:
      if (st.number < 1 || st.number > 2) fail(where + ": bus number");
      if (st.frame.dlc > 8) fail(where + ": data length above 8");
      // Extended identifiers have 29 bits, standard ones 11: 0x800 passes only with `ext` set.
      if (st.frame.id > (st.frame.ext ? 0x1FFFFFFFU : 0x7FFU)) fail(where + ": identifier out of range");
      break;
    case Kind::CanLine:
      if (st.number < 1 || st.number > 2) fail(where + ": bus number");
      break;
    case Kind::Serial:
      if (st.bytes.empty()) fail(where + ": empty serial statement");
      break;
    case Kind::Fail:
      if (st.label.empty()) fail(where + ": fail without an operation");
      break;
    case Kind::Watch:
      if (st.names.empty() || st.names.size() != st.vars.size()) fail(where + ": watch names and variables");
      break;
    case Kind::Quit:
      // No break is needed, since `fail` does not return.
      fail(where + ": quit inside a scenario file");
    default:
      break;
  }
}

// Compares field by field. All eight data bytes count, even those beyond `dlc`, so both parses
// must leave the unused ones alike.
bool same(const Statement &a, const Statement &b) {
  if (a.kind != b.kind || a.label != b.label || a.number != b.number || a.high != b.high || a.code != b.code ||
      a.bytes != b.bytes || a.fault != b.fault || a.count != b.count || a.names != b.names || a.line != b.line) {
    return false;
  }
  const sim::CanFrame &x = a.frame, &y = b.frame;
  if (x.id != y.id || x.ext != y.ext || x.rtr != y.rtr || x.dlc != y.dlc) return false;
  for (int i = 0; i < 8; ++i) {
    if (x.data[i] != y.data[i]) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // libFuzzer takes -1 as a request to keep this input out of the corpus.
  if (size > 4096) return -1;
  const std::string text(reinterpret_cast<const char *>(data), size);
  Scenario sc;
  ParseError err;
  const bool ok = parse_scenario(text, "fuzz.scn", sc, err);
  Scenario again;
  ParseError err2;
  // The second parse must match the first in verdict, error text and item count, which exposes
  // state carried over from one call to the next.
  if (parse_scenario(text, "fuzz.scn", again, err2) != ok || err.str() != err2.str() ||
      again.items.size() != sc.items.size()) {
    fail("two parses of the same text differ");
  }
  // Counts newlines plus one, so "a\nb" and "a\n" both have 2 lines.
  size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  if (!ok) {
    if (err.line < 1 || static_cast<size_t>(err.line) > lines + 1) fail("error names line " + std::to_string(err.line));
    if (err.message.empty()) fail("error without a message");
    if (err.file != "fuzz.scn") fail("error names another file");
    return 0;
  }
  sim::Time last = 0;
  for (const Timed &item : sc.items) {
    const std::string where = "line " + std::to_string(item.line);
    if (item.line < 1 || static_cast<size_t>(item.line) > lines) fail(where + ": line number out of the text");
    // Equal times pass; only a step backwards fails.
    if (item.at < 0 || item.at < last) fail(where + ": time goes backwards");
    if (item.at > sc.end) fail(where + ": statement after the end");
    // A repetition may end at the instant it starts, but not before.
    if (item.period < 0 || (item.period > 0 && item.to < item.at)) fail(where + ": bad repetition");
    last = item.at;
    check_statement(item.st, where);
    // What was accepted reads back the same on its own.
    Statement back;
    std::string msg;
    if (!parse_statement(item.st.text, back, msg)) fail(where + ": '" + item.st.text + "' does not read back: " + msg);
    if (!same(back, item.st)) fail(where + ": '" + item.st.text + "' reads back differently");
  }
  // The timeline hands statements out in time order, none after the end.
  Timeline tl(sc);
  sim::Time prev = 0;
  // The cap of 2000 bounds the work for one input, since a short period with a late end can yield
  // far more statements.
  for (int i = 0; i < 2000 && tl.next() != sim::kNever; ++i) {
    // The time is read before `pop`, which moves the timeline on to its next statement.
    const sim::Time t = tl.next();
    if (t < prev) fail("timeline goes backwards");
    if (t > sc.end) fail("timeline goes past the end");
    prev = t;
    (void)tl.pop();
  }
  return 0;
}
