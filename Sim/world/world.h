// The board's outside world: what drives its pins and oscillators. It carries
// on across chip resets; only power-on puts it back to its defaults.
#pragma once

#include <cstdint>
#include <string_view>

#include "ports/oscillators.h"
#include "ports/pin_drive.h"

namespace sim {

// The oscillators and the pins' levels are what the chip's models see of it
// (Sim/ports).
struct World : Oscillators, PinDrive {

  void defaults();
  // Field input by label; returns false for an unknown label.
  bool set_input(std::string_view label, bool high);
  int input(std::string_view label) const;
};

inline World &world() {
  static World w;
  return w;
}

}  // namespace sim
