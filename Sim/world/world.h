// The board's outside world: what drives its pins and oscillators. It carries
// on across chip resets; only power-on puts it back to its defaults.
#pragma once

#include <cstdint>
#include <string_view>

namespace sim {

struct World {
  bool hse_present = true;  // the crystal oscillates
  bool lsi_present = true;
  uint64_t hse_hz = 12'000'000;
  uint64_t lsi_hz = 32'000;
  // Level driven onto each pin from outside, per port (A..H) and pin;
  // `driven` marks the pins something drives at all.
  uint16_t level[8] = {};
  uint16_t driven[8] = {};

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
