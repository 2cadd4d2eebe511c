// Test fixture: a freshly powered board running the firmware in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/kernel.h"
#include "core/ops.h"
#include "core/trace.h"
#include "world/world.h"

namespace brenlo_test {

struct Call {
  sim::Time t;
  std::string op;
  int priority;  // execution priority of the caller; 256 in the main loop
};

class BoardTest : public ::testing::Test, public sim::Observer {
 protected:
  void SetUp() override;
  void TearDown() override;

  static sim::Kernel &k() { return sim::kernel(); }
  static sim::Time now() { return sim::kernel().now(); }
  // Runs the firmware until that virtual time (seconds since power-on).
  void run_until_s(double seconds);
  void run_for_ms(double ms);
  void run_until(sim::Time t) { sim::kernel().run_until(t); }
  void set_input(const std::string &label, bool high);
  // What a plain output presents: 'z', '0' or '1'.
  char pin(const std::string &label) const;
  void record_calls(bool on) { sim::g_record_calls = on; }

  // Everything the board showed, as trace lines.
  sim::TraceLog trace;
  std::vector<Call> calls;
  std::vector<sim::Time> error_handler_entries;
  std::vector<std::pair<sim::Time, sim::ResetCause>> resets;

  // Observer
  void on_call(sim::Time t, std::string_view op) override {
    calls.push_back({t, std::string(op), sim::kernel().execution_priority()});
  }
  // Main-loop (thread mode) calls of the named operations, in order.
  std::vector<std::string> thread_calls(const std::vector<std::string> &ops) const;
  void on_error_handler(sim::Time t) override { error_handler_entries.push_back(t); }
  void on_reset(sim::Time t, sim::ResetCause c) override { resets.emplace_back(t, c); }

  // Lines of the trace containing `needle`.
  std::vector<std::string> trace_with(const std::string &needle) const;
};

sim::Time seconds(double s);

}  // namespace brenlo_test
