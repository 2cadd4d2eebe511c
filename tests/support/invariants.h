// What the board promises under any traffic, input and fault, checked from the
// events it shows and the firmware's own variables. Shared by the fault tests,
// the soak and the fuzzers.
//
// - A contactor closes only on an accepted command ordering it (AC mains also
//   not while the emergency stop is latched) or by the start-up check; it
//   opens only on such a command, the emergency-stop trip, or a reset, which
//   leaves every contactor undriven.
// - The reserved status bits stay 0; nothing is sent on CAN1, nothing but the
//   status and insulation frames on CAN2, no status frame without a command.
// - The insulation frame carries only the bytes of a block the monitor really
//   sent since the last reset (or zeros).
// - Every accepted command on a healthy bus is answered by a status frame, or
//   absorbed by the one being sent. One that comes outside the reply window
//   (no request pending, no pause after a send running) gets a status frame
//   of its own: one sent after it, not one already waiting in a mailbox.
// - No status frame reports temperatures from a block older than two fan
//   decisions: a stopped acquisition is started again by the next decision
//   that finds no new block.
// - A software restart only follows a restart order; stops and watchdog
//   restarts only where a fault was injected.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/events.h"
#include "core/time.h"

namespace brenlo_test {

class InvariantChecker : public sim::Observer {
 public:
  struct Stats {
    uint64_t rx_frames = 0;       // frames of other nodes on both buses
    uint64_t commands = 0;        // accepted command frames
    uint64_t answered = 0;        // of which answered or absorbed
    uint64_t excused = 0;         // of which fell in an unhealthy window
    uint64_t status_frames = 0;
    uint64_t insulation_frames = 0;
    uint64_t serial_chars = 0;
    uint64_t serial_faults = 0;
    uint64_t can_errors = 0;
    uint64_t contactor_changes = 0;
    uint64_t resets = 0;          // after power-on
    uint64_t watchdog_resets = 0;
    uint64_t software_resets = 0;
    uint64_t error_handler = 0;
    uint64_t outside_window = 0;  // accepted commands owed a status frame of their own
    uint64_t temps_judged = 0;    // status frames whose temperatures were judged
  };

  // Stops and watchdog restarts are violations unless allowed (a test or the
  // soak that injects a fault that stops the loop).
  void allow_stops(bool on) { allow_stops_ = on; }
  // Call after adding the checker to a board that is already running.
  void sync();
  // What happens to commands in that interval is not held against the board
  // (a fault the caller injected: a broken line, failing sends, a stopped loop).
  void excuse(sim::Time from, sim::Time to);
  // Stale temperatures are not held against the board until then (the
  // caller refused converter starts, which the board retries only once per
  // fan decision).
  void excuse_temperatures(sim::Time to) { temps_excused_until_ = std::max(temps_excused_until_, to); }
  // Checks what can be checked between events; call after every run step.
  void poll();
  // Poll, then every command older than the answer deadline is judged.
  void finish();

  const std::vector<std::string> &violations() const { return violations_; }
  bool ok() const { return violations_.empty(); }
  const Stats &stats() const { return stats_; }
  std::string summary() const;

  // Observer
  void on_reset(sim::Time t, sim::ResetCause cause) override;
  void on_pin(sim::Time t, std::string_view label, char level) override;
  void on_can(sim::Time t, int bus, sim::CanDir dir, const sim::CanFrame &f) override;
  void on_can_error(sim::Time t, int bus, std::string_view kind) override;
  void on_serial(sim::Time t, uint8_t byte, std::string_view fault) override;
  void on_error_handler(sim::Time t) override;

  // An accepted command is answered within this time on a healthy bus: a
  // main-loop pass that sends both frames, their pauses and some bus waiting.
  static constexpr sim::Time kAnswerDeadline = sim::kUnitsPerSecond / 1000 * 60;
  // A command that lands in the pause after a status frame is absorbed by it.
  static constexpr sim::Time kAbsorbWindow = sim::kUnitsPerSecond / 1000 * 12;
  // The reply window ends with the pause after the status frame's send: at
  // most 11 ms (a 10 ms pause begun late in a tick), a little handler
  // latency, less the shortest time that frame takes on the bus (128 bits at
  // 125 kbit/s) before its completion is seen.
  static constexpr sim::Time kReplyWindow = sim::kUnitsPerSecond / 10000 * 112 - sim::kUnitsPerSecond / 1000000 * 1024;
  // Periodic ticks per fan decision.
  static constexpr uint64_t kTicksPerDecision = 15;

 private:
  struct Pending {
    sim::Time t;
  };
  // A command outside the reply window, and the status frames still to
  // complete before one sent after it has.
  struct Owed {
    sim::Time t;
    int frames;
  };
  void violation(sim::Time t, const std::string &what);
  void judge_pending(sim::Time now, bool all);
  bool healthy_window(sim::Time from, sim::Time to) const;
  void check_status_payload(sim::Time t, const uint8_t *data, const char *where);
  void check_insulation(sim::Time t, const sim::CanFrame &f);
  bool command_in_progress(char level, std::string_view label, std::string &why) const;
  void look_at_temperatures(sim::Time now);
  void check_temperatures(sim::Time t);

  bool allow_stops_ = false;
  std::vector<std::string> violations_;
  Stats stats_;

  // Contactor states: USER_OUT1..7.
  char contactor_[8] = {'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z'};
  sim::Time last_reset_ = 0;
  bool startup_close_done_ = false;
  sim::Time restart_ordered_ = -1;
  bool stopped_ = false;  // in the stop handler until the next reset

  // Recent command frames seen on CAN2, to match what the handler fetched.
  std::deque<sim::CanFrame> recent_cmds_;
  std::deque<Pending> pending_;
  uint64_t unanswered_since_status_ = 0;
  std::vector<sim::Time> status_tx_;  // completions of status frames
  std::deque<Owed> owed_;
  sim::Time last_status_ = -1;  // completion of the last status frame
  // Unhealthy intervals: [from, to].
  std::vector<std::pair<sim::Time, sim::Time>> unhealthy_;

  // The monitor's characters since the last reset.
  std::vector<uint8_t> serial_;
  // Insulation frame payloads some 8-byte window of that stream would give.
  std::unordered_set<uint64_t> block_payloads_;
  size_t scanned_to_ = 0;

  // The acquisition: when a block may last have been published (a sequence
  // completed since the look before), and the fan decisions since the reset.
  sim::Time last_block_ = 0;
  uint64_t sequences_seen_ = 0;
  uint64_t decisions_seen_ = 0;
  std::array<sim::Time, 3> decisions_ = {-1, -1, -1};  // newest first
  sim::Time temps_excused_until_ = -1;
  sim::Time bus_trouble_ = -1;  // last seen on CAN2
};

}  // namespace brenlo_test
