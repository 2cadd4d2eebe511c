/*
 * Turns the run's events into the latest known state of the board and writes that state as JSON.
 * The event handlers only overwrite or count fields; snapshot() reads them, adds the firmware
 * variables resolved once at construction, and empties the queue of CAN frames, so each queued
 * frame is sent once while the other values persist. The page's statements are kept separately and
 * come out as scenario text. Nothing here locks, so handlers, snapshots and recording must all run
 * on one thread.
 */
#include "panel_board.h"

#include <cstdio>

#include "core/kernel.h"

#include "json.h"
#include "panel.h"

namespace brenlo_tool {

namespace {

// At 25 snapshots a second this is 40,000,000 ns, or 40 ms.
constexpr int64_t kSnapshotNs = 1'000'000'000 / Panel::kSnapshotsPerSecond;
// Bytes of the monitor's line further apart than this start a new block: a
// character at 9600 baud takes 1.04 ms.
constexpr sim::Time kBlockGap = sim::ms(3);

// Firmware variables the page shows beside what the pins tell.
const char *const kVars[] = {"SWstatus", "SWstatus_2", "tempsen", "chrgsts", "Emergency_stop",
                             "imd1_timeouttick", "can2TX_msg", "Dutycycle"};

std::string hex(const uint8_t *b, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// Maps a one-based, single-digit label to an array index, or -1 for no match. With prefix USER_OUT
// and count 7, USER_OUT3 gives 2, while USER_OUT8 and USER_OUT10 give -1. A count above 9 could
// not be reached.
int label_index(std::string_view label, std::string_view prefix, int count) {
  if (label.size() != prefix.size() + 1 || label.substr(0, prefix.size()) != prefix) return -1;
  const int n = label.back() - '1';
  return n >= 0 && n < count ? n : -1;
}

}  // namespace

PanelBoard::PanelBoard() {
  for (const char *name : kVars) {
    Var v;
    v.name = name;
    std::string err;
    // A name that does not resolve stays in the list with ok false; snapshot() leaves it out and
    // the error text is dropped.
    v.ok = resolve_var(name, v.ref, err);
    vars_.push_back(std::move(v));
  }
}

bool PanelBoard::due(int64_t wall) { return wall >= next_due_; }

std::string PanelBoard::snapshot(int64_t wall, double speed, bool paused) {
  // Counted from this snapshot rather than from the missed deadline, so a late call does not cause
  // a burst of catching up.
  next_due_ = wall + kSnapshotNs;
  const sim::Time now = sim::kernel().now();
  // Zero marks that there is no earlier snapshot; the second test keeps the divisor below above
  // zero.
  if (last_wall_ != 0 && wall > last_wall_) {
    // Virtual seconds per wall second: 80 ms of board time in 40 ms of wall time is 2. The first
    // reading is taken whole; later ones move the figure a fifth of the way, so 1 becomes 1.2.
    const double got = sim::to_seconds(now - last_virtual_) / (static_cast<double>(wall - last_wall_) / 1e9);
    // Smoothed over about half a second of snapshots.
    measured_ = measured_ == 0 ? got : measured_ + (got - measured_) * 0.2;
  }
  last_wall_ = wall;
  last_virtual_ = now;

  namespace js = panel_json;
  std::string o;
  o.reserve(2048 + frames_.size() * 64);
  char buf[160];
  o += "{\"type\":\"snapshot\",\"t\":" + js::quoted(sim::format_time(now));
  std::snprintf(buf, sizeof buf, ",\"speed\":%g,\"measured\":%.3f,\"paused\":%s", speed, paused ? 0.0 : measured_,
                paused ? "true" : "false");
  o += buf;
  o += ",\"reset\":" + js::quoted(reset_) + ",\"resets\":" + std::to_string(resets_);
  // The array has no terminator, hence the explicit length. Pin levels go in unescaped, so they
  // must be characters that JSON allows as they are.
  o += ",\"outs\":\"" + std::string(outs_, 7) + "\",\"heartbeat\":\"" + heartbeat_ + "\"";
  o += ",\"inputs\":[";
  for (int i = 0; i < 9; ++i) o += (i ? "," : "") + std::to_string(inputs_[i]);
  o += "],\"analog\":[";
  for (int i = 0; i < 5; ++i) o += (i ? "," : "") + std::to_string(analog_[i]);
  o += "],\"lights\":[";
  for (int g = 0; g < 2; ++g) {
    o += (g ? "," : "") + std::string("{\"colours\":") + js::quoted(lights_[g]) +
         ",\"level\":" + std::to_string(breath_[g]) + "}";
  }
  o += "],\"fans\":[" + std::to_string(fans_[0]) + "," + std::to_string(fans_[1]) + "]";
  o += ",\"can\":[";
  for (int b = 0; b < 2; ++b) {
    o += (b ? "," : "") + std::string("{\"state\":") + js::quoted(can_state_[b]) +
         ",\"error\":" + js::quoted(can_line_error_[b]) + "}";
  }
  o += "],\"monitor\":{\"block\":" + js::quoted(serial_last_) + ",\"at\":" +
       js::quoted(serial_last_at_ < 0 ? "" : sim::format_time(serial_last_at_)) +
       ",\"faults\":" + std::to_string(serial_faults_) + "}";
  o += ",\"error_handlers\":" + std::to_string(error_handlers_) + ",\"fault\":" + js::quoted(fault_);
  o += ",\"vars\":{";
  bool first = true;
  for (const Var &v : vars_) {
    if (!v.ok) continue;
    // The text from read_var lands between the brackets unescaped, so it must be valid JSON array
    // content.
    o += (first ? "\"" : ",\"") + std::string(v.name) + "\":[" + read_var(v.ref) + "]";
    first = false;
  }
  // The dropped count runs on over the whole session, unlike the frame list, which starts afresh
  // after each snapshot.
  o += "},\"frames_dropped\":" + std::to_string(frames_dropped_) + ",\"frames\":[";
  for (size_t i = 0; i < frames_.size(); ++i) {
    const Frame &f = frames_[i];
    o += (i ? ",[" : "[") + js::quoted(sim::format_time(f.t)) + "," + std::to_string(f.bus) + ",\"" + f.dir +
         "\"," + js::quoted(sim::format_frame(f.f)) + "]";
  }
  o += "]}";
  frames_.clear();
  return o;
}

bool PanelBoard::record(const Statement &st, sim::Time t) {
  // When full, the newest statement is refused and the earlier ones stay, so the saved scenario
  // remains an unbroken beginning of the session.
  if (recorded_.size() >= kMaxRecorded) return false;
  // Whole microseconds: the run applied it at one.
  recorded_.push_back("at " + std::to_string(t / sim::us(1)) + "us " + st.text);
  return true;
}

std::string PanelBoard::scenario_text() const {
  std::string s = "# Driven by hand on brenlo-sim's panel.\n";
  for (const std::string &l : recorded_) s += l + "\n";
  // Rounded up, so a board at 12.3 us ends at 13us and the scenario never stops short of the
  // present moment.
  const sim::Time end = next_whole_us(sim::kernel().now());
  s += "end " + std::to_string(end / sim::us(1)) + "us\n";
  return s;
}

void PanelBoard::on_reset(sim::Time, sim::ResetCause cause) {
  reset_ = sim::reset_cause_name(cause);
  ++resets_;
  // The controllers start over error-active, unannounced.
  can_state_[0] = can_state_[1] = "error-active";
}

void PanelBoard::on_input(sim::Time, std::string_view label, int level) {
  const int i = label_index(label, "USER_IN", 9);
  if (i >= 0) inputs_[i] = level;
}

void PanelBoard::on_pin(sim::Time, std::string_view label, char level) {
  const int i = label_index(label, "USER_OUT", 7);
  if (i >= 0) outs_[i] = level;
  else if (label == "heartbeat") heartbeat_ = level;
}

void PanelBoard::on_light(sim::Time, int gun, std::string_view colours) {
  if (gun == 1 || gun == 2) lights_[gun - 1] = std::string(colours);
}

void PanelBoard::on_pwm(sim::Time, int fan, int compare) {
  if (fan == 1 || fan == 2) fans_[fan - 1] = compare;
}

void PanelBoard::on_channel(sim::Time, int timer, int, bool, uint32_t compare) {
  // Gun 1's colours are TIM3's channels, gun 2's TIM4's; all carry one value.
  if (timer == 3 || timer == 4) breath_[timer - 3] = compare;
}

void PanelBoard::frame(const Frame &f) {
  // The oldest frame makes way, so a busy interval keeps its latest 256.
  if (frames_.size() >= kMaxFrames) {
    frames_.pop_front();
    ++frames_dropped_;
  }
  frames_.push_back(f);
}

void PanelBoard::on_can(sim::Time t, int bus, sim::CanDir dir, const sim::CanFrame &f) {
  if (bus != 1 && bus != 2) return;
  frame({t, bus, dir == sim::CanDir::Tx ? 't' : 'r', f});
  // A frame on the bus clears the line error shown for it.
  can_line_error_[bus - 1].clear();
}

void PanelBoard::on_can_error(sim::Time, int bus, std::string_view kind) {
  if (bus != 1 && bus != 2) return;
  // These two kinds leave the stored line error as it was.
  if (kind != "error-passive" && kind != "bus-off") can_line_error_[bus - 1] = std::string(kind);
}

void PanelBoard::on_can_state(sim::Time, int bus, std::string_view state) {
  if (bus == 1 || bus == 2) can_state_[bus - 1] = std::string(state);
}

void PanelBoard::on_serial(sim::Time t, uint8_t byte, std::string_view fault) {
  // A faulty byte is only counted; the block and its timing stay untouched, so the next gap is
  // measured from the last good byte.
  if (!fault.empty()) {
    ++serial_faults_;
    return;
  }
  // A block ends after a gap of more than 3 ms or at 12 bytes. Bytes at 0, 1.04 and 2.08 ms stay
  // together; one at 5.2 ms, 3.12 ms later, starts anew. The length test also keeps the write
  // below in bounds.
  if (serial_at_ < 0 || t - serial_at_ > kBlockGap || serial_len_ >= sizeof serial_) {
    serial_len_ = 0;
    serial_last_at_ = t;
  }
  serial_at_ = t;
  serial_[serial_len_++] = byte;
  // Rebuilt on each byte, so a snapshot taken in mid-block shows the part received so far.
  serial_last_ = hex(serial_, serial_len_);
}

void PanelBoard::on_analog(sim::Time, std::string_view label, uint16_t code) {
  const int i = label_index(label, "temp", 5);
  if (i >= 0) analog_[i] = code;
}

}  // namespace brenlo_tool
