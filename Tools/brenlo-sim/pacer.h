// How `serve` paces virtual time to the wall clock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/time.h"

namespace brenlo_tool {

// Virtual time follows the wall clock from an anchor. The board runs in
// slices (input is read between them) up to where the wall clock says it
// should be; only when it falls far behind does the anchor move, and then
// the host's own speed is the pace until it catches up again.
class Pacer {
 public:
  // `virtual_now`: where the board is at `wall_ns` (a pace taken up again).
  Pacer(double speed, int64_t wall_ns, sim::Time virtual_now = 0)
      : speed_(speed),
        units_per_ns_(static_cast<long double>(speed) * sim::kUnitsPerSecond / 1e9L),
        slice_(std::clamp<sim::Time>(static_cast<sim::Time>(units_per_ns_ * 2e6L), sim::us(250), sim::ms(100))),
        anchor_wall_(wall_ns),
        anchor_virtual_(virtual_now),
        want_(virtual_now) {}

  // Where to run the board to next, `now` being where it is; `note` gets a
  // line for standard error when the pace is lost or kept again.
  sim::Time target(int64_t wall, sim::Time now, std::string &note) {
    note.clear();
    sim::Time t = anchor_virtual_ + static_cast<sim::Time>(static_cast<long double>(wall - anchor_wall_) * units_per_ns_);
    const long double lag_ns = static_cast<long double>(t - now) / units_per_ns_;
    if (lag_ns > kMaxLagNs) {
      if (!behind_) {
        behind_ = true;
        const double spent = static_cast<double>(wall - anchor_wall_) / 1e9;
        const double got = spent > 0 ? sim::to_seconds(now - anchor_virtual_) / spent : 0;
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "brenlo-sim: the host cannot keep --speed %g here; running as fast as it can (about %.0fx)\n",
                      speed_, got);
        note = buf;
      }
      anchor_wall_ = wall;
      anchor_virtual_ = now;
      t = now;
      ++slips_;
    }
    // A whole second on time again since the anchor last moved.
    if (behind_ && t - now < slice_ && wall - anchor_wall_ > 1'000'000'000) {
      behind_ = false;
      char buf[96];
      std::snprintf(buf, sizeof buf, "brenlo-sim: keeping --speed %g again\n", speed_);
      note = buf;
    }
    want_ = t;
    return std::min(t, now + slice_);
  }
  // The board was held (by a debugger) for `ns` of wall time: the pace
  // goes on from where it was, without catching up.
  void hold(int64_t ns) { anchor_wall_ += ns; }
  // How long to wait for input before the next slice: not at all while the
  // board is behind the wall clock.
  int64_t wait_ns(sim::Time now) const { return now < want_ ? 0 : kQuantumNs; }
  bool behind() const { return behind_; }
  // Times the pace was given up because the host fell too far behind.
  int slips() const { return slips_; }

 private:
  // Frames go out within this of their virtual time at any speed.
  static constexpr int64_t kQuantumNs = 200'000;
  // A host that falls behind by less catches up at its own speed; beyond it
  // the backlog is dropped, and that is said.
  static constexpr long double kMaxLagNs = 2e9L;
  double speed_;
  long double units_per_ns_;
  sim::Time slice_;
  int64_t anchor_wall_;
  sim::Time anchor_virtual_;
  sim::Time want_;
  bool behind_ = false;
  int slips_ = 0;
};

}  // namespace brenlo_tool
