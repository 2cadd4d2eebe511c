/*
 * Turns the events of a simulated run into text: frames as log lines, signal changes as a value
 * change dump, and a drawing of the whole run. The log and dump writers stream through an OutFile
 * as events arrive, while the SVG writer collects changes in memory and draws them only in
 * render(). Outputs ties them together: open() first, attach() to receive events, detach() to
 * stop, and finish() to stamp the end, close the files and write the picture. The dump and the
 * drawing rely on events arriving in time order.
 */
#include "writers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "session.h"
#include "core/kernel.h"
#include "world/wiring.h"

namespace brenlo_tool {

// --- OutFile ---------------------------------------------------------------------

OutFile::~OutFile() { close(); }

bool OutFile::open(const std::string &path, std::string &err) {
  // An object can be reused: the previous file is flushed and closed before the new one is opened.
  close();
  if (path == "-") {
    f_ = stdout;
    // Standard output is borrowed, so close() flushes it but leaves it open for the rest of the
    // program.
    owned_ = false;
  } else {
    f_ = std::fopen(path.c_str(), "w");
    owned_ = true;
    if (f_ == nullptr) {
      err = "cannot write " + path + ": " + std::strerror(errno);
      return false;
    }
    // Large blocks: a long run writes many short lines.
    std::setvbuf(f_, nullptr, _IOFBF, 1 << 16);
  }
  // Reached only on success, so errors of an earlier file don't count against this one.
  failed_ = false;
  return true;
}

void OutFile::write(const std::string &s) {
  // Without an open file this does nothing and records no failure. A short write sets failed_,
  // which stays set until the next successful open(), so callers need to check only close().
  if (f_ != nullptr && std::fwrite(s.data(), 1, s.size(), f_) != s.size()) failed_ = true;
}

void OutFile::flush() {
  if (f_ != nullptr && std::fflush(f_) != 0) failed_ = true;
}

bool OutFile::close() {
  // A file that was never opened reports success, and a second close() repeats the first result.
  // Outputs::finish() depends on this when it closes files that were not asked for.
  if (f_ == nullptr) return !failed_;
  // Buffered text reaches the disk only here, so a full disk may show up first in this flush or in
  // fclose.
  if (std::fflush(f_) != 0) failed_ = true;
  if (owned_ && std::fclose(f_) != 0) failed_ = true;
  f_ = nullptr;
  return !failed_;
}

// --- candump ---------------------------------------------------------------------

void CandumpWriter::on_can(sim::Time t, int bus, sim::CanDir, const sim::CanFrame &f) {
  out_.line("(" + sim::format_time(t) + ") can" + std::to_string(bus) + " " + sim::format_frame(f));
}

// --- VCD -------------------------------------------------------------------------

namespace {
// 1/48 µs has no VCD timescale; nanoseconds, rounded, are finer than any
// edge this board makes.
uint64_t to_ns(sim::Time t) { return static_cast<uint64_t>((t * 125 + 3) / 6); }

// Short identifier made of the 94 printable characters from '!' to '~', lowest digit first: 0
// gives "!", 93 gives "~", 94 gives "!" followed by a double quote. Different numbers give
// different codes.
std::string vcd_code(size_t n) {
  std::string s;
  do {
    s += static_cast<char>('!' + n % 94);
    n /= 94;
  } while (n != 0);
  return s;
}

const char *const kColours[] = {"blue", "green", "red"};
}  // namespace

// Declares the complete set of signals and writes the header at once, so the OutFile must already
// be open. The names built here must match those the on_... methods build, because set() silently
// ignores a name it doesn't know.
VcdWriter::VcdWriter(OutFile &out) : out_(out) {
  auto add = [&](const std::string &name, int width) {
    // The code comes from the number of signals declared so far, so it must be taken before the
    // name is appended.
    vars_[name] = Var{vcd_code(order_.size()), width, ""};
    order_.push_back(name);
  };
  size_t n = 0;
  const sim::PinLabel *labels = sim::pin_labels(&n);
  for (size_t i = 0; i < n; ++i) {
    const sim::PinRole r = labels[i].role;
    if (r == sim::PinRole::Contactor || r == sim::PinRole::PlainOutput || r == sim::PinRole::FieldInput) {
      add(labels[i].label, 1);
    }
  }
  for (int gun = 1; gun <= 2; ++gun) {
    for (const char *c : kColours) add("light" + std::to_string(gun) + "_" + c, 1);
  }
  add("fan1_compare", 16);
  add("fan2_compare", 16);
  for (int tim = 2; tim <= 5; ++tim) {
    for (int ch = 1; ch <= 4; ++ch) {
      const std::string base = "tim" + std::to_string(tim) + "_ch" + std::to_string(ch);
      add(base + "_running", 1);
      add(base + "_compare", 32);
    }
  }
  for (int bus = 1; bus <= 2; ++bus) {
    add("can" + std::to_string(bus) + "_frame", 1);  // toggles once per frame
    add("can" + std::to_string(bus) + "_id", 29);
  }
  add("reset", 1);  // toggles once per reset
  header();
}

// Declarations and start values go out in the order of order_, not in the sorted order of the map.
void VcdWriter::header() {
  out_.line("$date brenlo-sim $end");
  out_.line("$version brenlo-sim " BRENLO_TOOL_VERSION " $end");
  out_.line("$comment virtual time since power-on $end");
  out_.line("$timescale 1ns $end");
  out_.line("$scope module board $end");
  for (const std::string &name : order_) {
    const Var &v = vars_[name];
    out_.line("$var " + std::string(v.width == 1 ? "wire" : "reg") + " " + std::to_string(v.width) + " " + v.code +
              " " + name + " $end");
  }
  out_.line("$upscope $end");
  out_.line("$enddefinitions $end");
  out_.line("#0");
  out_.line("$dumpvars");
  size_t n = 0;
  const sim::PinLabel *labels = sim::pin_labels(&n);
  for (const std::string &name : order_) {
    Var &v = vars_[name];
    // A one-bit value stands directly before its code, a vector needs a leading "b" and a space:
    // "x!" against "bx !". The writing line below and set() keep to the same form.
    std::string init = v.width == 1 ? "x" : "bx";
    // Inputs rest at their healthy level; everything else is unknown until
    // the board shows it.
    for (size_t i = 0; i < n; ++i) {
      if (labels[i].role == sim::PinRole::FieldInput && name == labels[i].label) init = labels[i].healthy ? "1" : "0";
    }
    // These signals have a known start. For reset and the frame marks it also fixes the first
    // toggle as a rise from 0 to 1.
    if (name.rfind("light", 0) == 0 || name.find("_running") != std::string::npos || name == "reset" ||
        name.find("_frame") != std::string::npos) {
      init = "0";
    }
    // Remembered so that set() drops a first event that merely confirms the start value.
    v.value = init;
    out_.line(v.width == 1 ? init + v.code : init + " " + v.code);
  }
  out_.line("$end");
  // "#0" is already written, so changes at time 0 follow without another time stamp.
  last_ = 0;
}

// Binary text without leading zeros, which a VCD reader fills in again: 5 gives "b101", 0 gives
// "b0". Bits at or above width are cut off.
std::string VcdWriter::bits(uint64_t v, int width) {
  std::string s = "b";
  bool any = false;
  for (int i = width - 1; i >= 0; --i) {
    const bool b = ((v >> i) & 1U) != 0;
    if (b) any = true;
    if (any) s += b ? '1' : '0';
  }
  if (!any) s += '0';
  return s;
}

// The one way into the dump after the header. A value equal to the last one written produces no
// output, not even a time stamp.
void VcdWriter::set(sim::Time t, const std::string &name, const std::string &value) {
  auto it = vars_.find(name);
  if (it == vars_.end() || it->second.value == value) return;
  // Changes at the same instant share one stamp. Only inequality is tested, so a time that goes
  // backwards would be written as it comes.
  if (t != last_) {
    out_.line("#" + std::to_string(to_ns(t)));
    last_ = t;
  }
  it->second.value = value;
  out_.line(it->second.width == 1 ? value + it->second.code : value + " " + it->second.code);
}

// Writes a stamp only if the end lies after the last one, so a second call with the same end adds
// nothing. It must run before the file is closed.
void VcdWriter::finish(sim::Time end) {
  if (end > last_) {
    out_.line("#" + std::to_string(to_ns(end)));
    last_ = end;
  }
}

// Each reset flips the signal, so both edges count: the first goes 0 to 1, the second 1 to 0.
void VcdWriter::on_reset(sim::Time t, sim::ResetCause) {
  set(t, "reset", vars_["reset"].value == "1" ? "0" : "1");
}

void VcdWriter::on_input(sim::Time t, std::string_view label, int level) {
  set(t, std::string(label), level != 0 ? "1" : "0");
}

void VcdWriter::on_pin(sim::Time t, std::string_view label, char state) {
  set(t, std::string(label), std::string(1, state));
}

void VcdWriter::on_light(sim::Time t, int gun, std::string_view colours) {
  // All three colours are set on every event, so a colour missing from the new set falls back to
  // 0.
  for (const char *c : kColours) {
    const bool on = colours.find(c) != std::string_view::npos;
    set(t, "light" + std::to_string(gun) + "_" + c, on ? "1" : "0");
  }
}

// A negative compare means the output isn't driven and is shown as high impedance, distinct from a
// compare of 0.
void VcdWriter::on_pwm(sim::Time t, int fan, int compare) {
  set(t, "fan" + std::to_string(fan) + "_compare", compare < 0 ? "bz" : bits(static_cast<uint64_t>(compare), 16));
}

void VcdWriter::on_can(sim::Time t, int bus, sim::CanDir, const sim::CanFrame &f) {
  // The identifier is set before the mark toggles, so at the edge it already belongs to this
  // frame. If the same identifier comes twice, only the toggle shows the second frame.
  const std::string b = "can" + std::to_string(bus);
  set(t, b + "_id", bits(f.id, 29));
  set(t, b + "_frame", vars_[b + "_frame"].value == "1" ? "0" : "1");
}

void VcdWriter::on_channel(sim::Time t, int timer, int channel, bool running, uint32_t compare) {
  const std::string base = "tim" + std::to_string(timer) + "_ch" + std::to_string(channel);
  set(t, base + "_running", running ? "1" : "0");
  set(t, base + "_compare", bits(compare, 32));
}

// --- SVG -------------------------------------------------------------------------

namespace {

// Rows of the drawing from top to bottom. Labels not listed here are still recorded in rows_ but
// not drawn, and render() treats the prefix USER_OUT as a contactor.
const char *const kRows[] = {"USER_OUT1", "USER_OUT7", "USER_OUT2", "USER_OUT3", "USER_OUT4", "USER_OUT5",
                             "USER_OUT6", "USER_IN3",  "USER_IN2",  "USER_IN4",  "USER_IN5",  "USER_IN6",
                             "USER_IN1",  "USER_IN8",  "USER_IN9",  "USER_IN7"};

const char *role_of(const std::string &label) {
  static const std::map<std::string, const char *> names = {
      {"USER_OUT1", "gun 1 DC main"}, {"USER_OUT7", "gun 1 DC main"}, {"USER_OUT2", "gun 2 DC main"},
      {"USER_OUT3", "gun 2 DC main"}, {"USER_OUT4", "AC mains"},      {"USER_OUT5", "load sharing"},
      {"USER_OUT6", "load sharing"},  {"USER_IN3", "emergency stop"}, {"USER_IN2", "door lock"},
      {"USER_IN4", "ground fault"},   {"USER_IN5", "AC mains in"},    {"USER_IN6", "RCD 1"},
      {"USER_IN1", "RCD 2"},          {"USER_IN8", "load share 1"},   {"USER_IN9", "load share 2"},
      {"USER_IN7", "surge protector"}};
  auto it = names.find(label);
  // An empty role makes render() leave out the second text of the row.
  return it == names.end() ? "" : it->second;
}

const char *colour_of(const std::string &c) {
  if (c == "blue") return "#2f6fdf";
  if (c == "green") return "#22a34a";
  if (c == "red") return "#d93025";
  // Any other text, the empty one included, gets dark grey, so a light row still shows a band for
  // it.
  return "#3a3a3a";
}

// Coordinates keep one decimal, a tenth of a pixel, which is finer than the half-pixel columns
// used for thinning.
std::string fmt(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Replaces character by character, so the "&" of an inserted entity isn't escaped again. Quotes
// pass unchanged, which suits element text but not attribute values.
std::string esc(const std::string &s) {
  std::string o;
  for (char c : s) {
    if (c == '<') o += "&lt;";
    else if (c == '>') o += "&gt;";
    else if (c == '&') o += "&amp;";
    else o += c;
  }
  return o;
}

// A round step of about `target` seconds for the time axis.
double nice_step(double target) {
  // The power of ten at or below target, which must be above 0 for the logarithm; render()
  // guarantees that by its minimum span. A target of 8.3 gives p = 1 and a step of 10, and 0.3
  // gives p = 0.1 and a step of 0.5.
  const double p = std::pow(10.0, std::floor(std::log10(target)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * p >= target) return m * p;
  }
  return 10.0 * p;
}

}  // namespace

SvgWriter::SvgWriter() {
  size_t n = 0;
  const sim::PinLabel *labels = sim::pin_labels(&n);
  for (size_t i = 0; i < n; ++i) {
    if (labels[i].role == sim::PinRole::FieldInput) {
      // Seeds inputs at time 0, so an input that never changes still has a line. Other rows stay
      // empty until their first event.
      rows_[labels[i].label].push_back({0, labels[i].healthy ? "1" : "0"});
    }
  }
}

void SvgWriter::set_span(sim::Time end) { span_ = end; }

// With a span set, the axis has 1100 * 2 = 2200 columns, and half the span falls in column 1100.
// The floating-point product avoids integer overflow for long runs.
int64_t SvgWriter::column(sim::Time t) const {
  if (span_ <= 0) return t;  // every instant its own
  return static_cast<int64_t>(static_cast<long double>(t) / span_ * kWidth * 2);  // half pixels
}

// Changes within one column: the first and the last are what can be seen
// (where the level went, where it stayed); those between are dropped.
void SvgWriter::add(std::vector<Change> &row, sim::Time t, std::string value) {
  const size_t n = row.size();
  // Only the last two entries are compared, which suffices because times don't decrease. With 1,
  // 0, 1 in one column, the third change replaces the second, leaving the first 1 and the last 1.
  if (span_ > 0 && n >= 2 && column(row[n - 1].t) == column(t) && column(row[n - 2].t) == column(t)) {
    row[n - 1] = {t, std::move(value)};
    return;
  }
  row.push_back({t, std::move(value)});
}

// One mark per column and direction; the first keeps its label.
void SvgWriter::add(std::vector<Mark> &marks, Mark m) {
  if (span_ > 0) {
    const int64_t col = column(m.t);
    // Frame texts are upper-case hexadecimal, so none can begin with "error" and the prefix
    // reliably tells the two kinds apart.
    const bool error = m.text.rfind("error", 0) == 0;
    // Searches back only through the current column. Once thinning is on, a column gains at most
    // one sent frame, one received frame and one error, so the search stays short.
    for (auto it = marks.rbegin(); it != marks.rend() && column(it->t) == col; ++it) {
      if (it->tx == m.tx && (it->text.rfind("error", 0) == 0) == error) return;
    }
  }
  marks.push_back(std::move(m));
}

void SvgWriter::on_reset(sim::Time t, sim::ResetCause c) {
  // Resets and error-handler calls share resets_, and the first in a column wins. A reset right
  // after an error-handler call therefore keeps the error-handler label.
  if (span_ > 0 && !resets_.empty() && column(resets_.back().first) == column(t)) return;
  resets_.emplace_back(t, sim::reset_cause_name(c));
}

void SvgWriter::on_input(sim::Time t, std::string_view label, int level) {
  // Any non-zero level is stored as "1", because render() compares it as text with the healthy
  // level.
  add(rows_[std::string(label)], t, level != 0 ? "1" : "0");
}

void SvgWriter::on_pin(sim::Time t, std::string_view label, char state) {
  add(rows_[std::string(label)], t, std::string(1, state));
}

void SvgWriter::on_light(sim::Time t, int gun, std::string_view colours) {
  // The colour set is kept as one string; render() splits it at "+".
  add(rows_["light" + std::to_string(gun)], t, std::string(colours));
}

void SvgWriter::on_pwm(sim::Time t, int fan, int compare) {
  // "off" is the only text that isn't a number, and render() tests for it before converting the
  // value.
  add(rows_["fan" + std::to_string(fan)], t, compare < 0 ? "off" : std::to_string(compare));
}

void SvgWriter::on_can(sim::Time t, int bus, sim::CanDir dir, const sim::CanFrame &f) {
  char id[16];
  // The width shows the frame format: identifier 0x12 becomes "012" as a standard frame and
  // "00000012" as an extended one.
  std::snprintf(id, sizeof id, f.ext ? "%08X" : "%03X", f.id);
  add(can_[bus], {t, id, dir == sim::CanDir::Tx});
}

void SvgWriter::on_can_error(sim::Time t, int bus, std::string_view kind) {
  // Errors are stored as sent marks, which places them in the upper half of the bus row.
  add(can_[bus], {t, "error " + std::string(kind), true});
}

void SvgWriter::on_error_handler(sim::Time t) {
  if (span_ > 0 && !resets_.empty() && column(resets_.back().first) == column(t)) return;
  resets_.emplace_back(t, "error-handler");
}

// Works down the page with y as the cursor: each block draws at y, then moves it by its own
// height. Recorded data isn't changed, so it can be drawn again with another end.
std::string SvgWriter::render(sim::Time end, const std::string &title) const {
  const double left = 210, width = kWidth, row_h = 22, top = 40;
  // The minimum keeps a run of zero length from dividing by zero.
  const double span = std::max(sim::to_seconds(end), 1e-6);
  // Times after the end are held at the right edge. Half the span lands at 210 + 550 = 760.
  auto x = [&](sim::Time t) { return left + std::min(sim::to_seconds(t), span) / span * width; };
  std::string body;
  double y = top;
  auto label = [&](const std::string &name, const std::string &role) {
    body += "<text x=\"8\" y=\"" + fmt(y + 15) + "\" class=\"l\">" + esc(name) + "</text>";
    if (!role.empty()) body += "<text x=\"100\" y=\"" + fmt(y + 15) + "\" class=\"r\">" + esc(role) + "</text>";
    body += "<line x1=\"" + fmt(left) + "\" x2=\"" + fmt(left + width) + "\" y1=\"" + fmt(y + row_h) + "\" y2=\"" +
            fmt(y + row_h) + "\" class=\"g\"/>";
  };
  auto changes = [&](const std::string &name) -> const std::vector<Change> * {
    auto it = rows_.find(name);
    return it == rows_.end() ? nullptr : &it->second;
  };
  // Digital rows: closed contactors as a filled band, other levels as a line.
  for (const char *name : kRows) {
    const std::string n = name;
    const bool contactor = n.rfind("USER_OUT", 0) == 0;
    label(n, role_of(n));
    const std::vector<Change> *ch = changes(n);
    std::string path;
    if (ch != nullptr) {
      for (size_t i = 0; i < ch->size(); ++i) {
        const sim::Time t0 = (*ch)[i].t;
        // A value holds until the next change, the last one until the end of the run.
        const sim::Time t1 = i + 1 < ch->size() ? (*ch)[i + 1].t : end;
        // Changes are in time order, so nothing after this one can be visible.
        if (t0 >= end) break;
        const std::string &v = (*ch)[i].value;
        const double x0 = x(t0), x1 = x(t1);
        const sim::PinLabel *pl = sim::find_label(n);
        if (!contactor && pl != nullptr && pl->role == sim::PinRole::FieldInput && v != (pl->healthy ? "1" : "0")) {
          // Away from its healthy level: what the board trips on.
          body += "<rect x=\"" + fmt(x0) + "\" y=\"" + fmt(y + 2) + "\" width=\"" + fmt(std::max(x1 - x0, 0.8)) +
                  "\" height=\"" + fmt(row_h - 4) + "\" class=\"act\"/>";
        }
        // Contactor outputs are active low: 0 means closed.
        if (contactor && v == "0") {
          body += "<rect x=\"" + fmt(x0) + "\" y=\"" + fmt(y + 4) + "\" width=\"" + fmt(std::max(x1 - x0, 0.8)) +
                  "\" height=\"" + fmt(row_h - 8) + "\" class=\"on\"/>";
        } else if (v == "z") {
          body += "<rect x=\"" + fmt(x0) + "\" y=\"" + fmt(y + 9) + "\" width=\"" + fmt(std::max(x1 - x0, 0.5)) +
                  "\" height=\"4\" class=\"z\"/>";
        } else if (!contactor) {
          const double yy = v == "1" ? y + 5 : y + row_h - 5;
          // "L" continues from the end of the previous level. Between neighbouring changes the old
          // x1 equals the new x0, so the join is the vertical edge.
          path += (path.empty() ? "M" : "L") + fmt(x0) + " " + fmt(yy) + "L" + fmt(x1) + " " + fmt(yy);
        } else {
          // An open contactor is a separate baseline piece, begun with "M" so that no line runs
          // through the closed bands.
          path += "M" + fmt(x0) + " " + fmt(y + row_h - 5) + "L" + fmt(x1) + " " + fmt(y + row_h - 5);
        }
      }
    }
    if (!path.empty()) body += "<path d=\"" + path + "\" class=\"w\"/>";
    y += row_h;
  }
  // Lights: a band per colour set, several colours as stripes.
  for (int gun = 1; gun <= 2; ++gun) {
    label("light gun" + std::to_string(gun), "");
    const std::vector<Change> *ch = changes("light" + std::to_string(gun));
    if (ch != nullptr) {
      for (size_t i = 0; i < ch->size(); ++i) {
        const sim::Time t0 = (*ch)[i].t;
        const sim::Time t1 = i + 1 < ch->size() ? (*ch)[i + 1].t : end;
        if (t0 >= end) break;
        std::vector<std::string> parts;
        std::string v = (*ch)[i].value;
        size_t p = 0;
        // Splits at "+" and adds at least one part even for an empty string, so the division for
        // the stripe height is never by zero. "green+red" gives two stripes of (22 - 6) / 2 = 8
        // pixels.
        while (true) {
          const size_t plus = v.find('+', p);
          parts.push_back(v.substr(p, plus == std::string::npos ? std::string::npos : plus - p));
          if (plus == std::string::npos) break;
          p = plus + 1;
        }
        const double h = (row_h - 6) / static_cast<double>(parts.size());
        for (size_t k = 0; k < parts.size(); ++k) {
          body += "<rect x=\"" + fmt(x(t0)) + "\" y=\"" + fmt(y + 3 + h * static_cast<double>(k)) + "\" width=\"" +
                  fmt(std::max(x(t1) - x(t0), 0.8)) + "\" height=\"" + fmt(h) + "\" fill=\"" + colour_of(parts[k]) +
                  "\"><title>" + esc(v) + " from " + sim::format_time(t0) + " s</title></rect>";
        }
      }
    }
    y += row_h;
  }
  // Fans: the drive as a step plot, 0 to 100 %. The channel drives the fan
  // through an inverting stage: compare 0 is full drive, 101 none.
  for (int fan = 1; fan <= 2; ++fan) {
    const double fh = row_h * 2;
    const std::vector<Change> *ch = changes("fan" + std::to_string(fan));
    body += "<text x=\"8\" y=\"" + fmt(y + 15) + "\" class=\"l\">fan" + std::to_string(fan) + "</text>";
    body += "<text x=\"100\" y=\"" + fmt(y + 15) + "\" class=\"r\">drive, 0..100 %</text>";
    body += "<line x1=\"" + fmt(left) + "\" x2=\"" + fmt(left + width) + "\" y1=\"" + fmt(y + fh) + "\" y2=\"" +
            fmt(y + fh) + "\" class=\"g\"/>";
    std::string path;
    if (ch != nullptr) {
      // End of the last step actually drawn, not of the last change. Narrow steps that are skipped
      // therefore add up until together they reach half a pixel and one is drawn.
      double last_x = -1, last_y = -1;
      for (size_t i = 0; i < ch->size(); ++i) {
        const sim::Time t0 = (*ch)[i].t;
        const sim::Time t1 = i + 1 < ch->size() ? (*ch)[i + 1].t : end;
        if (t0 >= end) break;
        // Leaves a gap in the plot; the next number starts a new piece with "M".
        if ((*ch)[i].value == "off") continue;
        // Compare 0 gives 1.0, 50 gives 51 / 101 = 0.50, and 101 or more gives 0.
        const double drive = std::clamp((101.0 - std::stod((*ch)[i].value)) / 101.0, 0.0, 1.0);
        // With a row height of 44, full drive lies at y + 5 and no drive at y + 41.
        const double yy = y + fh - 3 - drive * (fh - 8);
        const bool joined = i > 0 && (*ch)[i - 1].value != "off";
        const double x0 = x(t0), x1 = x(t1);
        // Steps narrower than a pixel add nothing a viewer can see.
        if (joined && x1 - last_x < 0.5 && std::abs(yy - last_y) < 0.5) continue;
        path += (joined ? "L" : "M") + fmt(x0) + " " + fmt(yy) + "L" + fmt(x1) + " " + fmt(yy);
        last_x = x1;
        last_y = yy;
      }
    }
    if (!path.empty()) body += "<path d=\"" + path + "\" class=\"fan\"/>";
    y += fh;
  }
  // CAN: a tick per frame, upward for the board's, downward for others';
  // identifiers where there is room for them.
  for (int bus = 1; bus <= 2; ++bus) {
    const double ch = row_h * 2;
    body += "<text x=\"8\" y=\"" + fmt(y + 15) + "\" class=\"l\">can" + std::to_string(bus) + "</text>";
    body += "<text x=\"100\" y=\"" + fmt(y + 15) + "\" class=\"r\">tx above, rx below</text>";
    body += "<line x1=\"" + fmt(left) + "\" x2=\"" + fmt(left + width) + "\" y1=\"" + fmt(y + ch / 2) + "\" y2=\"" +
            fmt(y + ch / 2) + "\" class=\"g\"/>";
    auto it = can_.find(bus);
    if (it != can_.end()) {
      // Far to the left of the picture, so the first label and the first tick pass the distance
      // tests.
      double last_label[2] = {-1e9, -1e9};
      double last_tick[3] = {-1e9, -1e9, -1e9};
      std::string tx_path, rx_path, err_path;
      for (const Mark &m : it->second) {
        if (m.t > end) break;
        const double xx = x(m.t);
        const bool error = m.text.rfind("error", 0) == 0;
        const int kind = error ? 2 : (m.tx ? 0 : 1);
        std::string &p = error ? err_path : (m.tx ? tx_path : rx_path);
        // One tick per half pixel: more would draw the same line again.
        if (xx - last_tick[kind] >= 0.5) {
          // Ticks start at the middle line, y + 22, and run up to y + 12 or down to y + 32.
          p += "M" + fmt(xx) + " " + fmt(y + ch / 2) + "V" + fmt(m.tx ? y + 12 : y + ch - 12);
          last_tick[kind] = xx;
        }
        // Errors share the upper side's label space with sent frames, so an error's text can be
        // left out while its tick is still drawn.
        const int side = m.tx ? 0 : 1;
        if (xx - last_label[side] > 70) {
          body += "<text x=\"" + fmt(xx + 1) + "\" y=\"" + fmt(m.tx ? y + 10 : y + ch - 2) + "\" class=\"id\">" +
                  esc(m.text) + "</text>";
          last_label[side] = xx;
        }
      }
      if (!tx_path.empty()) body += "<path d=\"" + tx_path + "\" class=\"tx\"/>";
      if (!rx_path.empty()) body += "<path d=\"" + rx_path + "\" class=\"rx\"/>";
      if (!err_path.empty()) body += "<path d=\"" + err_path + "\" class=\"err\"/>";
    }
    y += ch;
  }
  // Time axis, and the resets across every row.
  const double step = nice_step(span / 12);
  std::string axis;
  // The small margin keeps the last tick when repeated addition ends slightly above the span.
  for (double s = 0; s <= span + 1e-9; s += step) {
    const double xx = left + s / span * width;
    axis += "<line x1=\"" + fmt(xx) + "\" x2=\"" + fmt(xx) + "\" y1=\"" + fmt(top) + "\" y2=\"" + fmt(y + 4) +
            "\" class=\"t\"/>";
    char lab[32];
    std::snprintf(lab, sizeof lab, step < 1 ? "%.2f s" : "%.0f s", s);
    axis += "<text x=\"" + fmt(xx) + "\" y=\"" + fmt(y + 18) + "\" class=\"ax\">" + lab + "</text>";
  }
  for (const auto &r : resets_) {
    if (r.first > end) continue;
    const double xx = x(r.first);
    axis += "<line x1=\"" + fmt(xx) + "\" x2=\"" + fmt(xx) + "\" y1=\"" + fmt(top - 6) + "\" y2=\"" + fmt(y) +
            "\" class=\"rs\"/><text x=\"" + fmt(xx + 2) + "\" y=\"" + fmt(top - 8) + "\" class=\"id\">" +
            esc(r.second) + "</text>";
  }
  // The rows take 16 * 22 + 2 * 22 + 2 * 44 + 2 * 44 = 572 pixels, so y ends at 612; the 30 below
  // it hold the axis labels.
  const double height = y + 30;
  std::string svg;
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + fmt(left + width + 20) + "\" height=\"" +
         fmt(height) + "\" viewBox=\"0 0 " + fmt(left + width + 20) + " " + fmt(height) + "\">\n";
  // The class names must match those used in the elements above, since most colours and line
  // styles are set only here.
  svg +=
      "<style>text{font-family:sans-serif}.l{font-size:12px;font-weight:bold}.r{font-size:10px;fill:#666}"
      ".g{stroke:#ddd;stroke-width:1}.t{stroke:#eee;stroke-width:1}.ax{font-size:10px;text-anchor:middle}"
      ".on{fill:#e8a33d}.act{fill:#f6c7c3}.z{fill:#bbb}.w{stroke:#333;fill:none;stroke-width:1.2}"
      ".fan{stroke:#7b3fbf;fill:none;stroke-width:1.5}.tx{stroke:#1a73e8;stroke-width:1}"
      ".rx{stroke:#0b8043;stroke-width:1}.err{stroke:#d93025;stroke-width:2}"
      ".id{font-size:8px;fill:#444}.rs{stroke:#d93025;stroke-dasharray:4 3}</style>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += "<text x=\"8\" y=\"18\" font-size=\"14\">" + esc(title) +
         " (orange: contactor closed; pink: input away from its healthy level)</text>\n";
  // Later elements cover earlier ones, so grid and reset lines go first and the rows on top. The
  // axis is built last only because its lines need the final y.
  svg += axis + "\n" + body + "\n</svg>\n";
  return svg;
}

// Stops at the first path that fails, with the reason in err; files opened before it stay open
// until close() or destruction.
bool Outputs::open(const OutputPaths &paths, std::string &err) {
  if (!paths.candump.empty()) {
    if (!candump_file.open(paths.candump, err)) return false;
    candump = std::make_unique<CandumpWriter>(candump_file);
  }
  if (!paths.vcd.empty()) {
    if (!vcd_file.open(paths.vcd, err)) return false;
    // The constructor writes the header immediately, so the file has to be open by now.
    vcd = std::make_unique<VcdWriter>(vcd_file);
  }
  if (!paths.svg.empty()) {
    // Opening for writing empties an existing file, so an old picture is gone from here on.
    // finish() opens the path again to write the new one.
    OutFile probe;
    if (!probe.open(paths.svg, err)) return false;
    probe.close();
    svg = std::make_unique<SvgWriter>();
    svg_path = paths.svg;
  }
  if (!paths.trace.empty()) {
    if (!trace_file.open(paths.trace, err)) return false;
    // The callback keeps a pointer to this object, so it must stay at the same address while the
    // trace writer is in use.
    trace = std::make_unique<sim::TraceWriter>([this](const std::string &l) { trace_file.line(l); });
  }
  return true;
}

void Outputs::attach() {
  sim::Kernel &k = sim::kernel();
  // The kernel gets plain pointers while this object keeps ownership, so detach() has to run
  // before the object is destroyed.
  if (trace) k.add_observer(trace.get());
  if (candump) k.add_observer(candump.get());
  if (vcd) k.add_observer(vcd.get());
  if (svg) k.add_observer(svg.get());
}

void Outputs::detach() {
  sim::Kernel &k = sim::kernel();
  if (trace) k.remove_observer(trace.get());
  if (candump) k.remove_observer(candump.get());
  if (vcd) k.remove_observer(vcd.get());
  if (svg) k.remove_observer(svg.get());
}

bool Outputs::finish(sim::Time end, const std::string &title, std::string &err) {
  // The dump ends at the run's last instant, so a viewer shows it whole.
  if (vcd) vcd->finish(end);
  // Text that arrives after the files are closed is dropped without an error, so the last stamp
  // had to be written first.
  bool ok = trace_file.close();
  // close() stands before "&& ok" so that it still runs when an earlier file has failed.
  ok = candump_file.close() && ok;
  ok = vcd_file.close() && ok;
  if (svg) {
    OutFile f;
    // An open failure keeps its own message with the path; write failures get the general one
    // below.
    if (!f.open(svg_path, err)) return false;
    f.write(svg->render(end, title));
    ok = f.close() && ok;
  }
  if (!ok) err = "could not write all output";
  return ok;
}

}  // namespace brenlo_tool
