// brenlo-sim: `run` and `serve`.
#include "cli.h"

#include "emulated.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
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
#include "pacer.h"
#include "panel/panel.h"
#include "watch.h"
#include "core/kernel.h"
#include "core/ops.h"
#include "core/trace.h"
#include "world/analog.h"
#include "world/can_bus.h"
#include "world/serial_line.h"
#include "world/world.h"
#include "gdb_server.h"
#include "writers.h"

namespace brenlo_tool {

namespace {

// Parses the command line and drives the simulated board through one of two loops, `run` or
// `serve`. dispatch fills an Options, loads the ARM image and the debugger link when asked for,
// and hands over to cmd_run or cmd_serve. Both open the scenario, check that no output lands on an
// input or on another output, attach observers to the kernel, power it on and advance a Timeline
// slice by slice. Signals, the panel, standard input and the CAN bridges act only between slices,
// so virtual time moves in one thread of control. Outputs are detached and finished at the time
// the board reached, also after a signal or a failed scenario.
const char kUsage[] =
    "usage: brenlo-sim run   [--image ELF [--gdb HOST:PORT]] [--profile FILE] [--panel HOST:PORT [--speed X]]\n"
    "                        [--trace FILE] [--candump FILE] [--vcd FILE] [--svg FILE] SCENARIO\n"
    "       brenlo-sim serve [--image ELF [--gdb HOST:PORT]] [--speed X] [--panel HOST:PORT] [--can1 BRIDGE]\n"
    "                        [--can2 BRIDGE] [--monitor pty:PATH] [--trace FILE] [--candump FILE] [--vcd FILE]\n"
    "                        [SCENARIO]\n"
    "       brenlo-sim --help | --version\n";

// Some figures here repeat limits set in code and must change with them: the 64 clients are
// CanBridge::kMaxClients, and the 60 s of idle time are CanBridge::kIdleNs.
const char kHelp[] =
    "\n"
    "Runs the brenlo firmware, from power-on, on the simulated I/O board.\n"
    "\n"
    "run     simulates as fast as it can until the scenario's `end`; SCENARIO is a\n"
    "        file or - for standard input. The trace goes to standard output\n"
    "        unless --trace names a file. SIGINT or SIGTERM stop it at the current\n"
    "        virtual time with every output complete up to there (status 130/143);\n"
    "        on a terminal, a long run shows its progress on standard error.\n"
    "serve   paces virtual time to the wall clock (--speed X: X times faster),\n"
    "        applies the scenario's timed statements, and applies statements read\n"
    "        from standard input at once; ends on `quit`, the scenario's `end`,\n"
    "        SIGINT or SIGTERM. The end of standard input only ends the\n"
    "        statements, so serve runs in the background too. Input from outside\n"
    "        enters at the virtual time it is read and is traced as\n"
    "        `T outside STATEMENT`. When the host cannot keep the pace, serve says\n"
    "        so on standard error and runs as fast as it can.\n"
    "\n"
    "  --image ELF       run the ARM image (build/stm32f407/brenlo.elf) on an emulated\n"
    "                    Cortex-M4F over the same models, instead of the firmware\n"
    "                    compiled for the host\n"
    "  --gdb HOST:PORT   with --image: a GDB server for gdb-multiarch (target remote\n"
    "                    HOST:PORT); the board waits at its first instruction for\n"
    "                    the debugger and stands still, in virtual time, while it\n"
    "                    holds the core. HOST empty: this host only (127.0.0.1);\n"
    "                    PORT 0: any free port, said on standard error. One\n"
    "                    debugger at a time; after it detaches the board runs on.\n"
    "                    `monitor help` lists its commands (reset, time, regs\n"
    "                    PERIPH, and any scenario statement)\n"
    "  --profile FILE    with --image: where the core's time went, per handler and\n"
    "                    for the main loop; a summary goes to standard error\n"
    "  --trace FILE      the trace (one event per line)\n"
    "  --candump FILE    every frame on both buses: (SECONDS) canN ID#DATA\n"
    "  --vcd FILE        value change dump of pins, lights, fan and timer channels\n"
    "  --svg FILE        timing diagram of the run (run only)\n"
    "  --speed X         serve, run --panel: virtual seconds per wall second\n"
    "                    (default 1)\n"
    "  --can1/--can2 B   serve: slcan:PATH (a pseudo-terminal linked at PATH,\n"
    "                    speaking the serial-line CAN protocol at 125 kbit/s),\n"
    "                    socketcan:IFACE (a Linux CAN interface), or\n"
    "                    socketcand:HOST:PORT (the socketcand protocol over TCP,\n"
    "                    up to 64 clients; the bus is named can1 or can2; a\n"
    "                    client idle for 60 s of wall time, or reading nothing\n"
    "                    of what it is sent, is cut off; the environment's\n"
    "                    BRENLO_SIM_SOCKETCAND_IDLE=SECONDS sets that idle time,\n"
    "                    0 for none)\n"
    "  --monitor pty:P   serve: a pseudo-terminal for the insulation monitor's line\n"
    "  --panel HOST:PORT a live web page of the board at http://HOST:PORT/ (lights,\n"
    "                    contactors, fans, temperatures, inputs, the monitor, CAN\n"
    "                    frames decoded with docs/brenlo.dbc), updated 25 times a\n"
    "                    second of wall time, with controls that are scenario\n"
    "                    statements (traced as `T outside STATEMENT`), pause,\n"
    "                    resume, speed, and saving the page's statements as a\n"
    "                    scenario for `run`; HOST is an IPv4 address, loopback\n"
    "                    (127.0.0.1) unless another is named, and then said on\n"
    "                    standard error; port 0 takes a free one; the URL goes\n"
    "                    to standard error. With run, paces to --speed as serve\n"
    "                    does\n"
    "\n"
    "Scenario statements (`at TIME S`, `every PERIOD from TIME [to TIME] S`,\n"
    "`end TIME`; times like 2h, 5min, 31s, 250ms, 10us):\n"
    "  input USER_INn high|low          analog tempN VOLTSV|CODE\n"
    "  can1|can2 ID#DATA                can1|can2 line ok|no-ack|short\n"
    "  serial HEX                       serial-error framing|noise\n"
    "  reset                            fail OPERATION [COUNT]\n"
    "  replay can1|can2 CANDUMP-LOG     watch NAME ...\n"
    "  (serve, standard input only) quit\n"
    "\n"
    "`replay` sends a candump log's frames (other than the board's own, 0A100100\n"
    "and 0A100102) so that each completes at TIME plus its offset from the log's\n"
    "first frame.\n"
    "\n"
    "Exit status: 0 done, 2 bad arguments or scenario, 1 internal failure,\n"
    "130/143 run stopped by SIGINT/SIGTERM.\n";

// Joins the usage, the fixed help and a list of operations asked from the simulator at run time,
// so a newly failable operation shows up without an edit here.
std::string help_text() {
  // Only what the firmware itself calls and can see fail.
  std::string ops =
      "\nOperations `fail` takes (those the firmware calls that report a status; a\n"
      "failure stays armed, across resets, until the firmware makes the call):\n ";
  // col counts the characters already on the current line. It starts at 1 because the text above
  // ends in a newline and one space.
  size_t col = 1;
  for (const std::string &op : sim::failable_ops()) {
    const size_t n = op.size() + 1;
    // Each name costs its length plus the space before it. At col 70 an 8-letter name would need
    // 79 columns, so it starts a new line instead; a 7-letter one still fits at exactly 78.
    if (col + n > 78) {
      ops += "\n ";
      col = 1;
    }
    ops += " ";
    ops += op;
    col += n;
  }
  ops +=
      "\nUnder --image a failure is injected where the operation's own function is\n"
      "entered: one the image's build inlined, or kept only as a clone (NAME.isra.N,\n"
      "NAME.constprop.N, NAME.part.N), cannot be; its `fail` is a scenario error\n"
      "naming it.";
  return std::string(kUsage) + kHelp + ops + "\n";
}

struct Options {
  std::string command;
  std::string trace, candump, vcd, svg;
  std::string image, profile, gdb;
  // Indexed by bus number, so entries 1 and 2 are used and entry 0 stays empty.
  std::string can[3];
  std::string monitor;
  std::string panel;
  double speed = 1.0;
  // Tells `--speed 1` from the default of 1.0, which dispatch needs in order to refuse the option
  // where it has no effect.
  bool speed_given = false;
  std::string scenario;
};

// Returns the exit status 2, so that a caller can report and leave in one `return` statement.
int usage_error(const std::string &msg) {
  std::cerr << "brenlo-sim: " << msg << "\n" << kUsage;
  return 2;
}

// Accepts plain decimals such as `2`, `.5` or `0.25`; signs, spaces and exponents like `1e3` are
// refused. On a range error out has already been overwritten, so a caller must not use it after
// false.
bool parse_speed(const std::string &s, double &out) {
  if (s.empty() || s.size() > 12) return false;
  size_t dots = 0;
  for (char c : s) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  // With a lone dot excluded and at most 12 digits and dots left, std::stod has something to
  // convert and cannot overflow, so it does not throw here.
  if (dots > 1 || s == ".") return false;
  out = std::stod(s);
  return out > 0 && out <= 1e6;
}

// Where an output lands: the file when it exists, else its directory and
// name (two new outputs of one name are one file too).
struct OutPlace {
  // The device and inode of the file itself when it exists, otherwise those of the directory it
  // would be created in.
  FileId id;
  // Empty for an existing file. Both fields must be compared: two new files in one directory share
  // the id and differ only here.
  std::string name;
  bool device = false;  // a terminal or /dev/null: shared harmlessly
};

// Asks the file system rather than comparing path text, so `out.txt`, `./out.txt` and a symbolic
// link to it all come out as one place. `-` stands for standard output, which is looked up by its
// descriptor.
bool place_of(const std::string &path, OutPlace &p) {
  struct stat sb;
  if (path == "-" ? fstat(1, &sb) == 0 : stat(path.c_str(), &sb) == 0) {
    p.id = {static_cast<uint64_t>(sb.st_dev), static_cast<uint64_t>(sb.st_ino)};
    p.device = S_ISCHR(sb.st_mode);
    return true;
  }
  const size_t slash = path.rfind('/');
  // `a/b.txt` gives the directory `a`, `/b.txt` gives `/`, and a bare `b.txt` gives `.`.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (stat(dir.c_str(), &sb) != 0) return false;  // unwritable: opening says why
  p.id = {static_cast<uint64_t>(sb.st_dev), static_cast<uint64_t>(sb.st_ino)};
  // Without a slash, npos + 1 wraps round to 0 and the whole path is taken as the name.
  p.name = path.substr(slash + 1);
  return true;
}

// An output on an input would cut it short before the run has read it, and
// two outputs on one file would interleave: refused before anything is
// written, through whatever names or links reach the file.
OutputPaths output_paths(const Options &o) { return {o.trace.empty() ? "-" : o.trace, o.candump, o.vcd, o.svg}; }

// Compares each named output first with the files the run reads, then with the outputs accepted
// before it. It must be called before Outputs::open; err names both sides of the clash.
bool outputs_apart(const Options &o, const ScenarioFile &sf, std::string &err) {
  std::vector<std::pair<std::string, FileId>> inputs = sf.inputs();
  if (!o.image.empty()) {
    struct stat sb;
    if (stat(o.image.c_str(), &sb) == 0) {
      inputs.emplace_back("the image " + shown(o.image), FileId{static_cast<uint64_t>(sb.st_dev),
                                                                  static_cast<uint64_t>(sb.st_ino)});
    }
  }
  const std::pair<const char *, const std::string *> outs[] = {
      {"--trace", &o.trace}, {"--candump", &o.candump}, {"--vcd", &o.vcd}, {"--svg", &o.svg}, {"--profile", &o.profile}};
  std::vector<std::pair<std::string, OutPlace>> seen;
  // Standard output takes the trace unless --trace names a file.
  OutPlace std_out;
  // A trace on a terminal is left out of the comparison, so another output may share the terminal.
  // A trace redirected to a file is kept, which catches `--vcd x.vcd > x.vcd`.
  if (o.trace.empty() && place_of("-", std_out) && !std_out.device) seen.emplace_back("standard output", std_out);
  for (const auto &[option, path] : outs) {
    if (path->empty()) continue;
    OutPlace p;
    // A place that cannot be looked up is passed over, because opening the file reports the
    // reason.
    if (!place_of(*path, p) || p.device) continue;
    const std::string what = std::string(option) + " " + shown(*path);
    for (const auto &in : inputs) {
      // A non-empty name means the output does not exist yet, so it cannot be an input; its id is
      // that of a directory.
      if (p.name.empty() && p.id == in.second) {
        err = what + " is " + in.first + "; give the output another file";
        return false;
      }
    }
    for (const auto &[other, q] : seen) {
      if (p.id == q.id && p.name == q.name) {
        err = what + " is the same file as " + other + "; give each output its own";
        return false;
      }
    }
    seen.emplace_back(what, p);
  }
  return true;
}

// A signal handler may portably write only an object of this type. Zero means that no stop was
// asked for.
volatile sig_atomic_t g_stop = 0;  // the signal that asked us to stop

// The pipe that wakes serve's ppoll. A signal arriving after the loop has tested g_stop but before
// ppoll starts would otherwise go unnoticed until the wait ended. Both ends are -1 outside serve.
int g_wake[2] = {-1, -1};

// Does only what is allowed in a signal handler: it stores a flag and calls write. The pipe is
// non-blocking, so the handler cannot hang, and nobody needs to drain it because the loop ends
// once g_stop is set.
void on_signal(int sig) {
  g_stop = sig;
  const char c = 0;
  if (g_wake[1] >= 0) (void)!write(g_wake[1], &c, 1);
}

// SIGINT and SIGTERM only set a flag: the run stops between two slices, so
// every output ends on whole lines.
struct StopSignals {
  struct sigaction old_int, old_term;
  // Clears a stop left by an earlier run in this process, then installs the handler without
  // SA_RESTART. The destructor puts back whatever handlers were there before.
  StopSignals() {
    g_stop = 0;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
  }
  ~StopSignals() {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
  }
};

// The monotonic clock does not jump when the time of day is set, so pacing stays steady. Only
// differences between two readings mean anything.
int64_t wall_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Gives the two largest units only: 3725 s becomes `1 h 02 min`, 95 s becomes `1 min 35 s`, and 42
// s stays `42 s`.
std::string duration_text(double s) {
  char buf[64];
  if (s >= 3600) std::snprintf(buf, sizeof buf, "%d h %02d min", static_cast<int>(s / 3600), static_cast<int>(s / 60) % 60);
  else if (s >= 60) std::snprintf(buf, sizeof buf, "%d min %02d s", static_cast<int>(s / 60), static_cast<int>(s) % 60);
  else std::snprintf(buf, sizeof buf, "%.0f s", s);
  return buf;
}

// Progress of a long run on a terminal: one line, redrawn in place.
class Progress {
 public:
  explicit Progress(sim::Time end) : end_(end), on_(isatty(2) != 0), start_(wall_ns()), next_(start_ + kFirst) {}
  // Clearing on destruction leaves an empty line for the messages that cmd_run prints after the
  // block holding this object.
  ~Progress() { clear(); }
  void tick(int64_t wall) {
    // Called after every slice, so the common case has to be cheap: nothing is drawn off a
    // terminal, before the first 2 s, or within 250 ms of the last redraw.
    if (!on_ || wall < next_) return;
    next_ = wall + kEvery;
    const double done = sim::to_seconds(sim::kernel().now());
    const double total = sim::to_seconds(end_);
    const double spent = static_cast<double>(wall - start_) / 1e9;
    // The average speed since the start also gives the time left. With 100 of 600 s done in 4 s of
    // wall time, the speed is 25x and (600 - 100) / 25 leaves 20 s.
    const double speed = spent > 0 ? done / spent : 0;
    char buf[160];
    std::snprintf(buf, sizeof buf, "\rbrenlo-sim: %.1f of %.1f s simulated, %.0fx, %s left ", done, total, speed,
                  speed > 0 ? duration_text((total - done) / speed).c_str() : "?");
    std::string line = buf;
    // A line shorter than an earlier one is padded with spaces, or the end of the longer one would
    // stay on the screen.
    if (line.size() < width_) line.append(width_ - line.size(), ' ');
    width_ = std::max(width_, line.size());
    (void)!::write(2, line.data(), line.size());
    shown_ = true;
  }
  void clear() {
    if (!shown_) return;
    std::string blank = "\r" + std::string(width_, ' ') + "\r";
    (void)!::write(2, blank.data(), blank.size());
    shown_ = false;
  }

 private:
  static constexpr int64_t kFirst = 2'000'000'000;  // quiet for short runs
  static constexpr int64_t kEvery = 250'000'000;
  sim::Time end_;
  bool on_;
  int64_t start_, next_;
  size_t width_ = 0;
  bool shown_ = false;
};

// The page's side of a run: its statements enter at the next whole
// microsecond and are traced as outside statements are; pause, resume and
// a new speed take the pace up again from where the board is.
struct PanelLink {
  std::unique_ptr<Panel> panel;
  bool paused = false;
  double speed = 1;
  std::vector<PanelAction> actions;

  bool open(const std::string &address, double initial_speed, std::string &err) {
    speed = initial_speed;
    // The opener is a pointer that stays null when the panel is not built in, so this file links
    // either way and the option fails with a clear message.
    if (g_panel_opener == nullptr) {
      err = "--panel: this brenlo-sim is built without the panel (libwebsockets was missing)";
      return false;
    }
    panel = g_panel_opener(address, err);
    if (!panel) return false;
    std::cerr << "brenlo-sim: panel at " << panel->url() << "\n";
    return true;
  }
  explicit operator bool() const { return panel != nullptr; }
  // The kernel keeps a pointer to the panel's observer, so each attach needs its detach before the
  // panel is destroyed.
  void attach() {
    if (panel) sim::kernel().add_observer(&panel->observer());
  }
  void detach() {
    if (panel) sim::kernel().remove_observer(&panel->observer());
  }
  // Called once per loop pass, paused or not, since a paused board must still hear Resume. Actions
  // are taken in the order the page gave them.
  void pass(Timeline &tl, Pacer &pacer, const OutsideLog &log) {
    if (!panel) return;
    actions.clear();
    panel->tick(wall_ns(), speed, paused, actions);
    sim::Kernel &k = sim::kernel();
    for (PanelAction &a : actions) {
      switch (a.kind) {
        case PanelAction::Apply: {
          const sim::Time t = next_whole_us(k.now());
          // The board moves to t before the statement is logged, because log stamps the line with
          // the kernel's current time. Logging first would trace a time earlier than the one at
          // which the statement takes effect.
          advance(tl, t, &g_stop);
          log(a.st.text);
          apply(a.st);
          panel->applied(a.st, k.now());
          break;
        }
        case PanelAction::Pause:
          paused = true;
          break;
        case PanelAction::Resume:
          // A fresh pacer starts from now on both clocks, so the wall time spent paused is not
          // caught up afterwards. A Resume while running leaves the pace alone.
          if (paused) pacer = Pacer(speed, wall_ns(), k.now());
          paused = false;
          break;
        case PanelAction::Speed:
          speed = a.speed;
          // Starting anew from this instant applies the new speed only to time still to come, not
          // to what has already passed.
          pacer = Pacer(speed, wall_ns(), k.now());
          break;
      }
    }
  }
  // How long the loop may wait: a paused board waits for the page.
  int64_t wait_ns(const Pacer &pacer) const { return paused ? 5'000'000 : pacer.wait_ns(sim::kernel().now()); }
};

// A log or scenario that cannot be read mid-run is the scenario's error:
// statements or frames left out would make a run that did not happen.
int run_failed(const std::string &why, sim::Time at) {
  std::cerr << "brenlo-sim: " << why << " at " << sim::format_time(at) << " s; the run stopped there\n";
  return 2;
}

// Returns the exit status. Everything that can be refused is refused before power-on; from then on
// a failure or signal only ends the loop, and the outputs are still finished before the status is
// chosen.
int cmd_run(const Options &o, GdbLink &gdb) {
  ScenarioFile sf;
  std::string err;
  if (!sf.open(o.scenario, err)) {
    std::cerr << err << "\n";
    return 2;
  }
  // Has to come before out.open, which opens the output files: a clash found later could already
  // have cost an input its contents.
  if (!outputs_apart(o, sf, err)) return usage_error(err);
  Outputs out;
  if (!out.open(output_paths(o), err)) return usage_error(err);
  PanelLink link;
  if (!o.panel.empty() && !link.open(o.panel, o.speed, err)) return usage_error(err);
  // The diagram's span comes from the scenario's planned end, as the time at which a run stops
  // early is not known yet.
  if (out.svg) out.svg->set_span(sf.end());
  out.attach();
  link.attach();
  sim::Time stopped = sf.end();
  int sig = 0;
  std::string run_error;
  {
    StopSignals signals;
    Progress progress(sf.end());
    // An armed failure outlives resets until the firmware makes the call, and main_words lets one
    // process make several runs, so leftovers are cleared before the board starts.
    sim::clear_faults();
    sim::kernel().power_on();
    try {
      Timeline tl(sf);
      apply_at_power_on(tl);
      // Slices of virtual time short enough that a signal is acted on at
      // once; how the run is cut does not change what it does.
      const sim::Time slice = sim::ms(20);
      Pacer pacer(o.speed, wall_ns());
      OutFile &tf = out.trace_file;
      // The time is read when the line is written, so a caller must bring the board to the right
      // moment before it logs.
      const OutsideLog log = [&tf](const std::string &st) {
        tf.line(sim::format_time(sim::kernel().now()) + " outside " + st);
      };
      gdb.set_log(log);
      while (sim::kernel().now() < sf.end()) {
        if (g_stop != 0) break;
        if (!link) {
          // Without a page there is no waiting: each pass simulates up to 20 ms more. Near the end
          // the slice is cut, so a run ending at 31 s goes from 30.99 to 31 and not to 31.01.
          advance(tl, std::min(sf.end(), sim::kernel().now() + slice), &g_stop);
          progress.tick(wall_ns());
          continue;
        }
        // With a page watching, the run keeps the pace serve keeps.
        link.pass(tl, pacer, log);
        if (!link.paused) {
          std::string note;
          // The wall time during which the debugger held the core goes to the pacer before it
          // picks a target, since virtual time stood still meanwhile.
          pacer.hold(gdb.take_held_ns());
          const sim::Time t = pacer.target(wall_ns(), sim::kernel().now(), note);
          if (!note.empty()) std::cerr << note;
          advance(tl, std::min(sf.end(), t), &g_stop);
        }
        const int64_t wait = link.wait_ns(pacer);
        // A timespec needs its nanoseconds below one second: 1,500,000,000 ns is split into 1 s
        // and 500,000,000 ns.
        struct timespec ts = {static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
        if (wait > 0) nanosleep(&ts, nullptr);
      }
    } catch (const RunError &e) {
      // Kept for later instead of returning here, so that the observers are detached and the
      // outputs completed up to the failure.
      run_error = e.what();
    }
    sig = g_stop;
    // The time really reached, which a signal or a failed file can put before sf.end(); the
    // outputs are finished with this value.
    stopped = sim::kernel().now();
  }
  link.detach();
  out.detach();
  if (!o.profile.empty()) {
    if (!sim::emulated::write_profile(o.profile)) std::cerr << "brenlo-sim: cannot write " << o.profile << "\n";
    std::cerr << sim::emulated::profile_summary();
  }
  // The order of these checks ranks the exit statuses. An output that could not be finished gives
  // 1 even if the run also failed (2) or was stopped by a signal.
  if (!out.finish(stopped, "brenlo-sim run " + sf.name(), err)) {
    std::cerr << "brenlo-sim: " << err << "\n";
    return 1;
  }
  if (!run_error.empty()) return run_failed(run_error, stopped);
  if (sig != 0) {
    std::cerr << "brenlo-sim: stopped by " << (sig == SIGINT ? "SIGINT" : "SIGTERM") << " at "
              << sim::format_time(stopped) << " s; the outputs are complete up to there\n";
    // SIGINT is 2 and SIGTERM is 15, giving the 130 and 143 that the help text promises.
    return 128 + sig;
  }
  return 0;
}

// --- serve -----------------------------------------------------------------------

constexpr size_t kMaxQueuedFrames = 64;
// Once this many characters wait for the monitor's line, its pseudo-terminal is not polled until
// some have gone out.
constexpr size_t kMaxQueuedChars = 4096;
// The most text from standard input kept while waiting for its newline.
constexpr size_t kMaxLine = 65536;

// Canonical form of a link path, for telling two names of one place apart.
std::string canonical_link(const std::string &bridge) {
  const size_t colon = bridge.find(':');
  if (colon == std::string::npos) return bridge;
  const std::string kind = bridge.substr(0, colon);
  if (kind != "slcan" && kind != "pty") return bridge;
  return "pty:" + absolute_link_path(bridge.substr(colon + 1));
}

// Serves until `quit`, the scenario's end, a signal or a failed scenario file. One pass steps the
// board to the wall clock, lets panel and bridges act, waits for input or for the next step, steps
// again and takes the input. A signal is a normal way to end here, so it returns 0, unlike in
// cmd_run.
int cmd_serve(const Options &o, GdbLink &gdb) {
  std::string err;
  ScenarioFile sf;
  Scenario none;
  none.file = "(none)";
  // Practically no end: one below kNever, so the tests against end need no special case when there
  // is no scenario.
  none.end = sim::kNever - 1;
  const bool have_scenario = !o.scenario.empty();
  if (have_scenario) {
    if (o.scenario == "-") return usage_error("serve reads statements from standard input; give the scenario as a file");
    if (!sf.open(o.scenario, err)) {
      std::cerr << err << "\n";
      return 2;
    }
  }
  if (!o.svg.empty()) return usage_error("--svg is for run");
  if (!outputs_apart(o, sf, err)) return usage_error(err);
  // One place for two links would have both buses answer there.
  {
    std::vector<std::pair<std::string, std::string>> links;
    if (!o.can[1].empty()) links.push_back({"--can1", canonical_link(o.can[1])});
    if (!o.can[2].empty()) links.push_back({"--can2", canonical_link(o.can[2])});
    if (!o.monitor.empty()) links.push_back({"--monitor", canonical_link(o.monitor)});
    for (size_t i = 0; i < links.size(); ++i) {
      for (size_t j = i + 1; j < links.size(); ++j) {
        if (links[i].second == links[j].second) {
          return usage_error(links[i].first + " and " + links[j].first + " name the same link (" +
                             shown(links[i].second) + "); give each its own");
        }
      }
    }
  }
  // Indexed by bus number like Options::can, with entry 0 always null. They outlive the block
  // below, which takes them off the kernel's observer list before they are destroyed.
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
  if (!out.open(output_paths(o), err)) return usage_error(err);
  PanelLink link;
  if (!o.panel.empty() && !link.open(o.panel, o.speed, err)) return usage_error(err);

  // Created before StopSignals installs the handler and closed after its block has ended, so the
  // handler never writes to a descriptor that is already closed.
  if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::cerr << "brenlo-sim: cannot create a pipe\n";
    return 1;
  }
  // Writing to a client or pipe that has gone then fails with EPIPE, where the default action
  // would end the whole process.
  signal(SIGPIPE, SIG_IGN);
  const sim::Time end = have_scenario ? sf.end() : none.end;
  std::string run_error;
  {
    StopSignals signals;
    sim::clear_faults();
    out.attach();
    link.attach();
    // Added before power-on, so that clients outside also see what the board sends from its first
    // instant.
    for (int bus = 1; bus <= 2; ++bus) {
      if (bridges[bus]) sim::kernel().add_observer(bridges[bus].get());
    }
    sim::kernel().power_on();
    // The scenario and its replays stop the run where a file fails.
    auto guarded = [&](auto &&f) {
      try {
        f();
      } catch (const RunError &e) {
        run_error = e.what();
      }
    };
    std::unique_ptr<Timeline> timeline;
    if (have_scenario) guarded([&] { timeline = std::make_unique<Timeline>(sf); });
    // If building the scenario's timeline failed, the empty one takes its place so that tl refers
    // to something. The loop below is not entered then, because run_error is set.
    if (!timeline) timeline = std::make_unique<Timeline>(none);
    Timeline &tl = *timeline;
    guarded([&] { apply_at_power_on(tl); });
    OutFile &tf = out.trace_file;
    const OutsideLog log = [&tf](const std::string &st) {
      tf.line(sim::format_time(sim::kernel().now()) + " outside " + st);
    };

    gdb.set_log(log);
    Pacer pacer(o.speed, wall_ns());
    std::string pending;
    bool discarding = false;
    int stdin_line = 0;
    bool stdin_open = true;
    bool quit = false;
    std::vector<struct pollfd> fds;
    auto step = [&]() {
      // While paused, virtual time stays put, but the loop keeps turning to serve the panel, the
      // bridges and standard input.
      if (link.paused) return sim::kernel().now();
      std::string note;
      pacer.hold(gdb.take_held_ns());
      const sim::Time t = std::min(end, pacer.target(wall_ns(), sim::kernel().now(), note));
      if (!note.empty()) std::cerr << note;
      guarded([&] { advance(tl, t, &g_stop); });
      return t;
    };
    while (run_error.empty() && !quit && g_stop == 0 && sim::kernel().now() < end) {
      step();
      link.pass(tl, pacer, log);
      // Written out before the wait, so someone following the trace sees events as they happen and
      // not when a buffer fills.
      tf.flush();
      for (int bus = 1; bus <= 2; ++bus) {
        if (bridges[bus]) bridges[bus]->tick();
      }
      if (sim::kernel().now() >= end) break;
      fds.clear();
      // The wake pipe always takes index 0, which leaves 0 free to mean `not polled` in stdin_at
      // and monitor_at.
      fds.push_back({g_wake[0], POLLIN, 0});
      const size_t stdin_at = stdin_open ? fds.size() : 0;
      if (stdin_open) fds.push_back({0, POLLIN, 0});
      // Outside input waits in its pseudo-terminal or socket while the line
      // still has plenty to send: a fast writer cannot pile up memory here,
      // and the bytes cannot go faster than the line anyway.
      size_t bridge_from[3] = {0, 0, 0}, bridge_to[3] = {0, 0, 0};
      for (int bus = 1; bus <= 2; ++bus) {
        if (!bridges[bus]) continue;
        // A bridge may add several descriptors, one per socketcand client for instance, so its
        // share of fds is kept as the half-open range from bridge_from to bridge_to.
        bridge_from[bus] = fds.size();
        bridges[bus]->poll_fds(fds, sim::can_bus(bus).queued() < kMaxQueuedFrames);
        bridge_to[bus] = fds.size();
      }
      const bool monitor_room = have_monitor && sim::monitor_line().queued() < kMaxQueuedChars;
      const size_t monitor_at = monitor_room ? fds.size() : 0;
      if (monitor_room) fds.push_back({monitor.fd(), POLLIN, 0});
      const int64_t wait = link.wait_ns(pacer);
      struct timespec ts = {static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
      // ppoll takes its timeout in nanoseconds; the whole milliseconds of poll would be too coarse
      // for short steps.
      const int r = ppoll(fds.data(), static_cast<nfds_t>(fds.size()), &ts, nullptr);
      // An interrupted wait is not a failure: it falls through to the g_stop test, and then back
      // to the top of the loop. Other errors end serving.
      if (r < 0 && errno != EINTR) break;
      if (g_stop != 0) break;
      if (r <= 0) continue;
      // What was read enters at the virtual time of its reading.
      step();
      // When the writer of a pipe closes it, there may be POLLHUP without POLLIN. It must be read
      // all the same to see the end of input, or ppoll would return at once for ever.
      if (stdin_at != 0 && (fds[stdin_at].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[4096];
        const ssize_t got = read(0, buf, sizeof buf);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
          // nothing after all
        } else {
          if (got <= 0) {
            // End of input ends the statements only; a last line without
            // its newline still counts.
            stdin_open = false;
            // The added newline lets the loop below treat an unfinished last line like the others.
            if (!pending.empty()) pending += '\n';
          } else {
            pending.append(buf, static_cast<size_t>(got));
          }
          // Only text without a newline is dropped, as complete lines are taken out below. The
          // message adds 1 because a line is counted when its newline arrives; the rest of the
          // dropped line is counted then, once, so later numbers stay right.
          if (pending.size() > kMaxLine && pending.find('\n') == std::string::npos) {
            std::cerr << "stdin:" << stdin_line + 1 << ": line too long, dropped\n";
            pending.clear();
            discarding = true;
          }
          size_t nl;
          // One read may bring several lines or a part of one. Whatever follows the last newline
          // stays in pending for the next read.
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
              // A line that yields no statement and no message is skipped silently.
              if (!msg.empty()) std::cerr << "stdin:" << stdin_line << ": " << msg << "\n";
              continue;
            }
            if (st.kind == Kind::Quit) {
              quit = true;
              break;
            }
            log(st.text);
            // A replay needs the timeline because its frames are spread over virtual time still to
            // come; the other statements act at once.
            if (st.kind != Kind::Replay) {
              apply(st);
              continue;
            }
            try {
              tl.start_replay(st, sim::kernel().now());
            } catch (const RunError &e) {
              // A log named on standard input that cannot be opened costs only that statement,
              // whereas a RunError from the scenario ends the run.
              std::cerr << "stdin:" << stdin_line << ": " << e.what() << "\n";
            }
          }
        }
      }
      for (int bus = 1; bus <= 2; ++bus) {
        bool any = false;
        // Any event counts, errors and hang-ups included, since pump is where a bridge finds out
        // that its link has gone.
        for (size_t i = bridge_from[bus]; i < bridge_to[bus]; ++i) any |= fds[i].revents != 0;
        if (any && !bridges[bus]->pump(log)) std::cerr << "brenlo-sim: the can" << bus << " link failed\n";
      }
      if (monitor_at != 0 && (fds[monitor_at].revents & POLLIN) != 0) monitor.pump(log);
    }
    // Runs however the loop ended. The kernel holds plain pointers to the bridges, which are
    // destroyed when this function returns.
    for (int bus = 1; bus <= 2; ++bus) {
      if (bridges[bus]) sim::kernel().remove_observer(bridges[bus].get());
    }
    link.detach();
    out.detach();
  }
  close(g_wake[0]);
  close(g_wake[1]);
  g_wake[0] = g_wake[1] = -1;
  if (!out.finish(sim::kernel().now(), "brenlo-sim serve", err)) {
    std::cerr << "brenlo-sim: " << err << "\n";
    return 1;
  }
  if (!run_error.empty()) return run_failed(run_error, sim::kernel().now());
  return 0;
}

}  // namespace

namespace {
// Declared ahead because main_entry, which has to be outside the unnamed namespace, calls it
// before its definition.
int dispatch(int argc, char **argv);
}  // namespace

// Runs the tool from a list of words without the program name. That name is inserted before the
// pointers are taken, since an insertion could move the strings and leave the pointers dangling.
int main_words(std::vector<std::string> words) {
  words.insert(words.begin(), "brenlo-sim");
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  // argv ends in a null pointer as it does for main; the count passed on leaves it out.
  argv.push_back(nullptr);
  return main_entry(static_cast<int>(words.size()), argv.data());
}

// Whatever standard exception escapes the commands becomes exit status 1 here, while errors in
// arguments or scenario come back as ordinary return values.
int main_entry(int argc, char **argv) {
  try {
    return dispatch(argc, argv);
  } catch (const std::exception &e) {
    std::cerr << "brenlo-sim: internal failure: " << e.what() << "\n";
    return 1;
  }
}

namespace {
// Checks all the arguments, including which options go together, before it loads an image or opens
// the debugger's port.
int dispatch(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage_error("no command");
  if (args[0] == "--help" || args[0] == "-h") {
    std::cout << help_text();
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
      // Splits at the first `=` only, so `--trace=a=b` names the file `a=b`.
      const size_t eq = a.find('=');
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
        a = a.substr(0, eq);
        inline_value = true;
      }
      if (a == "--help") {
        std::cout << help_text();
        return 0;
      }
      // Points at the field that receives the value. An option the command does not take leaves it
      // null and ends in the `unknown option` error.
      std::string *slot = nullptr;
      if (a == "--trace") slot = &o.trace;
      else if (a == "--image") slot = &o.image;
      else if (a == "--gdb") slot = &o.gdb;
      else if (!serve && a == "--profile") slot = &o.profile;
      else if (a == "--candump") slot = &o.candump;
      else if (a == "--vcd") slot = &o.vcd;
      else if (a == "--svg") slot = &o.svg;
      else if (serve && a == "--can1") slot = &o.can[1];
      else if (serve && a == "--can2") slot = &o.can[2];
      else if (serve && a == "--monitor") slot = &o.monitor;
      else if (a == "--speed") slot = &value;
      else if (a == "--panel") slot = &o.panel;
      else return usage_error("unknown option '" + a + "' for " + o.command);
      if (!inline_value) {
        if (i + 1 >= args.size()) return usage_error("option " + a + " needs a value");
        // The next word is taken whatever it looks like: `--trace --vcd` writes the trace to a
        // file called `--vcd`.
        value = args[++i];
      }
      if (value.empty()) return usage_error("option " + a + " needs a value");
      // For --speed the slot pointed at value itself, merely to mark the option as known; the
      // number is converted and checked here.
      if (a == "--speed") {
        if (!parse_speed(value, o.speed)) return usage_error("--speed wants a number above 0, up to 1000000");
        o.speed_given = true;
      } else {
        *slot = value;
      }
      continue;
    }
    // Words that do not begin with two dashes end up here, including the single `-` that makes
    // `run` read its scenario from standard input.
    if (have_scenario) return usage_error("more than one scenario");
    o.scenario = a;
    have_scenario = true;
  }
  if (!serve && !have_scenario) return usage_error("run needs a scenario");
  if (!serve && o.speed_given && o.panel.empty()) return usage_error("--speed is for serve, or run with --panel");
  if (!o.profile.empty() && o.image.empty()) return usage_error("--profile needs --image");
  if (!o.gdb.empty() && o.image.empty()) return usage_error("--gdb needs --image");
  if (!o.image.empty()) {
    std::string err;
    if (!sim::emulated::use_image(o.image, &err)) {
      std::cerr << "brenlo-sim: --image " << o.image << ": " << err << "\n";
      return 2;
    }
    watch_image(o.image);
  }
  // Exists even without --gdb, because both commands call it on every paced step; it lives here so
  // that it outlasts them.
  GdbLink gdb;
  if (!o.gdb.empty()) {
    std::string err;
    if (!gdb.open(o.gdb, err)) return usage_error(err);
    // Lets the debugger link see that a signal asked for a stop, since the loops test g_stop only
    // between their own steps.
    gdb.set_stop([] { return g_stop != 0; });
  }
  return serve ? cmd_serve(o, gdb) : cmd_run(o, gdb);
}
}  // namespace

}  // namespace brenlo_tool
