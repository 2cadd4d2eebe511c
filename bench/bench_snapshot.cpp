// Board snapshots on a busy board (past the command gate, converter, fans,
// monitor blocks and command frames running): the host time of a restore and
// of a save, and the allocations a restore makes (none, once the snapshot has
// been filled).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>

#include "core/kernel.h"
#include "core/ops.h"
#include "core/snapshot.h"
#include "world/analog.h"
#include "world/can_bus.h"
#include "world/serial_line.h"

namespace {
uint64_t g_allocations = 0;
}  // namespace

// Every allocation of the program counted; GCC takes the replaced pair for a
// mismatched one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void *operator new(std::size_t n) {
  ++g_allocations;
  if (void *p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

sim::CanFrame command() {
  sim::CanFrame f;
  (void)sim::parse_frame("0A105695#23A5A537005A0000", f);
  return f;
}

// Mid-way through a command's answer, with a monitor block on the line.
void busy_board() {
  static const uint8_t block[8] = {0xA5, 0x5A, 0x08, 0x11, 0x22, 0x33, 0x44, 0x00};
  sim::clear_faults();
  sim::kernel().power_on();
  for (int i = 1; i <= 5; ++i) sim::analog().set_code(i, static_cast<uint16_t>(1500 + 300 * i));
  sim::analog().set_noise(8, 42);
  sim::kernel().run_until(sim::sec(31));
  sim::can_bus(2).send(command());
  sim::monitor_line().send(block, sizeof block);
  sim::kernel().run_for(sim::us(2500));
}

void BM_Restore(benchmark::State &state) {
  busy_board();
  sim::Snapshot snap;
  sim::save_board(snap);
  sim::restore_board(snap);
  const uint64_t before = g_allocations;
  for (auto _ : state) sim::restore_board(snap);
  state.counters["allocs_per_restore"] =
      static_cast<double>(g_allocations - before) / static_cast<double>(state.iterations());
  state.counters["stack_bytes"] = static_cast<double>(snap.stack_bytes());
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMicrosecond);

// The fuzzing pattern: back to the instant, then a few milliseconds of board.
void BM_RestoreAndRun(benchmark::State &state) {
  busy_board();
  sim::Snapshot snap;
  sim::save_board(snap);
  const sim::Time at = sim::kernel().now();
  sim::restore_board(snap);
  const uint64_t before = g_allocations;
  for (auto _ : state) {
    sim::restore_board(snap);
    sim::kernel().run_until(at + sim::ms(5));
  }
  state.counters["allocs_per_round"] =
      static_cast<double>(g_allocations - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RestoreAndRun)->Unit(benchmark::kMicrosecond);

void BM_Save(benchmark::State &state) {
  busy_board();
  sim::Snapshot snap;
  sim::save_board(snap);
  for (auto _ : state) sim::save_board(snap);
}
BENCHMARK(BM_Save)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
