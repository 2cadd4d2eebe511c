// brenlo-sim: `run` and `serve`.
#include "cli.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "bridge.h"
#include "core/kernel.h"
#include "core/ops.h"
#include "core/trace.h"
#include "world/analog.h"
#include "world/can_bus.h"
#include "world/serial_line.h"
#include "world/world.h"
#include "writers.h"

namespace brenlo_tool {

namespace {

const char kUsage[] =
    "usage: brenlo-sim run   [--trace FILE] [--candump FILE] [--vcd FILE] [--svg FILE] SCENARIO\n"
    "       brenlo-sim serve [--speed X] [--can1 BRIDGE] [--can2 BRIDGE] [--monitor pty:PATH]\n"
    "                        [--trace FILE] [--candump FILE] [--vcd FILE] [SCENARIO]\n"
    "       brenlo-sim --help | --version\n";

const char kHelp[] =
    "\n"
    "Runs the brenlo firmware, from power-on, on the simulated I/O board.\n"
    "\n"
    "run     simulates as fast as it can until the scenario's `end`; SCENARIO is a\n"
    "        file or - for standard input. The trace goes to standard output\n"
    "        unless --trace names a file.\n"
    "serve   paces virtual time to the wall clock (--speed X: X times faster),\n"
    "        applies the scenario's timed statements, and applies statements read\n"
    "        from standard input at once; ends on `quit`, end of input, SIGINT or\n"
    "        SIGTERM (the scenario's `end` only bounds its repeats). Input from\n"
    "        outside enters at the virtual time it is read and is traced as\n"
    "        `T outside STATEMENT`.\n"
    "\n"
    "  --trace FILE      the trace (one event per line)\n"
    "  --candump FILE    every frame on both buses: (SECONDS) canN ID#DATA\n"
    "  --vcd FILE        value change dump of pins, lights, fan and timer channels\n"
    "  --svg FILE        timing diagram of the run (run only)\n"
    "  --speed X         serve: virtual seconds per wall second (default 1)\n"
    "  --can1/--can2 B   serve: slcan:PATH (a pseudo-terminal linked at PATH,\n"
    "                    speaking the serial-line CAN protocol) or socketcan:IFACE\n"
    "  --monitor pty:P   serve: a pseudo-terminal for the insulation monitor's line\n"
    "\n"
    "Scenario statements (`at TIME S`, `every PERIOD from TIME [to TIME] S`,\n"
    "`end TIME`; times like 31s, 250ms, 10us):\n"
    "  input USER_INn high|low          analog tempN VOLTSV|CODE\n"
    "  can1|can2 ID#DATA                can1|can2 line ok|no-ack|short\n"
    "  serial HEX                       serial-error framing|noise\n"
    "  reset                            fail OPERATION [COUNT]\n"
    "  watch NAME ...                   (serve, standard input only) quit\n"
    "\n"
    "Exit status: 0 done, 2 bad arguments or scenario, 1 internal failure.\n";

struct Options {
  std::string command;
  std::string trace, candump, vcd, svg;
  std::string can[3];
  std::string monitor;
  double speed = 1.0;
  std::string scenario;
};

int usage_error(const std::string &msg) {
  std::cerr << "brenlo-sim: " << msg << "\n" << kUsage;
  return 2;
}

bool parse_speed(const std::string &s, double &out) {
  if (s.empty() || s.size() > 12) return false;
  size_t dots = 0;
  for (char c : s) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  if (dots > 1 || s == ".") return false;
  out = std::stod(s);
  return out > 0 && out <= 1e6;
}

// Observers of one run, with their files.
struct Outputs {
  OutFile trace_file, candump_file, vcd_file;
  std::unique_ptr<sim::TraceWriter> trace;
  std::unique_ptr<CandumpWriter> candump;
  std::unique_ptr<VcdWriter> vcd;
  std::unique_ptr<SvgWriter> svg;
  std::string svg_path;

  bool open(const Options &o, std::string &err) {
    if (!o.candump.empty()) {
      if (!candump_file.open(o.candump, err)) return false;
      candump = std::make_unique<CandumpWriter>(candump_file);
    }
    if (!o.vcd.empty()) {
      if (!vcd_file.open(o.vcd, err)) return false;
      vcd = std::make_unique<VcdWriter>(vcd_file);
    }
    if (!o.svg.empty()) {
      // Opened now so that a bad path fails before anything is simulated.
      OutFile probe;
      if (!probe.open(o.svg, err)) return false;
      probe.close();
      svg = std::make_unique<SvgWriter>();
      svg_path = o.svg;
    }
    if (!trace_file.open(o.trace.empty() ? "-" : o.trace, err)) return false;
    trace = std::make_unique<sim::TraceWriter>([this](const std::string &l) { trace_file.line(l); });
    return true;
  }
  void attach() {
    sim::Kernel &k = sim::kernel();
    if (trace) k.add_observer(trace.get());
    if (candump) k.add_observer(candump.get());
    if (vcd) k.add_observer(vcd.get());
    if (svg) k.add_observer(svg.get());
  }
  void detach() {
    sim::Kernel &k = sim::kernel();
    if (trace) k.remove_observer(trace.get());
    if (candump) k.remove_observer(candump.get());
    if (vcd) k.remove_observer(vcd.get());
    if (svg) k.remove_observer(svg.get());
  }
  bool finish(sim::Time end, const std::string &title, std::string &err) {
    bool ok = trace_file.close() && candump_file.close() && vcd_file.close();
    if (svg) {
      OutFile f;
      if (!f.open(svg_path, err)) return false;
      f.write(svg->render(end, title));
      ok = f.close() && ok;
    }
    if (!ok) err = "could not write all output";
    return ok;
  }
};

// Statements at power-on act before the firmware's first instruction: an
// input held from the start, a failure of the very first set-up call.
void apply_at_power_on(Timeline &tl) {
  while (tl.next() == 0) apply(tl.pop());
}

void advance(Timeline &tl, sim::Time t) {
  sim::Kernel &k = sim::kernel();
  while (tl.next() <= t) {
    k.run_until(tl.next());
    apply(tl.pop());
  }
  k.run_until(t);
}

int cmd_run(const Options &o) {
  Scenario sc;
  std::string err;
  if (!load_scenario(o.scenario, sc, err)) {
    std::cerr << err << "\n";
    return 2;
  }
  Outputs out;
  if (!out.open(o, err)) return usage_error(err);
  out.attach();
  run_scenario(sc);
  out.detach();
  if (!out.finish(sc.end, "brenlo-sim run " + sc.file, err)) {
    std::cerr << "brenlo-sim: " << err << "\n";
    return 1;
  }
  return 0;
}

// --- serve -----------------------------------------------------------------------

constexpr size_t kMaxQueuedFrames = 64;
constexpr size_t kMaxQueuedChars = 4096;
constexpr size_t kMaxLine = 65536;

volatile sig_atomic_t g_stop = 0;
int g_wake[2] = {-1, -1};

void on_signal(int) {
  g_stop = 1;
  const char c = 0;
  (void)!write(g_wake[1], &c, 1);
}

int64_t wall_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int cmd_serve(const Options &o) {
  std::string err;
  Scenario sc;
  bool have_scenario = !o.scenario.empty();
  if (have_scenario) {
    if (o.scenario == "-") return usage_error("serve reads statements from standard input; give the scenario as a file");
    if (!load_scenario(o.scenario, sc, err)) {
      std::cerr << err << "\n";
      return 2;
    }
  } else {
    sc.file = "(none)";
    sc.end = 0;
  }
  if (!o.svg.empty()) return usage_error("--svg is for run");
  std::unique_ptr<CanBridge> bridges[3];
  for (int bus = 1; bus <= 2; ++bus) {
    if (o.can[bus].empty()) continue;
    bridges[bus] = CanBridge::open(bus, o.can[bus], err);
    if (!bridges[bus]) return usage_error("--can" + std::to_string(bus) + ": " + err);
  }
  MonitorBridge monitor;
  const bool have_monitor = !o.monitor.empty();
  if (have_monitor && !monitor.open(o.monitor, err)) return usage_error("--monitor: " + err);
  Outputs out;
  if (!out.open(o, err)) return usage_error(err);

  if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::cerr << "brenlo-sim: cannot create a pipe\n";
    return 1;
  }
  g_stop = 0;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  sim::clear_faults();
  out.attach();
  for (int bus = 1; bus <= 2; ++bus) {
    if (bridges[bus]) sim::kernel().add_observer(bridges[bus].get());
  }
  sim::kernel().power_on();
  Timeline tl(sc);
  apply_at_power_on(tl);
  OutFile &tf = out.trace_file;
  const OutsideLog log = [&tf](const std::string &st) {
    tf.line(sim::format_time(sim::kernel().now()) + " outside " + st);
  };

  // Virtual time follows the wall clock from an anchor. A board that cannot
  // keep up runs flat out in short slices, so input is still read often, and
  // the anchor slips instead of the lag growing without end.
  int64_t anchor_wall = wall_ns();
  sim::Time anchor_virtual = 0;
  const long double units_per_ns = static_cast<long double>(o.speed) * sim::kUnitsPerSecond / 1e9L;
  const sim::Time max_slice =
      std::clamp<sim::Time>(static_cast<sim::Time>(units_per_ns * 10e6L), sim::ms(1), sim::ms(100));
  bool behind = false;
  auto target = [&]() {
    const int64_t wall = wall_ns();
    const sim::Time now = sim::kernel().now();
    sim::Time t = anchor_virtual + static_cast<sim::Time>(static_cast<long double>(wall - anchor_wall) * units_per_ns);
    behind = t > now + max_slice;
    if (behind) {
      t = now + max_slice;
      anchor_wall = wall;
      anchor_virtual = t;
    }
    return t;
  };
  std::string pending;
  bool discarding = false;
  int stdin_line = 0;
  bool stdin_open = true;
  bool quit = false;
  while (!quit && g_stop == 0) {
    advance(tl, target());
    tf.flush();
    // Sleep until input, the next scenario statement, or a short slice so
    // the board's frames go out close to their virtual time.
    int timeout_ms = behind ? 0 : 2;
    if (tl.next() != sim::kNever) {
      const long double wait_ns = static_cast<long double>(tl.next() - sim::kernel().now()) / units_per_ns;
      if (wait_ns < 2e6L) timeout_ms = wait_ns <= 0 ? 0 : 1;
    }
    struct pollfd fds[5];
    int n = 0;
    fds[n++] = {g_wake[0], POLLIN, 0};
    const int stdin_at = stdin_open ? n : -1;
    if (stdin_open) fds[n++] = {0, POLLIN, 0};
    // Outside input waits in its pseudo-terminal or socket while the line
    // still has plenty to send: a fast writer cannot pile up memory here,
    // and the bytes cannot go faster than the line anyway.
    int bridge_at[3] = {-1, -1, -1};
    for (int bus = 1; bus <= 2; ++bus) {
      if (bridges[bus] && sim::can_bus(bus).queued() < kMaxQueuedFrames) {
        bridge_at[bus] = n;
        fds[n++] = {bridges[bus]->fd(), POLLIN, 0};
      }
    }
    const bool monitor_room = have_monitor && sim::monitor_line().queued() < kMaxQueuedChars;
    const int monitor_at = monitor_room ? n : -1;
    if (monitor_room) fds[n++] = {monitor.fd(), POLLIN, 0};
    const int r = poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (r < 0 && errno != EINTR) break;
    if (g_stop != 0) break;
    // What was read enters at the virtual time of its reading.
    advance(tl, target());
    if (r <= 0) continue;
    if (stdin_at >= 0 && (fds[stdin_at].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[4096];
      const ssize_t got = read(0, buf, sizeof buf);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        // nothing after all
      } else {
        if (got <= 0) {
          // End of input: a last line without its newline still counts.
          stdin_open = false;
          quit = true;
          if (!pending.empty()) pending += '\n';
        } else {
          pending.append(buf, static_cast<size_t>(got));
        }
        if (pending.size() > kMaxLine && pending.find('\n') == std::string::npos) {
          std::cerr << "stdin:" << stdin_line + 1 << ": line too long, dropped\n";
          pending.clear();
          discarding = true;
        }
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          const std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          ++stdin_line;
          if (discarding) {
            discarding = false;  // the rest of the over-long line
            continue;
          }
          Statement st;
          std::string msg;
          if (!parse_statement(line, st, msg, true)) {
            if (!msg.empty()) std::cerr << "stdin:" << stdin_line << ": " << msg << "\n";
            continue;
          }
          if (st.kind == Kind::Quit) {
            quit = true;
            break;
          }
          log(st.text);
          apply(st);
        }
      }
    }
    for (int bus = 1; bus <= 2; ++bus) {
      if (bridge_at[bus] >= 0 && (fds[bridge_at[bus]].revents & POLLIN) != 0) {
        if (!bridges[bus]->pump(log)) std::cerr << "brenlo-sim: the can" << bus << " link failed\n";
      }
    }
    if (monitor_at >= 0 && (fds[monitor_at].revents & POLLIN) != 0) monitor.pump(log);
  }
  for (int bus = 1; bus <= 2; ++bus) {
    if (bridges[bus]) sim::kernel().remove_observer(bridges[bus].get());
  }
  out.detach();
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  close(g_wake[0]);
  close(g_wake[1]);
  if (!out.finish(sim::kernel().now(), "brenlo-sim serve", err)) {
    std::cerr << "brenlo-sim: " << err << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

// --- Shared --------------------------------------------------------------------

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
      break;
  }
}

void run_scenario(const Scenario &sc) {
  sim::clear_faults();
  sim::kernel().power_on();
  Timeline tl(sc);
  apply_at_power_on(tl);
  advance(tl, sc.end);
}

bool load_scenario(const std::string &path, Scenario &out, std::string &err) {
  std::string text;
  std::string name = path;
  if (path == "-") {
    name = "stdin";
    std::ostringstream ss;
    ss << std::cin.rdbuf();
    text = ss.str();
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      err = "brenlo-sim: cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  ParseError pe;
  if (!parse_scenario(text, name, out, pe)) {
    err = pe.str();
    return false;
  }
  return true;
}

namespace {
int dispatch(int argc, char **argv);
}  // namespace

int main_words(std::vector<std::string> words) {
  words.insert(words.begin(), "brenlo-sim");
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return main_entry(static_cast<int>(words.size()), argv.data());
}

int main_entry(int argc, char **argv) {
  try {
    return dispatch(argc, argv);
  } catch (const std::exception &e) {
    std::cerr << "brenlo-sim: internal failure: " << e.what() << "\n";
    return 1;
  }
}

namespace {
int dispatch(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage_error("no command");
  if (args[0] == "--help" || args[0] == "-h") {
    std::cout << kUsage << kHelp;
    return 0;
  }
  if (args[0] == "--version") {
    std::cout << "brenlo-sim " BRENLO_TOOL_VERSION "\n";
    return 0;
  }
  Options o;
  o.command = args[0];
  if (o.command != "run" && o.command != "serve") return usage_error("unknown command '" + o.command + "'");
  const bool serve = o.command == "serve";
  bool have_scenario = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string a = args[i];
    std::string value;
    bool inline_value = false;
    if (a.rfind("--", 0) == 0) {
      const size_t eq = a.find('=');
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
        a = a.substr(0, eq);
        inline_value = true;
      }
      if (a == "--help") {
        std::cout << kUsage << kHelp;
        return 0;
      }
      std::string *slot = nullptr;
      if (a == "--trace") slot = &o.trace;
      else if (a == "--candump") slot = &o.candump;
      else if (a == "--vcd") slot = &o.vcd;
      else if (a == "--svg") slot = &o.svg;
      else if (serve && a == "--can1") slot = &o.can[1];
      else if (serve && a == "--can2") slot = &o.can[2];
      else if (serve && a == "--monitor") slot = &o.monitor;
      else if (serve && a == "--speed") slot = &value;
      else return usage_error("unknown option '" + a + "' for " + o.command);
      if (!inline_value) {
        if (i + 1 >= args.size()) return usage_error("option " + a + " needs a value");
        value = args[++i];
      }
      if (value.empty()) return usage_error("option " + a + " needs a value");
      if (a == "--speed") {
        if (!parse_speed(value, o.speed)) return usage_error("--speed wants a number above 0, up to 1000000");
      } else {
        *slot = value;
      }
      continue;
    }
    if (have_scenario) return usage_error("more than one scenario");
    o.scenario = a;
    have_scenario = true;
  }
  if (!serve && !have_scenario) return usage_error("run needs a scenario");
  return serve ? cmd_serve(o) : cmd_run(o);
}
}  // namespace

}  // namespace brenlo_tool
