// brenlo._board: the simulated board in this process, stepped by Python.
//
// The board is the simulator's process-wide state (the kernel, the models,
// the world, one copy of the firmware's data), so one board is open at a
// time. Python is never called while the firmware's fiber runs: the board's
// events are recorded in C++ and handed over once run_until() is back on the
// host's stack, so no Python exception, signal handler or stack check ever
// meets the fiber. Errors are thrown here, on the host side only.
#include <Python.h>
#include <pthread.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cinttypes>
#include <cstdio>
#include <chrono>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "session.h"
#include "core/kernel.h"
#include "core/ops.h"
#include "core/snapshot.h"
#include "core/trace.h"
#include "models/bxcan.h"
#include "scenario.h"
#include "watch.h"
#include "writers.h"
#include "world/can_bus.h"
#include "world/wiring.h"
#include "world/world.h"

namespace py = pybind11;

namespace {

struct BoardError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The CPUs this module can run the firmware on. The emulated core joins
// this list once it is built in; Board then takes the image.
const std::vector<std::string> &cpus() {
  static const std::vector<std::string> list{"native"};
  return list;
}

struct Frame {
  sim::Time t;
  bool tx;  // sent by the board
  sim::CanFrame f;
};

// Everything the board shows, kept as the trace prints it and as state.
class Recorder : public sim::TraceWriter {
 public:
  Recorder() : TraceWriter([this](const std::string &l) { keep(l); }) {}

  void on_reset(sim::Time t, sim::ResetCause c) override {
    t_ = t;
    TraceWriter::on_reset(t, c);
  }
  void on_input(sim::Time t, std::string_view label, int level) override {
    t_ = t;
    TraceWriter::on_input(t, label, level);
  }
  void on_pin(sim::Time t, std::string_view label, char state) override {
    t_ = t;
    pins_[std::string(label)] = std::string(1, state);
    TraceWriter::on_pin(t, label, state);
  }
  void on_light(sim::Time t, int gun, std::string_view colours) override {
    t_ = t;
    if (gun == 1 || gun == 2) lights_[gun - 1] = std::string(colours);
    TraceWriter::on_light(t, gun, colours);
  }
  void on_pwm(sim::Time t, int fan, int compare) override {
    t_ = t;
    if (fan == 1 || fan == 2) fans_[fan - 1] = compare;
    TraceWriter::on_pwm(t, fan, compare);
  }
  void on_can(sim::Time t, int bus, sim::CanDir dir, const sim::CanFrame &f) override {
    t_ = t;
    if (bus == 1 || bus == 2) {
      frames_[bus].push_back({t, dir == sim::CanDir::Tx, f});
      if (dir == sim::CanDir::Tx) ++sent_[bus];
      // A bus nobody reads keeps its latest frames, as a controller's
      // receive buffer would, only many more of them.
      if (frames_[bus].size() > kMaxFrames) {
        frames_[bus].pop_front();
        ++dropped_[bus];
      }
    }
    TraceWriter::on_can(t, bus, dir, f);
  }
  void on_can_error(sim::Time t, int bus, std::string_view kind) override {
    t_ = t;
    TraceWriter::on_can_error(t, bus, kind);
  }
  void on_can_state(sim::Time t, int bus, std::string_view state) override {
    t_ = t;
    TraceWriter::on_can_state(t, bus, state);
  }
  void on_error_handler(sim::Time t) override {
    t_ = t;
    TraceWriter::on_error_handler(t);
  }
  void on_fault(sim::Time t, std::string_view handler) override {
    t_ = t;
    TraceWriter::on_fault(t, handler);
  }
  void on_var(sim::Time t, std::string_view name, std::string_view value) override {
    t_ = t;
    TraceWriter::on_var(t, name, value);
  }

  // A statement the user applied now, traced as `serve` traces its input
  // and kept for the scenario that repeats the session.
  void outside(const std::string &statement) {
    t_ = sim::kernel().now();
    keep(sim::format_time(t_) + " outside " + statement);
    applied_.push_back({t_, statement});
  }
  const std::vector<std::pair<sim::Time, std::string>> &applied() const { return applied_; }

  void power_on() {
    lines_.clear();
    times_.clear();
    applied_.clear();
    for (int b = 1; b <= 2; ++b) {
      frames_[b].clear();
      sent_[b] = 0;
      dropped_[b] = 0;
    }
    pins_.clear();
    size_t n = 0;
    const sim::PinLabel *labels = sim::pin_labels(&n);
    for (size_t i = 0; i < n; ++i) {
      if (labels[i].role == sim::PinRole::Contactor || labels[i].role == sim::PinRole::PlainOutput) {
        pins_[labels[i].label] = "z";
      }
    }
    lights_[0] = lights_[1] = "dark";
    fans_[0] = fans_[1] = -1;
  }

  // What it shows of the board at a save: the trace up to there, the frames
  // not yet taken, the outputs' states.
  struct View {
    size_t lines = 0;
    size_t applied = 0;
    sim::Time t = 0;
    std::deque<Frame> frames[3];
    uint64_t sent[3] = {0, 0, 0};
    uint64_t dropped[3] = {0, 0, 0};
    std::map<std::string, std::string> pins;
    std::string lights[2];
    int fans[2] = {-1, -1};
  };
  void save(View &v) const {
    v.lines = lines_.size();
    v.applied = applied_.size();
    v.t = t_;
    for (int b = 0; b < 3; ++b) {
      v.frames[b] = frames_[b];
      v.sent[b] = sent_[b];
      v.dropped[b] = dropped_[b];
    }
    v.pins = pins_;
    v.lights[0] = lights_[0];
    v.lights[1] = lights_[1];
    v.fans[0] = fans_[0];
    v.fans[1] = fans_[1];
  }
  // The trace keeps its lines up to the save, as far as it still has them.
  void restore(const View &v) {
    if (lines_.size() > v.lines) {
      lines_.resize(v.lines);
      times_.resize(v.lines);
    }
    if (applied_.size() > v.applied) applied_.resize(v.applied);
    t_ = v.t;
    for (int b = 0; b < 3; ++b) {
      frames_[b] = v.frames[b];
      sent_[b] = v.sent[b];
      dropped_[b] = v.dropped[b];
    }
    pins_ = v.pins;
    lights_[0] = v.lights[0];
    lights_[1] = v.lights[1];
    fans_[0] = v.fans[0];
    fans_[1] = v.fans[1];
  }

  uint64_t sent(int bus) const { return sent_[bus]; }
  std::deque<Frame> &frames(int bus) { return frames_[bus]; }
  uint64_t dropped(int bus) const { return dropped_[bus]; }
  // Trace lines from the first one at or after `since`.
  py::list lines_since(sim::Time since) const {
    const auto first = std::lower_bound(times_.begin(), times_.end(), since);
    py::list out;
    for (auto i = static_cast<size_t>(first - times_.begin()); i < lines_.size(); ++i) {
      out.append(py::make_tuple(times_[i], lines_[i]));
    }
    return out;
  }
  const std::map<std::string, std::string> &pins() const { return pins_; }
  const std::string &light(int gun) const { return lights_[gun - 1]; }
  int fan(int n) const { return fans_[n - 1]; }

 private:
  static constexpr size_t kMaxFrames = 1U << 20;
  // Runs on the firmware's fiber: nothing may throw out of it.
  void keep(const std::string &l) noexcept {
    try {
      lines_.push_back(l);
      times_.push_back(t_);
    } catch (...) {
      std::terminate();
    }
  }
  sim::Time t_ = 0;
  std::vector<std::string> lines_;
  std::vector<sim::Time> times_;
  std::vector<std::pair<sim::Time, std::string>> applied_;
  std::deque<Frame> frames_[3];
  uint64_t sent_[3] = {0, 0, 0};
  uint64_t dropped_[3] = {0, 0, 0};
  std::map<std::string, std::string> pins_;
  std::string lights_[2] = {"dark", "dark"};
  int fans_[2] = {-1, -1};
};

bool g_open = false;
uint64_t g_boards = 0;  // boards opened so far: which one a snapshot is of
// Set in the child of a fork taken while a board was open: the child holds
// a copy of the board in mid-run without the threads that served it, so it
// neither uses that copy nor makes a board of its own.
bool g_forked = false;
void on_fork_child() {
  if (g_open) g_forked = true;
}
const char *const kForked =
    "this process was forked while a board was open: the board belongs to the parent; "
    "make boards in a process started afresh (multiprocessing's 'spawn' or 'forkserver'), "
    "or fork before making one";

// The board at one instant, with what the module showed of it then.
struct BoardSnapshot {
  uint64_t of_board = 0;
  sim::Snapshot board;
  Recorder::View view;
};

// Seconds to the nanosecond: read back by the scenario parser, which rounds
// to the nearest unit, it is the very instant.
std::string exact_time(sim::Time t) {
  const int64_t s = t / sim::kUnitsPerSecond;
  const int64_t rem = t % sim::kUnitsPerSecond;
  const int64_t ns = (rem * 1'000'000'000 + sim::kUnitsPerSecond / 2) / sim::kUnitsPerSecond;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%" PRId64 ".%09" PRId64 "s", s, ns);
  return buf;
}

// Runs the scenario file from power-on with these outputs, as `brenlo-sim
// run` does; `title` heads the SVG (the tool's own when empty).
void run_file(const std::string &path, const brenlo_tool::OutputPaths &paths, const std::string &title = "") {
  brenlo_tool::ScenarioFile sf;
  std::string err;
  if (!sf.open(path, err)) throw std::invalid_argument(err);
  brenlo_tool::Outputs out;
  if (!out.open(paths, err)) throw std::invalid_argument(err);
  if (out.svg) out.svg->set_span(sf.end());
  out.attach();
  std::string run_error;
  try {
    sim::clear_faults();
    sim::kernel().power_on();
    brenlo_tool::Timeline tl(sf);
    brenlo_tool::apply_at_power_on(tl);
    brenlo_tool::advance(tl, sf.end());
  } catch (const brenlo_tool::RunError &e) {
    run_error = e.what();
  }
  out.detach();
  sim::clear_faults();
  const bool ok = out.finish(sim::kernel().now(), title.empty() ? "brenlo-sim run " + sf.name() : title, err);
  if (!run_error.empty()) throw BoardError(run_error);
  if (!ok) throw BoardError(err);
}

int bus_number(int bus) {
  if (bus != 1 && bus != 2) throw std::invalid_argument("the board has buses 1 (can1) and 2 (can2), not " + std::to_string(bus));
  return bus;
}

class Board {
 public:
  explicit Board(const std::string &cpu) {
    if (std::find(cpus().begin(), cpus().end(), cpu) == cpus().end()) {
      if (cpu == "emulated") throw BoardError("the emulated core is not built in");
      throw std::invalid_argument("unknown cpu '" + cpu + "' (this module has: native)");
    }
    if (g_forked) throw BoardError(kForked);
    if (g_open) {
      throw BoardError(
          "one board per process: the simulator's kernel, models and firmware data exist once; "
          "close the open board first (board.close() or a with-block), or run another board in another process");
    }
    g_open = true;
    open_ = true;
    number_ = ++g_boards;
    none_.file = "(python)";
    none_.end = sim::kNever - 1;
    timeline_ = std::make_unique<brenlo_tool::Timeline>(none_);
    sim::clear_faults();
    rec_.power_on();
    sim::kernel().add_observer(&rec_);
    sim::kernel().power_on();
  }
  ~Board() { close(); }
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  void close() {
    if (!open_) return;
    if (g_forked) {
      // The parent's board: the child only lets go of its copy.
      open_ = false;
      return;
    }
    sim::kernel().remove_observer(&rec_);
    sim::clear_faults();
    open_ = false;
    g_open = false;
  }
  bool is_open() const { return open_; }

  sim::Time now() const {
    check();
    return sim::kernel().now();
  }

  // Runs to `t`; with `stop_mask` (bit 1: can1, bit 2: can2) it returns as
  // soon as a frame of the board completes on one of those buses, at the
  // very instant it completes. True when it stopped on a frame.
  bool run_until(sim::Time t, int stop_mask) {
    check();
    sim::Kernel &k = sim::kernel();
    if (t < k.now()) {
      throw std::invalid_argument("time cannot go backwards: the board is at " + sim::format_time(k.now()) +
                                  " s, asked for " + sim::format_time(t) + " s");
    }
    uint64_t before[3] = {0, rec_.sent(1), rec_.sent(2)};
    auto sent_one = [&]() {
      for (int b = 1; b <= 2; ++b) {
        if ((stop_mask & (1 << b)) != 0 && rec_.sent(b) != before[b]) return true;
      }
      return false;
    };
    // A frame takes at least 44 bits from its start to its end: a step that
    // begins with the bus idle cannot pass the end of one. Once a frame is
    // on the bus, the steps go event by event, so that the run stops on the
    // event that completes it.
    const sim::Time shortest = 40 * sim::can_bus(1).bit_time();
    // Between slices of this much virtual time the interpreter's other
    // threads get their turn (a Notifier's readers, timers) and Python's
    // signal handlers run (Ctrl-C), on the host's stack.
    const sim::Time slice = sim::ms(100);
    sim::Time checked = k.now();
    // The interpreter's switch interval: how long another thread may wait.
    constexpr std::chrono::milliseconds kHandoffEvery{5};
    auto handoff = std::chrono::steady_clock::now() + kHandoffEvery;
    // At least one turn, even to the present instant: what was just put on
    // the board is taken at once, as the tool does between statements.
    do {
      sim::Time target = std::min(t, k.now() + slice);
      if (stop_mask != 0) {
        bool busy = false;
        for (int b = 1; b <= 2; ++b) busy = busy || ((stop_mask & (1 << b)) != 0 && !sim::can_bus(b).idle());
        target = busy ? std::min(t, std::max(k.next_due(), k.now() + 1)) : std::min(target, k.now() + shortest);
      }
      target = std::min(target, timeline_->next());
      k.run_until(target);
      apply_due();
      if (sent_one()) return true;
      if (k.now() - checked >= slice) {
        checked = k.now();
        if (std::chrono::steady_clock::now() >= handoff) {
          // Releasing and retaking the lock at once would starve a waiting
          // thread: each retake counts as a switch, so it never asks for one.
          // A short sleep lets it take the lock, once per switch interval.
          py::gil_scoped_release others_run;
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          handoff = std::chrono::steady_clock::now() + kHandoffEvery;
        }
        if (!open_) throw BoardError("the board was closed by another thread while its time ran");
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      }
    } while (k.now() < t);
    return sent_one();
  }

  // One scenario statement without its time, applied now. `watch` answers
  // with the values as the trace prints them.
  std::vector<std::string> apply(const std::string &text) {
    check();
    brenlo_tool::Statement st;
    std::string err;
    if (!brenlo_tool::parse_statement(text, st, err, false)) {
      throw std::invalid_argument(err.empty() ? "empty statement" : err);
    }
    if (st.kind == brenlo_tool::Kind::Replay) {
      // Traced with the log's whole path: the session's scenario then
      // replays it from wherever it is run.
      char *real = ::realpath(st.path.c_str(), nullptr);
      const std::string path = real != nullptr ? real : st.path;
      std::free(real);
      rec_.outside("replay can" + std::to_string(st.number) + " " + path);
      try {
        timeline_->start_replay(st, sim::kernel().now());
      } catch (const brenlo_tool::RunError &e) {
        throw BoardError(e.what());
      }
      apply_due();
      return {};
    }
    rec_.outside(st.text);
    std::vector<std::string> values;
    if (st.kind == brenlo_tool::Kind::Watch) {
      for (const brenlo_tool::VarRef &v : st.vars) values.push_back(brenlo_tool::read_var(v));
    }
    brenlo_tool::apply(st);
    return values;
  }

  // A firmware variable's value now, as `watch` gives it, without a trace
  // line or a statement: looking does not change the session.
  std::string peek(const std::string &name) {
    check();
    auto it = peeked_.find(name);
    if (it == peeked_.end()) {
      brenlo_tool::VarRef ref;
      std::string err;
      if (!brenlo_tool::resolve_var(name, ref, err)) throw std::invalid_argument(err);
      it = peeked_.emplace(name, std::move(ref)).first;
    }
    return brenlo_tool::read_var(it->second);
  }

  // The bus's controller's error state: 0 error-active, 1 error-passive,
  // 2 bus-off.
  int can_state(int bus) const {
    check();
    const sim::Bxcan &c = sim::bxcan(bus_number(bus));
    return c.bof() ? 2 : (c.epv() ? 1 : 0);
  }

  void send(int bus, uint32_t id, bool ext, bool rtr, int dlc, const py::bytes &data) {
    check();
    bus_number(bus);
    const std::string d = data;
    if (ext ? id > 0x1FFFFFFFU : id > 0x7FFU) {
      throw std::invalid_argument(std::string(ext ? "an extended" : "a standard") + " identifier is at most " +
                                  (ext ? "0x1FFFFFFF" : "0x7FF") + ", not 0x" + hex(id));
    }
    if (d.size() > 8 || dlc < 0 || dlc > 8) {
      throw std::invalid_argument("a classic CAN frame carries at most 8 data bytes, not " +
                                  std::to_string(std::max<size_t>(d.size(), static_cast<size_t>(std::max(dlc, 0)))));
    }
    if (!rtr && static_cast<size_t>(dlc) != d.size()) {
      throw std::invalid_argument("the frame's length " + std::to_string(dlc) + " does not match its " +
                                  std::to_string(d.size()) + " data bytes");
    }
    sim::CanFrame f;
    f.id = id;
    f.ext = ext;
    f.rtr = rtr;
    f.dlc = static_cast<uint8_t>(dlc);
    for (size_t i = 0; i < d.size() && !rtr; ++i) f.data[i] = static_cast<uint8_t>(d[i]);
    rec_.outside("can" + std::to_string(bus) + " " + sim::format_frame(f));
    sim::can_bus(bus).send(f);
  }

  // The frames recorded on a bus since the last take: (time, tx, id, ext,
  // rtr, dlc, data).
  py::list take_frames(int bus) {
    check();
    std::deque<Frame> &q = rec_.frames(bus_number(bus));
    py::list out;
    for (const Frame &fr : q) {
      const std::string d(reinterpret_cast<const char *>(fr.f.data), fr.f.rtr ? 0 : fr.f.dlc);
      out.append(py::make_tuple(fr.t, fr.tx, fr.f.id, fr.f.ext, fr.f.rtr, fr.f.dlc, py::bytes(d)));
    }
    q.clear();
    return out;
  }
  uint64_t dropped(int bus) const { return rec_.dropped(bus_number(bus)); }

  py::list lines_since(sim::Time since) const {
    check();
    return rec_.lines_since(since);
  }
  std::map<std::string, std::string> pins() const {
    check();
    return rec_.pins();
  }
  std::string light(int gun) const {
    check();
    if (gun != 1 && gun != 2) throw std::invalid_argument("the board has guns 1 and 2, not " + std::to_string(gun));
    return rec_.light(gun);
  }
  py::object fan(int n) const {
    check();
    if (n != 1 && n != 2) throw std::invalid_argument("the board has fans 1 and 2, not " + std::to_string(n));
    const int v = rec_.fan(n);
    return v < 0 ? py::none() : py::object(py::int_(v));
  }
  std::shared_ptr<BoardSnapshot> save() const {
    check();
    if (timeline_->next() != sim::kNever) {
      throw BoardError("a replay is running: save the board before it starts or after its last frame");
    }
    auto s = std::make_shared<BoardSnapshot>();
    s->of_board = number_;
    try {
      sim::save_board(s->board);
    } catch (const std::logic_error &e) {
      throw BoardError(e.what());
    }
    rec_.save(s->view);
    return s;
  }
  void restore(const BoardSnapshot &s) {
    check();
    if (s.of_board != number_) throw BoardError("the snapshot is of another board: restore it only into the board that saved it");
    sim::restore_board(s.board);
    rec_.restore(s.view);
    // No replay ran at the save: one started since is dropped.
    timeline_ = std::make_unique<brenlo_tool::Timeline>(none_);
  }

  // The session so far as a scenario: what was applied, at its instant,
  // and its end now.
  std::string scenario() const {
    check();
    std::string out = "# the statements applied to a brenlo board, re-run with: brenlo-sim run FILE\n";
    for (const auto &[t, st] : rec_.applied()) out += "at " + exact_time(t) + " " + st + "\n";
    out += "end " + exact_time(sim::kernel().now()) + "\n";
    return out;
  }

  // The candump log, value change dump and SVG of the session so far: its
  // scenario run again from power-on with those writers, then the board put
  // back where it was.
  void write_outputs(const std::string &scenario_path, const brenlo_tool::OutputPaths &paths) {
    check();
    sim::Snapshot here;
    try {
      sim::save_board(here);
    } catch (const std::logic_error &e) {
      throw BoardError(e.what());
    }
    sim::kernel().remove_observer(&rec_);
    try {
      run_file(scenario_path, paths, "brenlo board");
    } catch (...) {
      sim::restore_board(here);
      sim::kernel().add_observer(&rec_);
      throw;
    }
    sim::restore_board(here);
    sim::kernel().add_observer(&rec_);
  }

  int input(const std::string &label) const {
    check();
    const sim::PinLabel *l = sim::find_label(label);
    if (l == nullptr || l->role != sim::PinRole::FieldInput) throw std::invalid_argument("unknown input '" + label + "'");
    return sim::world().input(label);
  }

 private:
  static std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", v);
    return buf;
  }
  void check() const {
    if (g_forked) throw BoardError(kForked);
    if (!open_) throw BoardError("the board is closed");
  }
  // The replays' frames, sent as their times come.
  void apply_due() {
    sim::Kernel &k = sim::kernel();
    try {
      while (timeline_->next() <= k.now()) brenlo_tool::apply(timeline_->pop());
    } catch (const brenlo_tool::RunError &e) {
      throw BoardError(e.what());
    }
  }
  Recorder rec_;
  brenlo_tool::Scenario none_;
  std::unique_ptr<brenlo_tool::Timeline> timeline_;
  std::map<std::string, brenlo_tool::VarRef> peeked_;
  bool open_ = false;
  uint64_t number_ = 0;
};

}  // namespace

PYBIND11_MODULE(_board, m) {
  m.doc() = "The simulated brenlo board in this process (low level; use the brenlo package).";
  py::register_exception<BoardError>(m, "BoardError", PyExc_RuntimeError);
  m.attr("UNITS_PER_SECOND") = sim::kUnitsPerSecond;
  pthread_atfork(nullptr, nullptr, on_fork_child);
  m.def("cpus", &cpus, "The CPUs the firmware can run on in this build.");
  m.def("is_open", []() { return g_open; }, "Whether a board is open in this process.");
  m.def("format_time", &sim::format_time);
  m.def(
      "run_scenario",
      [](const std::string &path, const std::string &trace, const std::string &candump, const std::string &vcd,
         const std::string &svg) {
        if (g_forked) throw BoardError(kForked);
        if (g_open) throw BoardError("a board is open: a scenario runs on the board of this process, close it first");
        run_file(path, {trace, candump, vcd, svg});
      },
      py::arg("path"), py::arg("trace") = "", py::arg("candump") = "", py::arg("vcd") = "", py::arg("svg") = "",
      "Runs a scenario file from power-on to its end, as brenlo-sim run; empty paths leave outputs out.");
  m.def("bitrate", [](int bus) { return sim::can_bus(bus_number(bus)).bitrate(); }, py::arg("bus"),
        "Nominal bit rate of the board's bus 1 (can1) or 2 (can2).");
  py::class_<BoardSnapshot, std::shared_ptr<BoardSnapshot>>(m, "Snapshot")
      .def_property_readonly("ticks", [](const BoardSnapshot &s) { return s.board.time(); });
  py::class_<Board>(m, "Board")
      .def(py::init<const std::string &>(), py::arg("cpu"))
      .def("close", &Board::close)
      .def_property_readonly("open", &Board::is_open)
      .def("now", &Board::now)
      .def("run_until", &Board::run_until, py::arg("t"), py::arg("stop_mask") = 0)
      .def("apply", &Board::apply, py::arg("statement"))
      .def("send", &Board::send)
      .def("take_frames", &Board::take_frames)
      .def("dropped", &Board::dropped)
      .def("lines_since", &Board::lines_since)
      .def("pins", &Board::pins)
      .def("light", &Board::light)
      .def("fan", &Board::fan)
      .def("input", &Board::input)
      .def("scenario", &Board::scenario)
      .def("peek", &Board::peek, py::arg("name"))
      .def("can_state", &Board::can_state, py::arg("bus"))
      .def(
          "write_outputs",
          [](Board &b, const std::string &scenario, const std::string &candump, const std::string &vcd,
             const std::string &svg) { b.write_outputs(scenario, {"", candump, vcd, svg}); },
          py::arg("scenario"), py::arg("candump") = "", py::arg("vcd") = "", py::arg("svg") = "")
      .def("save", &Board::save)
      .def("restore", &Board::restore, py::arg("snapshot"));
}
