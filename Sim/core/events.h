// What the simulated board shows the outside: the trace vocabulary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "time.h"

namespace sim {

enum class ResetCause { PowerOn, Software, Watchdog, External };
const char *reset_cause_name(ResetCause cause);

struct CanFrame {
  uint32_t id = 0;
  bool ext = false;
  bool rtr = false;
  uint8_t dlc = 0;
  uint8_t data[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};
// candump syntax: 3 hex digits for a standard identifier, 8 for an extended
// one; "#R" (with a length when not 0) for a remote frame.
std::string format_frame(const CanFrame &frame);
bool parse_frame(std::string_view text, CanFrame &out);
// Value of one hex digit, -1 for anything else.
int hex_digit(char c);

enum class CanDir { Tx, Rx };

// Every observer sees every event in the order it happened.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void on_reset(Time, ResetCause) {}
  virtual void on_input(Time, std::string_view /*label*/, int /*level*/) {}
  virtual void on_pin(Time, std::string_view /*label*/, char /*'z', '0', '1'*/) {}
  virtual void on_light(Time, int /*gun*/, std::string_view /*colours*/) {}
  virtual void on_pwm(Time, int /*fan*/, int /*compare, -1 when off*/) {}
  virtual void on_can(Time, int /*bus*/, CanDir, const CanFrame &) {}
  virtual void on_can_error(Time, int /*bus*/, std::string_view /*kind*/) {}
  // `error-active`, `error-passive` or `bus-off`, each time it changes.
  virtual void on_can_state(Time, int /*bus*/, std::string_view /*state*/) {}
  virtual void on_serial(Time, uint8_t /*byte*/, std::string_view /*fault, empty when good*/) {}
  virtual void on_analog(Time, std::string_view /*label*/, uint16_t /*code*/) {}
  virtual void on_error_handler(Time) {}
  virtual void on_fault(Time, std::string_view /*handler*/) {}
  virtual void on_var(Time, std::string_view /*name*/, std::string_view /*value*/) {}
  // What another node or the monitor sent while its queue to the line was
  // full: left out, never sent.
  virtual void on_can_dropped(Time, int /*bus*/, const CanFrame &) {}
  virtual void on_serial_dropped(Time, size_t /*characters*/) {}
  // A channel's compare value or run state, for waveform dumps.
  virtual void on_channel(Time, int /*timer 2..5*/, int /*channel 1..4*/, bool /*running*/, uint32_t /*compare*/) {}
  // Every board-layer operation the firmware calls.
  virtual void on_call(Time, std::string_view /*operation*/) {}
};

}  // namespace sim
