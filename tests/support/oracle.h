// A safety oracle that trusts nothing inside the board: it sees what the
// cabinet and the main controller see (the field inputs, the contactor
// outputs, the frames on CAN2 with their times, the monitor's characters with
// their line errors, resets and stops) and holds the board to the rules it
// models on its own:
//
// - The emergency stop: the input's 1 ms samples are counted as the board
//   counts them (50 to trip, 51 to release, counts kept across the other
//   level), for every sampling phase the board may have. Held low for 50
//   samples, AC mains is open; it never closes while every phase says the
//   stop is latched.
// - The command gate: no status frame and no contactor switched by a command
//   before 450 periodic ticks after the periodic tick can have started (at
//   the earliest the pins' set-up, at the latest six seconds before the
//   start-up close of AC mains).
// - AC mains closes by command only on a close order that can be the sixth
//   counted since the last open order, opens by command only on an open order
//   that can be the 31st since the start-up close; the counts are kept from
//   the command frames on the bus, as ranges where a frame may or may not
//   have been taken.
// - Every other contactor switches only at a command frame ordering it.
// - The status frame's input bits agree with the counted input history; its
//   reserved bits are 0; it reports the monitor silent once no whole valid
//   block has come for 201 ticks.
// - The insulation frame carries only bytes of whole, valid blocks the
//   monitor sent (8 characters back to back, none with a line error, at the
//   board's baud rate, starting A5 5A 08) since the last reset, and comes
//   every 9 periodic ticks while nothing hinders it.
// - On a stop every contactor is open, and the watchdog restarts a stopped
//   board within its period.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/events.h"
#include "core/time.h"

namespace brenlo_test {

// One field input's counting filter, over every sampling phase at once. A
// hypothesis is a range of phases of the 1 ms samples and the counts every
// phase of it gives; hypotheses split where an input edge falls between two
// phases' samples and merge where they agree again.
class SampledFilter {
 public:
  SampledFilter() = default;
  SampledFilter(int active_level, int level) : active_(active_level), level_(level) {}

  // The board restarted: counts from zero, sampled from `start` on with an
  // unknown phase. The samples taken before (at some rate while the clock
  // was being set up) are at most `early`, each of either level.
  void restart(sim::Time start, int early, sim::Time period);
  void set_level(sim::Time t, int level);
  int level() const { return level_; }
  sim::Time since() const { return since_; }  // the current level's start
  // The trip flag at t: whether some phase has it set, whether every phase has.
  void flag_at(sim::Time t, bool &may, bool &must) const;
  // Whether the flag can have changed after `after` (up to t).
  bool may_have_changed(sim::Time t, sim::Time after) const;
  // Both at once.
  void query(sim::Time t, sim::Time after, bool &may, bool &must, bool &changed) const;
  // Too many hypotheses: only the level's own duration is judged then.
  bool exact() const { return exact_; }
  // The hypotheses at t, for a finding's message.
  std::string describe(sim::Time t) const;
  bool running() const { return running_; }
  void stop() { running_ = false; }

 private:
  struct Hyp {
    int64_t lo, hi;  // phases, in half units, [lo, hi) within one period
    uint8_t act, norm;
    bool flag;
    int64_t changed;  // latest time (half units) the flag can have changed; -1: never
  };
  int64_t samples_before(int64_t x2, int64_t ph) const;
  void split_at(int64_t x2);
  void advance(int64_t to2);
  Hyp evolve(const Hyp &h, int64_t from2, int64_t to2, int64_t ph) const;
  void merge();

  int active_ = 1;
  int level_ = 0;
  sim::Time since_ = 0;
  bool running_ = false;
  bool exact_ = true;
  int64_t base2_ = 0;    // the first sample's earliest time, half units
  int64_t period2_ = 2;  // the sample period, half units
  int64_t done2_ = 0;    // samples before this are counted
  std::vector<Hyp> hyps_;
};

class SafetyOracle : public sim::Observer {
 public:
  SafetyOracle();

  // What happens on CAN2 in that interval is not held against the board (a
  // fault the caller injected there: refused sends or restarts of the
  // controller); frames then may or may not have been taken.
  void excuse(sim::Time from, sim::Time to);
  // Checks the rules that time alone can break; call after every run step.
  void poll(sim::Time now);
  void finish(sim::Time now) { poll(now); }

  const std::vector<std::string> &violations() const { return violations_; }
  bool ok() const { return violations_.empty(); }
  std::string summary() const;

  // Observer
  void on_reset(sim::Time t, sim::ResetCause cause) override;
  void on_input(sim::Time t, std::string_view label, int level) override;
  void on_pin(sim::Time t, std::string_view label, char level) override;
  void on_can(sim::Time t, int bus, sim::CanDir dir, const sim::CanFrame &f) override;
  void on_can_error(sim::Time t, int bus, std::string_view kind) override;
  void on_serial(sim::Time t, uint8_t byte, std::string_view fault) override;
  void on_error_handler(sim::Time t) override;
  void on_fault(sim::Time t, std::string_view handler) override;

  struct Stats {
    uint64_t commands = 0;       // command frames possibly taken
    uint64_t status_frames = 0;  // of which judged
    uint64_t insulation_frames = 0;
    uint64_t blocks = 0;  // whole valid blocks seen on the line
    uint64_t ac_closes = 0;
    uint64_t estop_trips = 0;  // stops held long enough to trip on every phase
  };
  const Stats &stats() const { return stats_; }

 private:
  struct Range {
    int lo, hi;
  };
  struct Command {
    sim::Time t = -1;
    uint8_t data[8] = {};
    bool definite = false;
  };
  struct Char {
    sim::Time end;
    uint8_t byte;
    bool good;
  };

  void violation(sim::Time t, const std::string &what);
  void check_estop(sim::Time t);
  void command_frame(sim::Time t, const sim::CanFrame &f);
  void status_frame(sim::Time t, const sim::CanFrame &f);
  void insulation_frame(sim::Time t, const sim::CanFrame &f);
  void contactor(sim::Time t, int c, char before, char level);
  bool ac_change_by_command(sim::Time t, char level, std::string &why);
  bool troubled(sim::Time from, sim::Time to) const;
  sim::Time gate_lo() const;
  sim::Time gate_hi() const;
  sim::Time t5_lo() const;
  sim::Time t5_hi() const;
  void latch(sim::Time t, bool &may, bool &must) const;

  std::vector<std::string> violations_;
  Stats stats_;

  // Derived from the world's oscillators.
  sim::Time tick_ = 0;       // periodic tick
  sim::Time sample_ = 0;     // 1 ms sample
  sim::Time watchdog_ = 0;   // watchdog period

  // The boot being watched.
  sim::Time reset_ = 0;
  sim::Time pins_set_ = -1;    // the outputs' set-up: the clock is set up by then
  sim::Time startup_close_ = -1;
  sim::Time stopped_ = -1;     // error handler or fault loop, until the next reset
  bool stop_checked_ = false;
  bool watchdog_reported_ = false;
  bool estop_reported_ = false;  // the current press judged
  char out_[8] = {'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z'};

  SampledFilter in_[10];  // USER_IN1..9

  // AC mains counts: ON count 0..5, OFF count 0..30, as ranges.
  Range on_ = {0, 0};
  Range off_ = {0, 0};
  sim::Time counted_to_ = 0;  // trips looked at up to here
  Command last_cmd_;
  bool ac_close_may_ = false;  // the last command may close AC mains
  bool ac_open_may_ = false;   // ... may open it
  sim::Time last_status_ = -1;
  sim::Time cmd_since_status_ = -1;  // latest possibly taken command

  // CAN2: intervals where frames may have been lost or delayed.
  std::vector<std::pair<sim::Time, sim::Time>> trouble_;
  sim::Time bus_off_ = -1;  // off the bus until the board's next completed frame
  sim::Time last_insulation_ = -1;
  uint64_t insulation_count_ = 0;  // since the reset
  bool overdue_reported_ = false;

  // The monitor's line.
  Char chars_[8] = {};
  int nchars_ = 0;
  sim::Time last_block_ = -1;
  std::unordered_set<uint32_t> low_halves_, high_halves_;
};

}  // namespace brenlo_test
