/*
 * Turns scenario statements into calls on the simulated board and paces them by the kernel's
 * clock. run_scenario powers the board on, applies what is due at time 0, then has advance
 * alternate between running the kernel to the next statement's time and applying that statement.
 * The timeline decides the order; apply keeps no state and acts on the objects that sim's
 * accessors return.
 */
#include "session.h"

#include <utility>

#include "core/kernel.h"
#include "core/ops.h"
#include "watch.h"
#include "world/analog.h"
#include "world/can_bus.h"
#include "world/serial_line.h"
#include "world/world.h"

namespace brenlo_tool {

void apply(const Statement &st) {
  switch (st.kind) {
    case Kind::Input:
      sim::world().set_input(st.label, st.high);
      break;
    case Kind::Analog:
      sim::analog().set_code(st.number, st.code);
      break;
    case Kind::CanFrame:
      sim::can_bus(st.number).send(st.frame);
      break;
    case Kind::CanLine:
      sim::can_bus(st.number).set_line(st.line);
      break;
    case Kind::Serial:
      sim::monitor_line().send(st.bytes.data(), st.bytes.size());
      break;
    case Kind::SerialError:
      sim::monitor_line().send_fault(st.fault);
      break;
    case Kind::Reset:
      sim::kernel().external_reset();
      break;
    case Kind::Fail:
      sim::fail_next(st.label, st.count);
      break;
    // `names` and `vars` run in parallel. The time is taken once, so all values of one statement
    // carry the same stamp.
    case Kind::Watch: {
      sim::Kernel &k = sim::kernel();
      const sim::Time t = k.now();
      for (size_t i = 0; i < st.vars.size(); ++i) {
        const std::string v = read_var(st.vars[i]);
        const std::string &name = st.names[i];
        k.notify([&](sim::Observer &o) { o.on_var(t, name, v); });
      }
      break;
    }
    case Kind::Quit:
    case Kind::Replay:  // the timeline sends its frames
      break;
  }
}

void apply_at_power_on(Timeline &tl) {
  while (tl.next() == 0) apply(tl.pop());
}

void advance(Timeline &tl, sim::Time t, const volatile sig_atomic_t *stop) {
  sim::Kernel &k = sim::kernel();
  // A statement due exactly at `t` is still applied.
  while (tl.next() <= t) {
    k.run_until(tl.next());
    apply(tl.pop());
    // A stop waits for no more than the instant in hand: the run stopped is
    // then the run that ends there.
    if (stop != nullptr && *stop != 0 && tl.next() != k.now()) {
      k.run_until(k.now());
      return;
    }
  }
  k.run_until(t);
}

void run_scenario(const Scenario &sc) {
  // Comes before the time-0 statements, so a `fail` among them is set after the clearing.
  sim::clear_faults();
  sim::kernel().power_on();
  Timeline tl(sc);
  apply_at_power_on(tl);
  advance(tl, sc.end);
}

bool load_scenario(const std::string &path, Scenario &out, std::string &err) {
  ScenarioFile sf;
  if (!sf.open(path, err)) return false;
  // Filled aside, so `out` keeps its old value when open() fails.
  Scenario sc;
  sc.file = sf.name();
  sc.end = sf.end();
  Timed t;
  while (sf.next(t)) sc.items.push_back(std::move(t));
  out = std::move(sc);
  return true;
}

}  // namespace brenlo_tool
