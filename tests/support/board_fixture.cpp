/*
 * Runs each test against the one shared simulated kernel. Set-up powers the board on, and the
 * helpers then advance virtual time and drive inputs. Observer callbacks fill the trace and the
 * call list meanwhile, and the query helpers filter those in recorded order.
 */
#include "board_fixture.h"

#include <cmath>

#include "models/gpio.h"
#include "world/wiring.h"

namespace brenlo_test {

// Rounds instead of truncating, because a decimal such as 0.0015 has no exact double and could
// land one unit short.
sim::Time seconds(double s) { return static_cast<sim::Time>(std::llround(s * static_cast<double>(sim::kUnitsPerSecond))); }

void BoardTest::SetUp() {
  sim::clear_faults();
  sim::g_record_calls = false;
  // Both observers are attached before power_on() so that they can catch events raised during it.
  k().add_observer(&trace);
  k().add_observer(this);
  k().power_on();
}

void BoardTest::TearDown() {
  k().remove_observer(this);
  k().remove_observer(&trace);
  sim::g_record_calls = false;
  sim::clear_faults();
}

void BoardTest::run_until_s(double s) { k().run_until(seconds(s)); }

void BoardTest::run_for_ms(double ms) { k().run_until(now() + seconds(ms / 1000.0)); }

void BoardTest::set_input(const std::string &label, bool high) {
  ASSERT_TRUE(sim::world().set_input(label, high)) << label;
}

char BoardTest::pin(const std::string &label) const {
  const sim::PinLabel *l = sim::find_label(label);
  if (l == nullptr) return '?';
  return sim::gpio().presents(l->port, l->pin);
}

std::vector<std::string> BoardTest::thread_calls(const std::vector<std::string> &ops) const {
  std::vector<std::string> out;
  for (const Call &c : calls) {
    if (c.priority != sim::kThreadPriority) continue;
    for (const std::string &o : ops) {
      if (c.op == o) {
        out.push_back(c.op);
        // One match is enough: an operation listed twice in ops still yields one entry per call.
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> BoardTest::trace_with(const std::string &needle) const {
  std::vector<std::string> out;
  for (const std::string &l : trace.lines) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

}  // namespace brenlo_test
