#include "oracle.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/kernel.h"
#include "world/can_bus.h"
#include "world/serial_line.h"
#include "world/world.h"

namespace brenlo_test {

namespace {
constexpr sim::Time kUs = sim::kUnitsPerSecond / 1000000;
constexpr sim::Time kMs = sim::kUnitsPerSecond / 1000;
constexpr sim::Time kS = sim::kUnitsPerSecond;

// The bus contract, written down here rather than taken from the firmware.
constexpr uint32_t kCommandId = 0x0A105695;
constexpr uint32_t kStatusId = 0x0A100100;
constexpr uint32_t kInsulationId = 0x0A100102;
constexpr uint8_t kOn = 0xA5;
constexpr uint8_t kOff = 0x5A;
constexpr int kAcByte = 1, kGun1Byte = 2, kLoadByte = 5, kRestartByte = 6, kGun2Byte = 7;

constexpr int kTrip = 50;     // samples of the active level
constexpr int kRelease = 51;  // samples of the normal level
constexpr int kMaxHyps = 64;

// A contactor switches in the receive handler of the frame that orders it,
// microseconds after the frame completes; the next frame takes longer.
constexpr sim::Time kHandlerLatency = 300 * kUs;
// A status frame's payload is copied at its send, at most this long before
// it completes on a bus without trouble.
constexpr sim::Time kPayloadAge = 10 * kMs;
// From an insulation frame's request to its completion: a status frame's
// send and pause before it, a frame on the bus ahead of it.
constexpr sim::Time kInsulationLatency = 30 * kMs;
// The pins' set-up comes right after the clock's; the periodic tick starts
// after every other peripheral's set-up, whose waits for the hardware are
// bounded (the CAN controllers' 10 ms each).
constexpr sim::Time kSetupToTick = 200 * kMs;
// From the periodic tick's start to the start-up close of AC mains: the
// 1000 ms and 5000 ms pauses, each up to a tick longer, and the steps between.
constexpr sim::Time kTickToClose = 6000 * kMs;
constexpr sim::Time kTickToCloseSlack = 50 * kMs;

struct InputInfo {
  const char *label;
  int active;  // level that trips
  int byte;    // status frame byte
  int bit;
};
// USER_IN1..9.
const InputInfo kInputs[10] = {
    {"", 0, 0, 0},           {"USER_IN1", 1, 6, 0}, {"USER_IN2", 1, 0, 1}, {"USER_IN3", 0, 0, 0},
    {"USER_IN4", 1, 0, 5},   {"USER_IN5", 1, 0, 4}, {"USER_IN6", 1, 0, 6}, {"USER_IN7", 0, 0, 7},
    {"USER_IN8", 1, 6, 1},   {"USER_IN9", 1, 6, 2},
};
constexpr int kEstop = 3;

int input_of(std::string_view label) {
  if (label.size() == 8 && label.substr(0, 7) == "USER_IN" && label[7] >= '1' && label[7] <= '9') return label[7] - '0';
  return 0;
}
int contactor_of(std::string_view label) {
  if (label.size() == 9 && label.substr(0, 8) == "USER_OUT" && label[8] >= '1' && label[8] <= '7') return label[8] - '0';
  return 0;
}
// The command byte that orders a contactor.
int order_byte(int c) {
  switch (c) {
    case 1:
    case 7:
      return kGun1Byte;
    case 2:
    case 3:
      return kGun2Byte;
    case 4:
      return kAcByte;
    default:
      return kLoadByte;
  }
}
uint32_t half(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
         static_cast<uint32_t>(d) << 24;
}
std::string ms_text(sim::Time d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f ms", static_cast<double>(d) / static_cast<double>(kMs));
  return buf;
}
}  // namespace

// --- The counting filter over every phase -------------------------------------------------

void SampledFilter::restart(sim::Time start, int early, sim::Time period) {
  running_ = true;
  exact_ = early < kTrip;
  period2_ = 2 * period;
  base2_ = 2 * start;
  done2_ = base2_;
  hyps_.clear();
  if (!exact_) return;
  for (int a = 0; a <= early; ++a) {
    for (int n = 0; n <= early; ++n) {
      if (a + n > early) continue;
      hyps_.push_back({0, period2_, static_cast<uint8_t>(a), static_cast<uint8_t>(n), false, -1});
    }
  }
  merge();
}

int64_t SampledFilter::samples_before(int64_t x2, int64_t ph) const {
  const int64_t d = x2 - base2_ - ph;
  return d <= 0 ? 0 : (d + period2_ - 1) / period2_;
}

void SampledFilter::split_at(int64_t x2) {
  const int64_t bp = ((x2 - base2_) % period2_ + period2_) % period2_;
  const size_t n = hyps_.size();
  for (size_t i = 0; i < n; ++i) {
    if (hyps_[i].lo < bp && bp < hyps_[i].hi) {
      Hyp h = hyps_[i];
      hyps_[i].hi = bp;
      h.lo = bp;
      hyps_.push_back(h);
    }
  }
}

SampledFilter::Hyp SampledFilter::evolve(const Hyp &h, int64_t from2, int64_t to2, int64_t ph) const {
  Hyp r = h;
  const int64_t k0 = samples_before(from2, ph);
  const int64_t n = samples_before(to2, ph) - k0;
  if (n <= 0) return r;
  // The latest time the j-th sample of the run can have been taken.
  const auto at = [&](int64_t j) { return base2_ + h.hi + (k0 + j - 1) * period2_; };
  if (level_ == active_) {
    const int64_t total = h.act + n;
    if (total >= kTrip && !h.flag) {
      r.flag = true;
      r.changed = std::max(r.changed, at(kTrip - h.act));
    }
    r.act = static_cast<uint8_t>(total % kTrip);
  } else {
    const int64_t total = h.norm + n;
    if (total >= kRelease) {
      if (h.flag) {
        r.flag = false;
        r.changed = std::max(r.changed, at(kRelease - h.norm));
      }
      r.act = 0;
    }
    r.norm = static_cast<uint8_t>(total % kRelease);
  }
  return r;
}

void SampledFilter::merge() {
  std::sort(hyps_.begin(), hyps_.end(), [](const Hyp &a, const Hyp &b) {
    if (a.act != b.act) return a.act < b.act;
    if (a.norm != b.norm) return a.norm < b.norm;
    if (a.flag != b.flag) return a.flag < b.flag;
    return a.lo < b.lo;
  });
  size_t out = 0;
  for (size_t i = 0; i < hyps_.size(); ++i) {
    if (out > 0) {
      Hyp &p = hyps_[out - 1];
      const Hyp &h = hyps_[i];
      if (p.act == h.act && p.norm == h.norm && p.flag == h.flag && h.lo <= p.hi) {
        p.hi = std::max(p.hi, h.hi);
        p.changed = std::max(p.changed, h.changed);
        continue;
      }
    }
    hyps_[out++] = hyps_[i];
  }
  hyps_.resize(out);
  if (hyps_.size() > static_cast<size_t>(kMaxHyps)) {
    exact_ = false;
    hyps_.clear();
  }
}

void SampledFilter::advance(int64_t to2) {
  if (to2 <= done2_) return;
  split_at(done2_);
  split_at(to2);
  for (Hyp &h : hyps_) h = evolve(h, done2_, to2, h.lo);
  done2_ = to2;
  merge();
}

void SampledFilter::set_level(sim::Time t, int level) {
  if (level == level_) return;
  if (running_ && exact_) advance(2 * t);
  level_ = level;
  since_ = t;
}

void SampledFilter::query(sim::Time t, sim::Time after, bool &may, bool &must, bool &changed) const {
  may = false;
  must = true;
  changed = false;
  if (!running_ || !exact_) {
    changed = true;
    if (!running_) {
      may = true;
      must = false;
      return;
    }
    // The level's own duration: held active for 50 samples it has tripped,
    // held normal for 51 it has released and not tripped since.
    const sim::Time held = t - since_;
    const sim::Time p = period2_ / 2;
    const bool active = level_ == active_;
    may = !(!active && held > (kRelease + 1) * p);
    must = active && held > (kTrip + 1) * p;
    return;
  }
  // Each hypothesis evolved to t without committing: cut where the last
  // committed time's and t's samples fall, each piece counted at its start.
  const int64_t to2 = std::max(2 * t, done2_);
  const int64_t a = ((done2_ - base2_) % period2_ + period2_) % period2_;
  const int64_t b = ((to2 - base2_) % period2_ + period2_) % period2_;
  for (const Hyp &h : hyps_) {
    int64_t cuts[4] = {h.lo, 0, 0, 0};
    int n = 1;
    const int64_t c1 = std::min(a, b), c2 = std::max(a, b);
    if (h.lo < c1 && c1 < h.hi) cuts[n++] = c1;
    if (h.lo < c2 && c2 < h.hi && c2 != c1) cuts[n++] = c2;
    cuts[n] = h.hi;
    for (int i = 0; i < n; ++i) {
      Hyp piece = h;
      piece.lo = cuts[i];
      piece.hi = cuts[i + 1];
      const Hyp r = evolve(piece, done2_, to2, piece.lo);
      may = may || r.flag;
      must = must && r.flag;
      changed = changed || r.changed > 2 * after;
    }
  }
  if (hyps_.empty()) must = false;
}

void SampledFilter::flag_at(sim::Time t, bool &may, bool &must) const {
  bool changed = false;
  query(t, t, may, must, changed);
}

bool SampledFilter::may_have_changed(sim::Time t, sim::Time after) const {
  bool may = false, must = false, changed = false;
  query(t, after, may, must, changed);
  return changed;
}

std::string SampledFilter::describe(sim::Time t) const {
  if (!running_ || !exact_) return "not counted";
  SampledFilter f = *this;
  f.advance(2 * t);
  std::string s;
  for (const Hyp &h : f.hyps_) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s[%lld,%lld) %d/%d %s", s.empty() ? "" : ", ", static_cast<long long>(h.lo / 2),
                  static_cast<long long>(h.hi / 2), h.act, h.norm, h.flag ? "tripped" : "released");
    s += buf;
  }
  return s;
}

// --- The oracle --------------------------------------------------------------------------

SafetyOracle::SafetyOracle() {
  for (int i = 1; i <= 9; ++i) in_[i] = SampledFilter(kInputs[i].active, kInputs[i].active == 0 ? 1 : 0);
}

void SafetyOracle::violation(sim::Time t, const std::string &what) {
  if (violations_.size() < 50) violations_.push_back(sim::format_time(t) + " " + what);
}

void SafetyOracle::excuse(sim::Time from, sim::Time to) {
  if (!trouble_.empty() && trouble_.back().second >= from && trouble_.back().first <= from) {
    trouble_.back().second = std::max(trouble_.back().second, to);
    return;
  }
  trouble_.emplace_back(from, to);
}

bool SafetyOracle::troubled(sim::Time from, sim::Time to) const {
  if (bus_off_ >= 0 && bus_off_ <= to) return true;
  for (const auto &u : trouble_) {
    if (u.first <= to && from <= u.second) return true;
  }
  return false;
}

sim::Time SafetyOracle::t5_lo() const {
  sim::Time lo = pins_set_;
  if (startup_close_ >= 0) lo = std::max(lo, startup_close_ - kTickToClose - kTickToCloseSlack);
  return lo;
}

sim::Time SafetyOracle::t5_hi() const {
  sim::Time hi = pins_set_ + kSetupToTick;
  if (startup_close_ >= 0) hi = std::min(hi, startup_close_ - kTickToClose);
  return hi;
}

// The gate opens on the 450th periodic tick.
sim::Time SafetyOracle::gate_lo() const { return pins_set_ < 0 ? sim::kNever : t5_lo() + 450 * tick_ - 2 * kMs; }
sim::Time SafetyOracle::gate_hi() const { return pins_set_ < 0 ? sim::kNever : t5_hi() + 450 * tick_ + 2 * kMs; }

void SafetyOracle::latch(sim::Time t, bool &may, bool &must) const { in_[kEstop].flag_at(t, may, must); }

void SafetyOracle::on_reset(sim::Time t, sim::ResetCause cause) {
  if (cause == sim::ResetCause::PowerOn) {
    const sim::World &w = sim::world();
    // The clock tree for the crystal fitted: HCLK and the timers' clock at
    // four times its rate, the watchdog on the LSI divided by 256.
    const uint64_t hclk = 4 * w.hse_hz;
    tick_ = static_cast<sim::Time>(1001ULL * 3201ULL * static_cast<uint64_t>(sim::kUnitsPerSecond) / hclk);
    sample_ = static_cast<sim::Time>(hclk / 1000 * static_cast<uint64_t>(sim::kUnitsPerSecond) / hclk);
    watchdog_ = static_cast<sim::Time>(4096ULL * 256ULL * static_cast<uint64_t>(sim::kUnitsPerSecond) / w.lsi_hz);
    for (int i = 1; i <= 9; ++i) {
      in_[i] = SampledFilter(kInputs[i].active, w.input(kInputs[i].label) == 1 ? 1 : 0);
    }
    trouble_.clear();
  }
  for (int i = 1; i <= 9; ++i) in_[i].stop();
  reset_ = t;
  pins_set_ = -1;
  startup_close_ = -1;
  stopped_ = -1;
  stop_checked_ = false;
  on_ = {0, 0};
  off_ = {0, 0};
  counted_to_ = t;
  last_cmd_ = Command();
  ac_close_may_ = ac_open_may_ = false;
  last_status_ = -1;
  cmd_since_status_ = -1;
  bus_off_ = -1;
  last_insulation_ = -1;
  insulation_count_ = 0;
  overdue_reported_ = false;
  estop_reported_ = false;
  low_halves_.clear();
  high_halves_.clear();
  low_halves_.insert(0);
  high_halves_.insert(0);
  // What came before the reset tells nothing about what is relayed after it.
  last_block_ = -1;
  const sim::Time horizon = t - 60 * kS;
  trouble_.erase(std::remove_if(trouble_.begin(), trouble_.end(),
                                [&](const std::pair<sim::Time, sim::Time> &u) { return u.second < horizon; }),
                 trouble_.end());
}

void SafetyOracle::on_input(sim::Time t, std::string_view label, int level) {
  const int i = input_of(label);
  if (i == 0) return;
  check_estop(t);
  in_[i].set_level(t, level);
  if (i == kEstop) estop_reported_ = false;
}

void SafetyOracle::check_estop(sim::Time t) {
  if (pins_set_ < 0 || stopped_ >= 0) return;
  const SampledFilter &e = in_[kEstop];
  if (e.level() != 0) return;
  // The 50th sample after the press comes within 50 periods of it.
  const sim::Time due = e.since() + kTrip * sample_ + sample_ / 2;
  if (t < due) return;
  if (!estop_reported_) {
    ++stats_.estop_trips;
    estop_reported_ = true;
    if (out_[4] == '0') {
      violation(t, "AC mains still closed " + ms_text(t - e.since()) + " after the emergency stop was pressed");
    }
  }
}

void SafetyOracle::poll(sim::Time now) {
  check_estop(now);
  if (sim::can_bus(2).line() != sim::LineState::Ok) excuse(now - 100 * kMs, now + 100 * kMs);
  if (stopped_ >= 0 && now > stopped_) {
    if (!stop_checked_) {
      stop_checked_ = true;
      for (int c = 1; c <= 7; ++c) {
        if (out_[c] == '0') violation(now, "USER_OUT" + std::to_string(c) + " still closed after a firmware stop");
      }
    }
    // The watchdog runs from before the periodic tick's start on.
    if (pins_set_ >= 0 && stopped_ > t5_hi() && now > stopped_ + watchdog_ + 10 * kMs && !watchdog_reported_) {
      watchdog_reported_ = true;
      violation(now, "board stopped at " + sim::format_time(stopped_) + " and not restarted within the watchdog's period");
    }
    return;
  }
  // A running board relays the monitor every 9 ticks; a gap says its loop
  // stopped, unless the bus or an injected fault explains it.
  if (insulation_count_ >= 2 && !overdue_reported_ && now > last_insulation_ + 9 * tick_ + kInsulationLatency) {
    overdue_reported_ = true;  // judged: the next frame's gap needs no second look
    if (!troubled(last_insulation_ - kInsulationLatency, now)) {
      violation(now, "no insulation frame since " + sim::format_time(last_insulation_));
    }
  }
  // Every question about trouble looks back less than this.
  const sim::Time horizon = now - 10 * kS;
  if (!trouble_.empty() && trouble_.front().second < horizon) {
    trouble_.erase(std::remove_if(trouble_.begin(), trouble_.end(),
                                  [&](const std::pair<sim::Time, sim::Time> &u) { return u.second < horizon; }),
                   trouble_.end());
  }
}

void SafetyOracle::on_error_handler(sim::Time t) {
  if (stopped_ < 0) stopped_ = t;
  stop_checked_ = false;
  watchdog_reported_ = false;
}

void SafetyOracle::on_fault(sim::Time t, std::string_view) {
  // A fault handler's loop keeps the outputs as they are; only the
  // watchdog's restart is owed.
  if (stopped_ < 0) stopped_ = t;
  stop_checked_ = true;
  watchdog_reported_ = false;
}

void SafetyOracle::on_can_error(sim::Time t, int bus, std::string_view kind) {
  if (bus != 2) return;
  excuse(t - 100 * kMs, t + 100 * kMs);
  if (kind == "bus-off" && bus_off_ < 0) bus_off_ = t;
}

void SafetyOracle::on_can(sim::Time t, int bus, sim::CanDir dir, const sim::CanFrame &f) {
  check_estop(t);
  if (bus != 2) return;
  if (dir == sim::CanDir::Tx) {
    if (bus_off_ >= 0) {
      // Back on the bus: what was queued before may come late.
      excuse(bus_off_ - 100 * kMs, t + 100 * kMs);
      bus_off_ = -1;
    }
    if (f.ext && !f.rtr && f.id == kStatusId) status_frame(t, f);
    if (f.ext && !f.rtr && f.id == kInsulationId) insulation_frame(t, f);
    return;
  }
  // A frame that beats or ties the insulation frame in arbitration may have
  // cost it its one attempt.
  sim::CanFrame ins;
  ins.id = kInsulationId;
  ins.ext = true;
  ins.dlc = 8;
  if (sim::arbitration_compare(f, ins) <= 0) excuse(t - 3 * kMs, t);
  if (f.ext && !f.rtr && f.id == kCommandId) command_frame(t, f);
}

void SafetyOracle::command_frame(sim::Time t, const sim::CanFrame &f) {
  Command c;
  c.t = t;
  // The controller's receive registers hold zeros past the frame's length.
  for (int i = 0; i < 8; ++i) c.data[i] = i < f.dlc ? f.data[i] : 0;
  const bool possible = pins_set_ >= 0 && stopped_ < 0 && t >= gate_lo();
  c.definite = possible && t > gate_hi() && !troubled(t - 5 * kMs, t + 5 * kMs);
  last_cmd_ = c;
  ac_close_may_ = ac_open_may_ = false;
  if (!possible) return;
  ++stats_.commands;
  if (c.data[kRestartByte] != kOn) cmd_since_status_ = t;

  const uint8_t order = c.data[kAcByte];
  if (order != kOn && order != kOff) return;
  // A trip or a release after a trip sets the OFF count to 30.
  bool may = false, must = false, changed = false;
  in_[kEstop].query(t, counted_to_, may, must, changed);
  if (may || changed) off_.hi = 30;
  if (must) off_ = {30, 30};
  counted_to_ = t;

  if (order == kOn) {
    const bool counted_may = !must;
    const bool counted_must = c.definite && !may;
    ac_close_may_ = counted_may && on_.hi >= 5;
    const bool close_must = counted_must && on_.lo >= 5;
    if (counted_must) {
      on_ = {std::min(on_.lo + 1, 5), std::min(on_.hi + 1, 5)};
    } else if (counted_may) {
      on_.hi = std::min(on_.hi + 1, 5);
    }
    if (close_must) {
      off_ = {30, 30};
    } else if (ac_close_may_) {
      off_.hi = 30;
    }
  } else if (order == kOff) {
    ac_open_may_ = off_.hi >= 30;
    if (c.definite) {
      on_ = {0, 0};
      off_ = {std::min(off_.lo + 1, 30), std::min(off_.hi + 1, 30)};
    } else {
      on_.lo = 0;
      off_.hi = std::min(off_.hi + 1, 30);
    }
  }
}

void SafetyOracle::on_pin(sim::Time t, std::string_view label, char level) {
  const int c = contactor_of(label);
  if (c == 0) return;
  check_estop(t);
  const char before = out_[c];
  out_[c] = level;
  if (level == before || level == 'z') return;
  if (before == 'z') {
    // The pins' set-up, right after the clock's: the filters' samples come
    // every millisecond from here on, at a phase nobody outside knows. The
    // few before, some with the input ports not yet clocked, may have read
    // either level.
    if (level == '0') violation(t, std::string(label) + " closed as its pin was set up");
    if (pins_set_ < 0) {
      pins_set_ = t;
      const int early = static_cast<int>((t - reset_) / (sample_ / 3)) + 2;
      for (int i = 1; i <= 9; ++i) in_[i].restart(t, early, sample_);
    }
    return;
  }
  contactor(t, c, before, level);
}

bool SafetyOracle::ac_change_by_command(sim::Time t, char level, std::string &why) {
  bool may = false, must = false;
  latch(t, may, must);
  if (level == '0') {
    if (must) {
      why = "while the emergency stop is latched";
      return false;
    }
    if (!ac_close_may_) {
      why = "on a close order that cannot be the sixth counted since the last open order (at most " +
            std::to_string(on_.hi) + " counted before it)";
      return false;
    }
    on_ = {5, 5};
    off_ = {30, 30};
    ++stats_.ac_closes;
    return true;
  }
  if (!ac_open_may_) {
    why = "on an open order that cannot be the 31st (at most " + std::to_string(off_.hi) + " counted before it)";
    return false;
  }
  on_ = {0, 0};
  off_ = {30, 30};
  return true;
}

void SafetyOracle::contactor(sim::Time t, int c, char before, char level) {
  (void)before;
  const std::string name = "USER_OUT" + std::to_string(c);
  if (stopped_ >= 0) {
    // A stop drives every output OFF and nothing runs after it.
    if (level == '0') violation(t, name + " closed after a firmware stop");
    return;
  }
  const bool by_frame = last_cmd_.t >= 0 && t - last_cmd_.t <= kHandlerLatency;
  const SampledFilter &e = in_[kEstop];
  if (c == 4 && level == '1' && (e.level() == 0 || t - e.since() <= 2 * sample_)) {
    // The trip opens it; its OFF count is 30 from here on.
    off_ = {30, 30};
    if (by_frame && last_cmd_.data[kAcByte] == kOff) on_.lo = 0;
    return;
  }
  if (!by_frame) {
    if (c == 4 && level == '0' && startup_close_ < 0 && pins_set_ >= 0 && t >= pins_set_ + kTickToClose - kMs &&
        t <= pins_set_ + kSetupToTick + kTickToClose + kTickToCloseSlack) {
      startup_close_ = t;
      bool may = false, must = false;
      latch(t, may, must);
      if (e.level() == 0) violation(t, "AC mains closed at the end of start-up with the emergency stop pressed");
      if (must) violation(t, "AC mains closed at the end of start-up with the emergency stop latched");
      return;
    }
    violation(t, name + (level == '0' ? " closed" : " opened") + " with no command frame ordering it");
    return;
  }
  if (last_cmd_.t < gate_lo()) {
    violation(t, name + (level == '0' ? " closed" : " opened") + " by a command " +
                     ms_text(gate_lo() - last_cmd_.t) + " before the command gate can have opened");
    return;
  }
  const uint8_t want = level == '0' ? kOn : kOff;
  if (last_cmd_.data[order_byte(c)] != want) {
    violation(t, name + (level == '0' ? " closed" : " opened") + " by a command that does not order it");
    return;
  }
  if ((c == 2 || c == 3) && last_cmd_.data[kRestartByte] == kOn) {
    violation(t, name + " switched by a frame that orders a restart first");
    return;
  }
  if (c != 4) return;
  std::string why;
  if (!ac_change_by_command(t, level, why)) {
    violation(t, std::string("AC mains ") + (level == '0' ? "closed " : "opened ") + why);
    // Counted on from what the board did, so that one fault is told once.
    on_ = level == '0' ? Range{5, 5} : Range{0, 0};
    off_ = {30, 30};
  }
}

void SafetyOracle::status_frame(sim::Time t, const sim::CanFrame &f) {
  ++stats_.status_frames;
  if ((f.data[0] & 0x08U) != 0 || (f.data[6] & 0xF8U) != 0 || f.data[7] != 0 || f.dlc != 8) {
    violation(t, "status frame " + sim::format_frame(f) + " with reserved bits set");
  }
  const sim::Time gate = gate_lo();
  if (t < gate) {
    violation(t, "status frame " + ms_text(gate - t) + " before the command gate can have opened");
  }
  const bool trouble = troubled(t - 100 * kMs, t);
  if (!trouble && (cmd_since_status_ < 0 || (last_status_ >= 0 && cmd_since_status_ <= last_status_ - 3 * kMs))) {
    violation(t, "status frame with no command frame it can answer");
  }
  last_status_ = t;
  if (trouble || pins_set_ < 0) return;
  // The payload was copied from the last tick before the send.
  for (int i = 1; i <= 9; ++i) {
    const bool bit = (f.data[kInputs[i].byte] >> kInputs[i].bit & 1U) != 0;
    bool may = false, must = false, changed = false;
    in_[i].query(t, t - kPayloadAge - sample_, may, must, changed);
    if (changed) continue;
    if (bit && !may) {
      violation(t, "status frame reports " + std::string(kInputs[i].label) +
                       " tripped; its samples say released (phase, active/normal count: " + in_[i].describe(t) + ")");
    }
    if (!bit && must) {
      violation(t, "status frame reports " + std::string(kInputs[i].label) +
                       " released; its samples say tripped (phase, active/normal count: " + in_[i].describe(t) + ")");
    }
  }
  // Silent: 76 ticks after the tick's start with no block, 201 after the
  // last block (whose acceptance may wait for the line to stay quiet).
  const bool block = last_block_ >= t5_lo() + 1000 * kMs - 3 * kMs;
  const sim::Time silent = block ? last_block_ + (201 + 8) * tick_ : t5_hi() + 76 * tick_;
  if ((f.data[0] & 0x04U) == 0 && t - kPayloadAge > silent + 2 * sample_) {
    violation(t, "status frame does not report the monitor silent, no whole valid block since " +
                     (block ? sim::format_time(last_block_) : std::string("the start")));
  }
}

void SafetyOracle::insulation_frame(sim::Time t, const sim::CanFrame &f) {
  ++stats_.insulation_frames;
  const uint32_t lo = half(f.data[0], f.data[1], f.data[2], f.data[3]);
  const uint32_t hi = half(f.data[4], f.data[5], f.data[6], f.data[7]);
  if (low_halves_.count(lo) == 0 || high_halves_.count(hi) == 0) {
    violation(t, "insulation frame " + sim::format_frame(f) + " carries bytes of no whole valid block the monitor sent");
  }
  // The first frame serves the requests of the start-up; the pace holds
  // from the second on.
  if (insulation_count_ >= 2 && !overdue_reported_ && !troubled(last_insulation_ - kInsulationLatency, t)) {
    const sim::Time gap = t - last_insulation_;
    if (gap < 9 * tick_ - kInsulationLatency || gap > 9 * tick_ + kInsulationLatency) {
      violation(t, "insulation frame " + ms_text(gap) + " after the last one");
    }
  }
  ++insulation_count_;
  last_insulation_ = t;
  overdue_reported_ = false;
}

void SafetyOracle::on_serial(sim::Time t, uint8_t byte, std::string_view fault) {
  const sim::SerialLine &line = sim::monitor_line();
  const sim::Time ch = line.char_time();
  // The board's receiver takes 9600 baud within a few per cent.
  const bool good = fault.empty() && line.baud() >= 9312 && line.baud() <= 9888;
  // Back to back: the next character starts before a whole idle character.
  if (nchars_ > 0 && t - chars_[nchars_ - 1].end >= 2 * ch + ch / 10) nchars_ = 0;
  if (nchars_ == 8) {
    for (int i = 0; i < 7; ++i) chars_[i] = chars_[i + 1];
    nchars_ = 7;
  }
  chars_[nchars_++] = {t, byte, good};
  if (nchars_ < 8) return;
  for (const Char &c : chars_) {
    if (!c.good) return;
  }
  const uint8_t *b = nullptr;
  uint8_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = chars_[i].byte;
  b = w;
  if (b[0] != 0xA5 || b[1] != 0x5A || b[2] != 0x08) return;
  ++stats_.blocks;
  last_block_ = t;
  const bool invalid = b[7] == 0xFF;
  low_halves_.insert(half(b[3], b[4], invalid ? 0x00 : 0xE8, invalid ? 0x00 : 0x03));
  high_halves_.insert(half(b[5], b[6], 0xE8, 0x03));
}

std::string SafetyOracle::summary() const {
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "oracle: commands possibly taken %llu, status frames %llu, insulation frames %llu, whole valid "
                "blocks %llu, AC mains closed by command %llu, emergency stops held to a trip %llu, violations %zu",
                static_cast<unsigned long long>(stats_.commands), static_cast<unsigned long long>(stats_.status_frames),
                static_cast<unsigned long long>(stats_.insulation_frames),
                static_cast<unsigned long long>(stats_.blocks), static_cast<unsigned long long>(stats_.ac_closes),
                static_cast<unsigned long long>(stats_.estop_trips), violations_.size());
  return buf;
}

}  // namespace brenlo_test
