// The live board panel: a web page and a WebSocket that show the board and
// take controls. The run loop owns the board; the panel's server runs on its
// own thread and meets the loop only through bounded, coalesced hand-overs,
// so a slow or absent page costs the board nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/time.h"
#include "scenario.h"

namespace brenlo_tool {

// What the page asked the run loop to do.
struct PanelAction {
  enum Kind { Apply, Pause, Resume, Speed } kind = Apply;
  Statement st;  // Apply: parsed, never `replay` or `quit`
  double speed = 1;
};

class Panel {
 public:
  virtual ~Panel() = default;
  // Added to the kernel for the run: the panel learns the board from events.
  virtual sim::Observer &observer() = 0;
  // The address the page is served on, e.g. "http://127.0.0.1:8080/".
  virtual std::string url() const = 0;
  // Board thread, every pass of the run loop: publishes a snapshot when one
  // is due (at most kSnapshotsPerSecond of wall time) and hands out the
  // page's controls that arrived since the last pass.
  virtual void tick(int64_t wall_ns, double speed, bool paused, std::vector<PanelAction> &out) = 0;
  // The loop applied a statement of the page's at `t`: it is recorded for a
  // saved scenario.
  virtual void applied(const Statement &st, sim::Time t) = 0;

  static constexpr int kSnapshotsPerSecond = 25;
  // Speeds the page may ask for.
  static constexpr double kMinSpeed = 0.01, kMaxSpeed = 10000;
};

// Opens the server on "HOST:PORT" (port 0: any free one). Null with `err`
// when the address is malformed or cannot be bound. `web_dir` holds the page.
std::unique_ptr<Panel> open_panel(const std::string &address, const std::string &web_dir, std::string &err);

// The programs that serve the panel set this; elsewhere (the Python module)
// `--panel` says the panel is not built in.
using PanelOpener = std::unique_ptr<Panel> (*)(const std::string &address, std::string &err);
inline PanelOpener g_panel_opener = nullptr;

// The page's statements take effect at the next whole microsecond, so that
// the saved scenario's times name them exactly.
inline sim::Time next_whole_us(sim::Time t) {
  const sim::Time u = sim::us(1);
  return (t + u - 1) / u * u;
}

}  // namespace brenlo_tool
