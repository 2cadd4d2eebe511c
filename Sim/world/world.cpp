/*
 * Keeps the levels and driven masks of eight ports as 16-bit words, one bit per pin. The wiring
 * table turns a label into the port and bit that set_input() writes and input() reads. The chip's
 * models see the same single World through its two base classes.
 */
#include "world.h"

#include "core/kernel.h"
#include "core/snapshot.h"
#include "wiring.h"

namespace sim {

static ResetHook world_reset([] { world().defaults(); }, 0, true);
static const SnapshotObject snap_world(world());

const Oscillators &oscillators() { return world(); }
const PinDrive &pin_drive() { return world(); }

void World::defaults() {
  hse_present = true;
  lsi_present = true;
  hse_hz = 12'000'000;
  lsi_hz = 32'000;
  // Cleared first, because the loop below only sets bits: a pin resting low would otherwise keep
  // an old high level.
  for (int p = 0; p < 8; ++p) level[p] = driven[p] = 0;
  size_t n = 0;
  const PinLabel *labels = pin_labels(&n);
  for (size_t i = 0; i < n; ++i) {
    if (labels[i].role != PinRole::FieldInput) continue;
    const uint16_t bit = static_cast<uint16_t>(1U << labels[i].pin);
    driven[labels[i].port] = static_cast<uint16_t>(driven[labels[i].port] | bit);
    if (labels[i].healthy != 0) level[labels[i].port] = static_cast<uint16_t>(level[labels[i].port] | bit);
  }
}

bool World::set_input(std::string_view label, bool high) {
  const PinLabel *l = find_label(label);
  if (l == nullptr || l->role != PinRole::FieldInput) return false;
  const uint16_t bit = static_cast<uint16_t>(1U << l->pin);
  const bool was = (level[l->port] & bit) != 0;
  if (high) {
    level[l->port] = static_cast<uint16_t>(level[l->port] | bit);
  } else {
    level[l->port] = static_cast<uint16_t>(level[l->port] & ~bit);
  }
  // Writing the level a pin already has succeeds, but observers hear of changes alone.
  if (was != high) {
    Kernel &k = kernel();
    const Time t = k.now();
    k.notify([&](Observer &o) { o.on_input(t, l->label, high ? 1 : 0); });
  }
  return true;
}

// Unlike set_input(), this takes a label of any role; an unknown one gives -1.
int World::input(std::string_view label) const {
  const PinLabel *l = find_label(label);
  if (l == nullptr) return -1;
  return (level[l->port] >> l->pin) & 1;
}

}  // namespace sim
