// What a reset does beside the interrupt controller and the fiber: the
// firmware's data back from its pristine copy, the models' reset hooks in
// their order, the world's at power-on only, and the reset's bookkeeping.
#pragma once

#include <cstdint>
#include <vector>

#include "events.h"

namespace sim {

class ResetControl {
 public:
  using Hook = void (*)();

  // The firmware's initialised data from the copy taken before it first ran,
  // its zeroed data cleared: what the chip's reset entry does from flash.
  static void restore_firmware_memory();

  // Board models reset with the chip; world hooks only at power-on.
  void add_reset_hook(Hook fn, int order);
  void add_world_hook(Hook fn, int order);
  void run_reset_hooks() const;
  void run_world_hooks() const;

  // Run state, saved and restored whole by snapshots.
  struct Run {
    bool started = false;
    bool requested = false;  // by the firmware, done on the host's side
    ResetCause cause = ResetCause::PowerOn;
    uint32_t resets = 0;
  };
  Run run;

 private:
  struct OrderedHook {
    Hook fn;
    int order;
  };
  static void add(std::vector<OrderedHook> &hooks, Hook fn, int order);
  std::vector<OrderedHook> reset_hooks_;
  std::vector<OrderedHook> world_hooks_;
};

}  // namespace sim
