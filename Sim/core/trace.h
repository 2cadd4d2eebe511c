// The trace: one line per event, "SECONDS EVENT ...", as brenlo-sim prints it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "events.h"

namespace sim {

// Formats each observed event as one line, without a line ending, and hands it to the sink during
// the callback, so lines arrive in the order of the calls.
class TraceWriter : public Observer {
 public:
  using Sink = std::function<void(const std::string &line)>;
  explicit TraceWriter(Sink sink) : sink_(std::move(sink)) {}

  void on_reset(Time t, ResetCause c) override;
  void on_input(Time t, std::string_view label, int level) override;
  void on_pin(Time t, std::string_view label, char state) override;
  void on_light(Time t, int gun, std::string_view colours) override;
  void on_pwm(Time t, int fan, int compare) override;
  void on_can(Time t, int bus, CanDir dir, const CanFrame &f) override;
  void on_can_error(Time t, int bus, std::string_view kind) override;
  void on_can_state(Time t, int bus, std::string_view state) override;
  void on_error_handler(Time t) override;
  void on_fault(Time t, std::string_view handler) override;
  void on_var(Time t, std::string_view name, std::string_view value) override;
  void on_can_dropped(Time t, int bus, const CanFrame &f) override;
  void on_serial_dropped(Time t, size_t characters) override;

 private:
  void line(Time t, const std::string &rest);
  // Called for every event with no test for an empty function, so a writer must be constructed
  // with a callable target.
  Sink sink_;
};

// Collects trace lines in memory (tests).
class TraceLog : public TraceWriter {
 public:
  // The base is constructed before lines exists; that works because the base only stores the sink
  // and calls it on later events. The sink holds this object's address, so the log must stay where
  // it was constructed.
  TraceLog() : TraceWriter([this](const std::string &l) { lines.push_back(l); }) {}
  std::vector<std::string> lines;
};

}  // namespace sim
