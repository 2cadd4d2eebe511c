/*
 * Listens to the simulated board's events and records a timed violation whenever outputs, CAN
 * frames or restarts break a rule. The observer callbacks judge what can be decided at once and
 * queue accepted commands, which a later status frame clears or judge_pending() judges once their
 * deadline passes. Bus trouble and injected faults are kept as time windows that excuse late
 * answers. poll() adds the checks that need the firmware's variables at rest, so it has to run
 * after each run step. The callbacks read firmware globals directly, which ties their verdicts to
 * the moment the event is delivered.
 */
#include "invariants.h"

#include <algorithm>
#include <cstdio>

#include "core/kernel.h"
#include "core/ops.h"
#include "core/trace.h"
#include "ctrllink.h"
#include "models/bxcan.h"
#include "models/adc.h"
#include "models/gpio.h"
#include "models/tim.h"
#include "stm32f4xx_it.h"
#include "tim.h"
#include "world/can_bus.h"
#include "world/wiring.h"
#include "world/world.h"

namespace brenlo_test {

namespace {
constexpr sim::Time kMs = sim::kUnitsPerSecond / 1000;
constexpr int kCan2Rx0Vector = sim::vector_of(64);
constexpr int kSysTickVector = 15;

// Contactor number (1..7) of a label, 0 for any other pin.
int contactor_of(std::string_view label) {
  // The exact length keeps longer labels out: "USER_OUT4" gives 4, while "USER_OUT10" gives 0.
  if (label.size() == 9 && label.substr(0, 8) == "USER_OUT" && label[8] >= '1' && label[8] <= '7') {
    return label[8] - '0';
  }
  return 0;
}

// The command byte that switches a contactor.
size_t order_byte(int contactor) {
  switch (contactor) {
    case 1:
    case 7:
      return CMD_GUN1;
    case 2:
    case 3:
      return CMD_GUN2;
    case 4:
      return CMD_AC_MAIN;
    default:
      return CMD_LOAD_SHARING;
  }
}

// Turns eight payload bytes into one key for the set of allowed payloads, byte 0 lowest. Reads all
// eight bytes whatever the frame's length.
uint64_t pack(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

bool is_command(const sim::CanFrame &f) { return f.ext && !f.rtr && f.id == CMD_FRAME_ID; }
}  // namespace

// Entries past the fiftieth are dropped, so the count in summary() stops at 50 while ok() stays
// false.
void InvariantChecker::violation(sim::Time t, const std::string &what) {
  // The first few tell the story; a broken invariant tends to repeat.
  if (violations_.size() < 50) violations_.push_back(sim::format_time(t) + " " + what);
}

// Adopts the present pin levels without judging them, so that only later changes are held against
// the board.
void InvariantChecker::sync() {
  for (int c = 1; c <= 7; ++c) {
    const sim::PinLabel *l = sim::find_label("USER_OUT" + std::to_string(c));
    if (l != nullptr) contactor_[c] = sim::gpio().presents(l->port, l->pin);
  }
  // What came before is not known: the acquisition counts as fresh now.
  const sim::Time now = sim::kernel().now();
  sequences_seen_ = sim::adc2().sequences();
  last_block_ = now;
  const sim::Timer *t5 = sim::timer(5);
  // Whole decisions only: 47 updates at 15 per decision give 3.
  decisions_seen_ = t5 != nullptr ? t5->updates() / kTicksPerDecision : 0;
  // Negative times mark decisions not yet seen; check_temperatures() judges nothing until all
  // three are filled.
  decisions_ = {-1, -1, -1};
}

// Windows may overlap and come in any order, because healthy_window() scans the whole list.
void InvariantChecker::excuse(sim::Time from, sim::Time to) { unhealthy_.emplace_back(from, to); }

// Both intervals are closed, so windows that merely touch at one instant count as overlapping.
bool InvariantChecker::healthy_window(sim::Time from, sim::Time to) const {
  for (const auto &u : unhealthy_) {
    if (u.first <= to && from <= u.second) return false;
  }
  return true;
}

// Commands are queued in time order, so looking at the front is enough. With `all` set both queues
// are emptied, but a command still within its deadline leaves without a verdict.
void InvariantChecker::judge_pending(sim::Time now, bool all) {
  while (!pending_.empty() && (all || pending_.front().t + kAnswerDeadline < now)) {
    const sim::Time t = pending_.front().t;
    pending_.pop_front();
    if (!all || t + kAnswerDeadline < now) {
      // The window starts before the command because the status frame that should have absorbed it
      // may have suffered from earlier trouble.
      if (healthy_window(t - kAbsorbWindow, t + kAnswerDeadline)) {
        violation(t, "accepted command frame never answered by a status frame");
      } else {
        ++stats_.excused;
      }
    }
  }
  while (!owed_.empty() && (all || owed_.front().t + kAnswerDeadline < now)) {
    const Owed o = owed_.front();
    owed_.pop_front();
    // Enough status frames have completed since the command: those already queued and one sent
    // after it.
    if (o.frames <= 0) continue;
    if (!all || o.t + kAnswerDeadline < now) {
      if (healthy_window(o.t - kAbsorbWindow, o.t + kAnswerDeadline)) {
        violation(o.t, "accepted command outside the reply window without a status frame of its own");
      }
    }
  }
  // Old unhealthy windows and status completions no longer matter.
  const sim::Time horizon = now - 4 * kAnswerDeadline;
  // Pruning comes after judging, since an overdue command may still need an old window. What stays
  // queued is at most 60 ms old and looks back 12 ms more, well inside the 240 ms kept.
  unhealthy_.erase(std::remove_if(unhealthy_.begin(), unhealthy_.end(),
                                  [&](const std::pair<sim::Time, sim::Time> &u) { return u.second < horizon; }),
                   unhealthy_.end());
  status_tx_.erase(std::remove_if(status_tx_.begin(), status_tx_.end(), [&](sim::Time c) { return c < horizon; }),
                   status_tx_.end());
}

void InvariantChecker::poll() {
  sim::Kernel &k = sim::kernel();
  const sim::Time now = k.now();
  if ((SWstatus & 0x08U) != 0) violation(now, "SWstatus bit 3 set");
  if ((SWstatus_2 & 0xF8U) != 0) violation(now, "SWstatus_2 bits 3..7 set");
  if (can2TX_msg_2[7] != 0) violation(now, "status frame byte 7 not 0");
  // Polled from the host, so no handler is half-way: a latched emergency stop
  // has opened AC mains.
  if (Emergency_stop != 0 && contactor_[4] == '0') violation(now, "AC mains closed while the emergency stop is latched");
  const sim::Bxcan &c2 = sim::bxcan(2);
  // Each poll that sees trouble excuses 60 ms either side of itself. This has to come before
  // judge_pending() below, so that commands falling due in this poll benefit from it.
  if (sim::can_bus(2).line() != sim::LineState::Ok || c2.bof() || c2.epv() || c2.mode() != sim::Bxcan::Mode::Normal) {
    bus_trouble_ = now;
    excuse(now - kAnswerDeadline, now + kAnswerDeadline);
  }
  look_at_temperatures(now);
  judge_pending(now, false);
}

// Dates a new block at the look that notices it, not at its true completion. The block can
// therefore only seem younger than it is, which errs in the board's favour.
void InvariantChecker::look_at_temperatures(sim::Time now) {
  const uint64_t seq = sim::adc2().sequences();
  if (seq != sequences_seen_) last_block_ = now;
  sequences_seen_ = seq;
  const sim::Timer *t5 = sim::timer(5);
  if (t5 == nullptr) return;
  const uint64_t ticks = t5->updates();
  const uint64_t n = ticks / kTicksPerDecision;
  if (n <= decisions_seen_) return;
  // Each tick is one periodic interrupt; the decisions missed between two
  // looks are dated back from the last tick.
  const sim::Time period = t5->period();
  // The last tick lies one period before the next update; with the counter stopped there is no
  // next update to reckon from, so now stands in.
  const sim::Time last_tick = t5->counter_enabled() ? t5->next_update() - period : now;
  // Only the three newest decisions are kept, so older ones are skipped: with 2 seen and n at 10,
  // the loop runs for 8, 9 and 10.
  for (uint64_t d = std::max(decisions_seen_ + 1, n >= 3 ? n - 2 : 1); d <= n; ++d) {
    decisions_[2] = decisions_[1];
    decisions_[1] = decisions_[0];
    // With 47 ticks, decision 3 fell on tick 45 and is dated two periods before the last tick.
    decisions_[0] = last_tick - static_cast<sim::Time>(ticks - d * kTicksPerDecision) * period;
  }
  decisions_seen_ = n;
}

void InvariantChecker::check_temperatures(sim::Time t) {
  look_at_temperatures(t);
  // A frame that waited out trouble on the bus carries what was current
  // when it was queued.
  if (decisions_[2] < 0 || t <= temps_excused_until_ || t - kAnswerDeadline <= bus_trouble_) return;
  ++stats_.temps_judged;
  // decisions_[2] is the third newest, so a block older than it has been passed by three decisions
  // without a successor.
  if (last_block_ < decisions_[2]) {
    violation(t, "status frame reports temperatures of a block older than two fan decisions (" +
                     sim::format_time(last_block_) + ")");
  }
}

// poll() already judges all overdue commands, so the second pass only drops those still within
// their deadline.
void InvariantChecker::finish() {
  poll();
  judge_pending(sim::kernel().now(), true);
}

std::string InvariantChecker::summary() const {
  char buf[640];
  // The arguments must stay in the order of the text. The casts make each counter match %llu
  // whatever type uint64_t is.
  std::snprintf(buf, sizeof buf,
                "frames from other nodes %llu, commands accepted %llu (answered %llu, excused by injected faults "
                "%llu, outside the reply window %llu), status frames %llu (temperatures judged %llu), insulation "
                "frames %llu, monitor characters %llu (faulty %llu), CAN errors %llu, contactor changes %llu, restarts %llu (watchdog %llu, ordered %llu), stops %llu, "
                "invariant violations %zu",
                static_cast<unsigned long long>(stats_.rx_frames), static_cast<unsigned long long>(stats_.commands),
                static_cast<unsigned long long>(stats_.answered), static_cast<unsigned long long>(stats_.excused),
                static_cast<unsigned long long>(stats_.outside_window),
                static_cast<unsigned long long>(stats_.status_frames),
                static_cast<unsigned long long>(stats_.temps_judged),
                static_cast<unsigned long long>(stats_.insulation_frames),
                static_cast<unsigned long long>(stats_.serial_chars),
                static_cast<unsigned long long>(stats_.serial_faults),
                static_cast<unsigned long long>(stats_.can_errors),
                static_cast<unsigned long long>(stats_.contactor_changes),
                static_cast<unsigned long long>(stats_.resets),
                static_cast<unsigned long long>(stats_.watchdog_resets),
                static_cast<unsigned long long>(stats_.software_resets),
                static_cast<unsigned long long>(stats_.error_handler), violations_.size());
  return buf;
}

void InvariantChecker::on_reset(sim::Time t, sim::ResetCause cause) {
  // Commands already overdue are judged before the reset's own excuse is added, so a restart
  // cannot hide them.
  judge_pending(t, false);
  if (cause == sim::ResetCause::PowerOn) {
    for (char &c : contactor_) c = 'z';
  } else {
    ++stats_.resets;
  }
  for (int c = 1; c <= 7; ++c) {
    // Except at power-on, this relies on the pins' 'z' events arriving through on_pin() before the
    // reset is reported.
    if (contactor_[c] != 'z') violation(t, "USER_OUT" + std::to_string(c) + " still driven after a reset");
  }
  if (cause == sim::ResetCause::Watchdog) {
    ++stats_.watchdog_resets;
    if (!allow_stops_) violation(t, "watchdog restart");
  }
  if (cause == sim::ResetCause::Software) {
    ++stats_.software_resets;
    if (restart_ordered_ < 0 || t - restart_ordered_ > 5 * kMs) violation(t, "software restart without a restart order");
  }
  // The reset cuts every answer in progress.
  excuse(t - kAnswerDeadline, t);
  // What is left is no older than the deadline and is dropped without a verdict.
  judge_pending(t, true);
  last_reset_ = t;
  startup_close_done_ = false;
  restart_ordered_ = -1;
  stopped_ = false;
  unanswered_since_status_ = 0;
  owed_.clear();
  last_status_ = -1;
  last_block_ = t;
  sequences_seen_ = sim::adc2().sequences();
  decisions_seen_ = 0;
  decisions_ = {-1, -1, -1};
  recent_cmds_.clear();
  serial_.clear();
  block_payloads_.clear();
  // This index points into serial_ and must be cleared with it; a stale one would skip the first
  // blocks after the reset.
  scanned_to_ = 0;
}

void InvariantChecker::on_error_handler(sim::Time t) {
  ++stats_.error_handler;
  if (!allow_stops_) violation(t, "stop handler entered");
  // Until on_reset() clears this, on_can() counts no command as accepted.
  stopped_ = true;
  excuse(t - kAnswerDeadline, sim::kNever / 2);
}

// Compares the firmware's receive variables with the frames seen on the bus while the handler is
// still running. The first check that fails sets `why`, worded to finish the sentence on_pin()
// builds.
bool InvariantChecker::command_in_progress(char level, std::string_view label, std::string &why) const {
  const int c = contactor_of(label);
  if (sim::kernel().active_vector() != kCan2Rx0Vector) {
    why = "outside the CAN2 receive handler";
    return false;
  }
  if (startCAN == 0) {
    why = "by a command before the gate opened";
    return false;
  }
  if (rx_header2.IDE != CAN_ID_EXT || rx_header2.ExtId != CMD_FRAME_ID) {
    why = "by a frame without the command identifier";
    return false;
  }
  // The handler acts on a frame that really came over the bus.
  bool seen = false;
  for (const sim::CanFrame &f : recent_cmds_) {
    bool same = true;
    for (int i = 0; i < 8; ++i) {
      // Bytes beyond the frame's length must read as 0: a frame of six bytes needs zeros in bytes
      // 6 and 7.
      const uint8_t want = i < f.dlc ? f.data[i] : 0;
      if (can2_rx_msg[i] != want) same = false;
    }
    seen = seen || same;
  }
  if (!seen) {
    why = "by command bytes no node sent";
    return false;
  }
  if ((c == 2 || c == 3) && can2_rx_msg[CMD_RESTART] == C_ON) {
    why = "by a frame that orders a restart first";
    return false;
  }
  // The outputs are active low: contactor 4 going to '0' closes it and needs C_ON in the
  // CMD_AC_MAIN byte.
  const uint8_t want = level == '0' ? C_ON : C_OFF;
  if (can2_rx_msg[order_byte(c)] != want) {
    why = "by a command that does not order it";
    return false;
  }
  // Only closing is barred by the latch; an open order is still obeyed.
  if (c == 4 && level == '0' && Emergency_stop != 0) {
    why = "by a command while the emergency stop is latched";
    return false;
  }
  return true;
}

void InvariantChecker::on_pin(sim::Time t, std::string_view label, char level) {
  if (label == "heartbeat" || label == "test") {
    if (level == '1') violation(t, std::string(label) + " driven high");
    return;
  }
  const int c = contactor_of(label);
  if (c == 0) return;
  const char before = contactor_[c];
  // Recorded before any verdict, so the tracked state follows the pin even when the change is a
  // violation.
  contactor_[c] = level;
  if (level == 'z') return;  // undriven: a reset
  ++stats_.contactor_changes;
  const std::string name(label);
  const int vector = sim::kernel().active_vector();
  if (vector == -1) {
    // Thread mode: the start-up sequence. It drives the outputs OFF, and may
    // close AC mains once, at its end, with the emergency stop released.
    if (level == '1') {
      // From 'z' to '1' is the pin being set up; from '0' it would be a real opening.
      if (before != 'z') violation(t, name + " opened by the main loop");
      return;
    }
    const bool ok = c == 4 && !startup_close_done_ && sim::world().input("USER_IN3") == 1 &&
                    t - last_reset_ >= 6 * sim::kUnitsPerSecond;
    // Spent even when the close was wrong, so any second close from the main loop before the next
    // reset is a violation.
    startup_close_done_ = true;
    if (!ok) violation(t, name + " closed by the main loop");
    return;
  }
  if (vector == kSysTickVector) {
    if (!(c == 4 && level == '1' && Emergency_stop != 0)) violation(t, name + " switched by the 1 ms tick");
    return;
  }
  std::string why;
  // Every other interrupt ends up here too and fails the vector check first.
  if (!command_in_progress(level, label, why)) {
    violation(t, name + (level == '0' ? " closed " : " opened ") + why);
  }
}

void InvariantChecker::check_status_payload(sim::Time t, const uint8_t *d, const char *where) {
  if ((d[0] & 0x08U) != 0) violation(t, std::string(where) + ": SWstatus bit 3 set");
  if ((d[6] & 0xF8U) != 0) violation(t, std::string(where) + ": SWstatus_2 bits 3..7 set");
  if (d[7] != 0) violation(t, std::string(where) + ": byte 7 not 0");
}

void InvariantChecker::check_insulation(sim::Time t, const sim::CanFrame &f) {
  // Windows of the stream not looked at yet.
  for (; scanned_to_ + 8 <= serial_.size(); ++scanned_to_) {
    const uint8_t *w = &serial_[scanned_to_];
    if (w[0] != 0xA5 || w[1] != 0x5A || w[2] != 0x08) continue;
    const bool invalid = w[7] == 0xFF;
    // The window A5 5A 08 10 00 20 00 01 gives 10 00 E8 03 20 00 E8 03; with FF as its last byte,
    // the first E8 03 becomes 00 00.
    const uint8_t p[8] = {w[3], w[4], static_cast<uint8_t>(invalid ? 0x00 : 0xE8),
                          static_cast<uint8_t>(invalid ? 0x00 : 0x03), w[5], w[6], 0xE8, 0x03};
    block_payloads_.insert(pack(p));
  }
  const uint64_t got = pack(f.data);
  // Any block since the reset will do, not just the latest, and an all-zero payload passes without
  // one.
  if (got != 0 && block_payloads_.count(got) == 0) {
    violation(t, "insulation frame " + sim::format_frame(f) + " carries bytes of no block the monitor sent");
  }
}

void InvariantChecker::on_can(sim::Time t, int bus, sim::CanDir dir, const sim::CanFrame &f) {
  // Runs before the frame is looked at, so a status frame that comes too late cannot clear an
  // overdue command.
  judge_pending(t, false);
  if (dir == sim::CanDir::Tx) {
    if (bus != 2) {
      violation(t, "frame sent on CAN1: " + sim::format_frame(f));
      return;
    }
    if (!f.ext || f.rtr || f.dlc != 8) violation(t, "malformed frame sent: " + sim::format_frame(f));
    if (f.id == STATUS_FRAME_ID) {
      ++stats_.status_frames;
      check_status_payload(t, f.data, "status frame");
      if (unanswered_since_status_ == 0) violation(t, "status frame sent without a command");
      unanswered_since_status_ = 0;
      status_tx_.push_back(t);
      last_status_ = t;
      // One status frame answers every command waiting at that moment.
      stats_.answered += pending_.size();
      pending_.clear();
      for (Owed &o : owed_) --o.frames;
      check_temperatures(t);
    } else if (f.id == INSULATION_FRAME_ID) {
      ++stats_.insulation_frames;
      check_insulation(t, f);
    } else {
      violation(t, "unexpected frame sent: " + sim::format_frame(f));
    }
    return;
  }
  ++stats_.rx_frames;
  if (bus != 2) return;
  // A node frame that beats the status frame in arbitration, or ties with
  // it (another node sending the board's identifier: the two collide after
  // the arbitration field), may have cost it its one attempt.
  sim::CanFrame status;
  status.id = STATUS_FRAME_ID;
  status.ext = true;
  status.dlc = 8;
  if (sim::arbitration_compare(f, status) <= 0) excuse(t - kAnswerDeadline - 2 * kMs, t);
  if (!is_command(f)) return;
  recent_cmds_.push_back(f);
  if (recent_cmds_.size() > 8) recent_cmds_.pop_front();
  const sim::Bxcan &c2 = sim::bxcan(2);
  const bool taken = startCAN != 0 && !stopped_ && c2.mode() == sim::Bxcan::Mode::Normal && !c2.bof();
  if (!taken) return;
  ++stats_.commands;
  // The length test keeps a short frame's missing byte from being read as an order. Returning here
  // leaves the command out of the queues, so no status frame is expected for it.
  if (f.dlc > CMD_RESTART && f.data[CMD_RESTART] == C_ON) {
    restart_ordered_ = t;
    ++stats_.answered;  // a restart is its own answer
    return;
  }
  ++unanswered_since_status_;
  // Seen before the receive handler runs. Outside the reply window: no
  // request pending and no pause after a send running, or a pause longer
  // than the longest the last status frame allows. Status frames still in a
  // mailbox were queued before this command and do not answer it.
  int queued = 0;
  for (int m = 0; m < 3; ++m) {
    const sim::Bxcan::Mailbox &mb = c2.mailbox(m);
    if (mb.pending && mb.frame.id == STATUS_FRAME_ID && mb.frame.ext) ++queued;
  }
  // kReplyWindow works out at 11.2 ms less 1.024 ms, or 10.176 ms. With no status frame since the
  // reset, there is no pause to be in.
  const bool past_pause = queued == 0 && (last_status_ < 0 || t > last_status_ + kReplyWindow);
  if (tx_can2flag == 0 || past_pause) {
    // With one status frame waiting in a mailbox the count starts at 2, and only the second
    // completion settles it. The command also goes on to the ordinary check below.
    owed_.push_back({t, queued + 1});
    ++stats_.outside_window;
  }
  if (sim::g_faults_armed || sim::can_bus(2).line() != sim::LineState::Ok || c2.epv()) {
    excuse(t, t + kAnswerDeadline);
  }
  for (sim::Time c : status_tx_) {
    if (c >= t - kAbsorbWindow) {
      ++stats_.answered;  // lands in the pause after that status frame
      return;
    }
  }
  pending_.push_back({t});
}

void InvariantChecker::on_can_error(sim::Time t, int bus, std::string_view) {
  ++stats_.can_errors;
  if (bus != 2) return;
  bus_trouble_ = t;
  // Reaches back 72 ms, covering a command up to a deadline old and the absorb window before it.
  excuse(t - kAnswerDeadline - kAbsorbWindow, t + kAnswerDeadline);
}

void InvariantChecker::on_serial(sim::Time, uint8_t byte, std::string_view fault) {
  ++stats_.serial_chars;
  if (!fault.empty()) ++stats_.serial_faults;
  // Characters with a fault are kept as well, so a block containing one still adds to the payloads
  // allowed.
  serial_.push_back(byte);
}

}  // namespace brenlo_test
