// Per handler and for the main loop: entries, own cycles, worst latency
// and deepest stack, for `--profile`.
#include "cpu.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>

namespace sim::emulated {

// A line's latency runs from when the core could take it: pending, enabled,
// and above the priority the core runs at under PRIMASK, BASEPRI and
// FAULTMASK. A line held back by them is looked at again at the next block,
// since a mask can change without any access the core sees.
void Cpu::stamp_pending() {
  Kernel &k = kernel();
  const Time t = profile_now();
  const int running = masked_priority();
  bool held = false;
  for (int v = 2; v < kVectorCount; ++v) {
    Time &since = pending_since[static_cast<size_t>(v)];
    if (since != 0 || !k.pending(v - 16)) continue;
    if (v >= 16 && !k.irq_enabled(v - 16)) continue;
    if (k.vector_group(v) < running) {
      since = t;
    } else {
      held = true;
    }
  }
  pending_changed = held;
}

void Cpu::begin_handler(int v, uint32_t frame) {
  VectorProfile &p = vprof[static_cast<size_t>(v)];
  pending_changed = true;
  ++p.entries;
  ++exceptions;
  if (frame < p.lowest_sp) p.lowest_sp = frame;
  const Time since = pending_since[static_cast<size_t>(v)];
  if (since != 0 && profile_now() - since > p.worst_latency) p.worst_latency = profile_now() - since;
  pending_since[static_cast<size_t>(v)] = 0;
  frames.push_back({v, cycles, 0});
}

void Cpu::end_handler() {
  if (frames.empty()) return;
  const Frame f = frames.back();
  frames.pop_back();
  const uint64_t total = cycles - f.entered_at;
  vprof[static_cast<size_t>(f.vector)].cycles += total - f.nested;
  if (!frames.empty()) frames.back().nested += total;
}
namespace {
std::string vector_name(const Cpu &c, int v) {
  if (v == 0) return "main loop";
  uint32_t handler = 0;
  if (const_cast<Cpu &>(c).read32(c.vtor + 4U * static_cast<uint32_t>(v), &handler)) {
    if (const std::string *n = c.image.function_at(handler & ~1U)) return *n;
  }
  return "vector " + std::to_string(v);
}
}  // namespace

std::string profile_summary() {
  Cpu &c = cpu();
  // Handlers still running (a fault handler that never returns) count up to now.
  std::array<VectorProfile, kVectorCount> prof = c.vprof;
  uint64_t inner = 0;
  for (auto f = c.frames.rbegin(); f != c.frames.rend(); ++f) {
    const uint64_t total = c.cycles - f->entered_at;
    prof[static_cast<size_t>(f->vector)].cycles += total - f->nested - inner;
    inner = total;
  }
  uint64_t handlers = 0;
  for (int v = 1; v < kVectorCount; ++v) handlers += prof[static_cast<size_t>(v)].cycles;
  const uint64_t total = c.cycles == 0 ? 1 : c.cycles;
  std::string out;
  char line[200];
  std::snprintf(line, sizeof line, "%-28s %10s %14s %7s %12s %10s\n", "context", "entries", "cycles", "share",
                "worst-lat-us", "lowest-sp");
  out += line;
  const uint64_t main_cycles = c.cycles > handlers ? c.cycles - handlers : 0;
  std::snprintf(line, sizeof line, "%-28s %10s %14" PRIu64 " %6.2f%% %12s %10s\n", "main loop", "-", main_cycles,
                100.0 * static_cast<double>(main_cycles) / static_cast<double>(total), "-", "-");
  out += line;
  for (int v = 1; v < kVectorCount; ++v) {
    const VectorProfile &p = prof[static_cast<size_t>(v)];
    if (p.entries == 0) continue;
    std::snprintf(line, sizeof line, "%-28s %10" PRIu64 " %14" PRIu64 " %6.2f%% %12.3f %10" PRIx32 "\n",
                  vector_name(c, v).c_str(), p.entries, p.cycles,
                  100.0 * static_cast<double>(p.cycles) / static_cast<double>(total),
                  static_cast<double>(p.worst_latency) * 1e6 / static_cast<double>(kUnitsPerSecond), p.lowest_sp);
    out += line;
  }
  std::snprintf(line, sizeof line, "instructions: %" PRIu64 ", cycles: %" PRIu64 ", HCLK now: %" PRIu64 " Hz\n",
                c.insns, c.cycles, c.hclk);
  out += line;
  std::snprintf(line, sizeof line, "idle main-loop passes skipped: %" PRIu64 ", engine runs: %" PRIu64 "\n",
                c.skipped_passes, c.engine_runs);
  out += line;
  std::snprintf(line, sizeof line, "deepest stack: %08" PRIx32 " (%" PRIu32 " bytes below the top of CCM)\n", c.min_sp,
                c.min_sp == 0xFFFFFFFFU ? 0U : kCcmBase + kCcmSize - c.min_sp);
  out += line;
  return out;
}

bool write_profile(const std::string &path) {
  std::ofstream out(path);
  if (!out) return false;
  out << profile_summary();
  return static_cast<bool>(out);
}


}  // namespace sim::emulated
