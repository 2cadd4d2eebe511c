// The board as the panel shows it: learnt from the run's events and the
// firmware's variables, on the board thread, and written out as one JSON
// snapshot at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/events.h"
#include "scenario.h"
#include "watch.h"

namespace brenlo_tool {

class PanelBoard : public sim::Observer {
 public:
  static constexpr size_t kMaxFrames = 256;       // per snapshot; older ones are dropped, counted
  static constexpr size_t kMaxRecorded = 100000;  // page statements kept for a saved scenario

  PanelBoard();
  // A snapshot is due `1 / kSnapshotsPerSecond` of wall time after the last.
  bool due(int64_t wall_ns);
  // The board now, and the frames since the last snapshot.
  std::string snapshot(int64_t wall_ns, double speed, bool paused);
  // False when the record is full.
  bool record(const Statement &st, sim::Time t);
  // The page's statements as a scenario that ends now.
  std::string scenario_text() const;

  void on_reset(sim::Time, sim::ResetCause cause) override;
  void on_input(sim::Time, std::string_view label, int level) override;
  void on_pin(sim::Time, std::string_view label, char level) override;
  void on_light(sim::Time, int gun, std::string_view colours) override;
  void on_pwm(sim::Time, int fan, int compare) override;
  void on_can(sim::Time t, int bus, sim::CanDir dir, const sim::CanFrame &f) override;
  void on_can_error(sim::Time t, int bus, std::string_view kind) override;
  void on_can_state(sim::Time t, int bus, std::string_view state) override;
  void on_serial(sim::Time t, uint8_t byte, std::string_view fault) override;
  void on_analog(sim::Time, std::string_view label, uint16_t code) override;
  void on_error_handler(sim::Time) override { ++error_handlers_; }
  void on_fault(sim::Time, std::string_view handler) override { fault_ = std::string(handler); }
  void on_channel(sim::Time, int timer, int channel, bool running, uint32_t compare) override;

 private:
  struct Frame {
    sim::Time t;
    int bus;
    char dir;  // 't' or 'r'
    sim::CanFrame f;
  };
  struct Var {
    const char *name;
    VarRef ref;
    bool ok = false;
  };
  void frame(const Frame &f);

  int64_t next_due_ = 0;
  int64_t last_wall_ = 0;
  sim::Time last_virtual_ = 0;
  double measured_ = 0;

  std::string reset_ = "power-on";
  uint32_t resets_ = 0;
  char outs_[7] = {'z', 'z', 'z', 'z', 'z', 'z', 'z'};
  char heartbeat_ = 'z';
  int inputs_[9] = {0, 0, 1, 0, 0, 0, 1, 0, 0};
  uint16_t analog_[5] = {0, 0, 0, 0, 0};
  std::string lights_[2] = {"dark", "dark"};
  uint32_t breath_[2] = {0, 0};  // compare of the gun's timer channels, of 101
  int fans_[2] = {-1, -1};
  std::string can_state_[2] = {"error-active", "error-active"};
  std::string can_line_error_[2];
  std::deque<Frame> frames_;
  uint64_t frames_dropped_ = 0;
  uint8_t serial_[12] = {};
  size_t serial_len_ = 0;
  sim::Time serial_at_ = -1;
  std::string serial_last_;
  sim::Time serial_last_at_ = -1;
  uint32_t serial_faults_ = 0;
  uint32_t error_handlers_ = 0;
  std::string fault_;
  std::vector<Var> vars_;

  std::vector<std::string> recorded_;
};

}  // namespace brenlo_tool
