/*
 * Keeps the levels, noise and repeating series of the board's analog inputs. The state lives in
 * the shared g_analog_lines, which is registered for snapshots, while AnalogInputs holds none
 * itself. Changes bump version_, and a steady code set on an input is also reported to the
 * kernel's observers.
 */
#include "analog.h"

#include <cmath>

#include "core/kernel.h"
#include "core/snapshot.h"

namespace sim {

AnalogLines g_analog_lines;
AnalogInputs g_analog;
static const SnapshotObject snap_analog(g_analog_lines);

static ResetHook analog_power_on([] { analog().defaults(); }, 0, true);

namespace {
const char *const kLabels[6] = {"", "temp1", "temp2", "temp3", "temp4", "temp5"};
}

void AnalogInputs::defaults() {
  AnalogLines &l = g_analog_lines;
  for (uint16_t &c : l.code_) c = 0;
  // cycle_at_ can stay as it is, because set_cycle rewinds it with each new series.
  for (size_t &n : l.cycle_len_) n = 0;
  l.cycling_ = false;
  l.noise_ = 0;
  l.rng_ = 0;
  ++l.version_;
}

int AnalogInputs::input_of(std::string_view label) {
  for (int i = 1; i <= 5; ++i) {
    if (label == kLabels[i]) return i;
  }
  return 0;
}

uint16_t AnalogInputs::code_of_volts(double volts) {
  // 4096 codes over the 3.3 V reference; the nearest code, clipped.
  double c = std::nearbyint(volts / 3.3 * 4096.0);
  // The negated test also turns NaN into 0. At the other end 3.3 V gives 4096 and clips to 4095;
  // 1.65 V gives 2048.
  if (!(c > 0.0)) c = 0.0;
  if (c > 4095.0) c = 4095.0;
  return static_cast<uint16_t>(c);
}

void AnalogInputs::report(int input) {
  Kernel &k = kernel();
  const Time t = k.now();
  const uint16_t c = g_analog_lines.code_[input];
  k.notify([&](Observer &o) { o.on_analog(t, kLabels[input], c); });
}

void AnalogInputs::set_code(int input, uint16_t code) {
  if (input < 1 || input > 5) return;
  AnalogLines &l = g_analog_lines;
  l.code_[input] = code > 4095 ? 4095 : code;
  ++l.version_;
  // With a count of 0 the null pointer is never read.
  if (l.cycle_len_[input] != 0) set_cycle(input, nullptr, 0);  // a steady level ends a ripple
  report(input);
}

void AnalogInputs::set_volts(int input, double volts) { set_code(input, code_of_volts(volts)); }

void AnalogInputs::set_noise(uint32_t amplitude, uint64_t seed) {
  AnalogLines &l = g_analog_lines;
  l.noise_ = amplitude > 4095 ? 4095 : amplitude;
  l.rng_ = seed;
  ++l.version_;
}

void AnalogInputs::set_cycle(int input, const uint16_t *codes, size_t count) {
  if (input < 1 || input > 5) return;
  AnalogLines &l = g_analog_lines;
  if (count > AnalogLines::kMaxCycle) count = AnalogLines::kMaxCycle;
  for (size_t i = 0; i < count; ++i) l.cycle_[input][i] = codes[i] > 4095 ? 4095 : codes[i];
  l.cycle_len_[input] = count;
  l.cycle_at_[input] = 0;
  ++l.version_;
  l.cycling_ = false;
  // Recomputed over the stored lengths, since ending one input's series must leave the flag set
  // while another still has one.
  for (size_t n : l.cycle_len_) l.cycling_ = l.cycling_ || n != 0;
}

}  // namespace sim
