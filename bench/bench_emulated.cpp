// The emulated core's speed: what an exception entry and return cost in host
// time, and the board's image against the wall clock.
//   build/<dir>/bench_emulated
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "core/bus.h"
#include "core/kernel.h"
#include "cpu/emulated/emulated.h"
#include "models/systick.h"

namespace {

// The edges image's probe: case 7 asks for the tick every 200 cycles.
class Probe final : public sim::Peripheral {
 public:
  uint32_t read(uint32_t offset, unsigned) override { return offset == 0 ? 7U : 0U; }
  void write(uint32_t offset, uint32_t v, unsigned) override {
    if (offset == 0x18) {
      sim::kernel().set_raw_priority(-1, 15);
      sim::systick().configure(v, true, true);
    }
  }
} g_probe;
struct MapProbe {
  MapProbe() { sim::bus_map(0x40007C00U, 0x400U, &g_probe); }
} g_map_probe;

// Host time per exception taken and returned from (80 000 a simulated second
// at 16 MHz), the handler's few instructions and the spinning main included.
void BM_ExceptionEntryAndReturn(benchmark::State &state) {
  std::string error;
  if (!sim::emulated::use_image(std::string(BRENLO_EMU_IMAGE_DIR) + "/edges.elf", &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  sim::Kernel &k = sim::kernel();
  k.power_on();
  k.run_until(sim::ms(1));
  uint64_t exceptions = 0;
  for (auto _ : state) {
    const uint64_t before = sim::emulated::exceptions_taken();
    k.run_for(sim::ms(10));
    exceptions += (sim::emulated::exceptions_taken() - before) / 2;
  }
  state.counters["exceptions"] = benchmark::Counter(static_cast<double>(exceptions));
  state.counters["per_exception"] =
      benchmark::Counter(static_cast<double>(exceptions), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ExceptionEntryAndReturn)->Unit(benchmark::kMillisecond);

// The board's image, every peripheral running, one simulated second per
// iteration after the boot: real-time factor = 1 s / time per iteration.
void BM_WholeBoardImage(benchmark::State &state) {
  const char *env = std::getenv("BRENLO_IMAGE");
  const std::string image = env != nullptr ? env : BRENLO_BOARD_IMAGE;
  std::string error;
  if (!sim::emulated::use_image(image, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  sim::Kernel &k = sim::kernel();
  k.power_on();
  k.run_until(sim::sec(7));
  const uint64_t insns0 = sim::emulated::instructions();
  const uint64_t skipped0 = sim::emulated::skipped_passes();
  const uint64_t exc0 = sim::emulated::exceptions_taken();
  const uint64_t runs0 = sim::emulated::engine_runs();
  for (auto _ : state) k.run_for(sim::sec(1));
  const double n = static_cast<double>(state.iterations());
  // Per simulated second: instructions counted (the skipped ones included),
  // main-loop passes skipped, exception entries.
  state.counters["insns"] = static_cast<double>(sim::emulated::instructions() - insns0) / n;
  state.counters["skipped"] = static_cast<double>(sim::emulated::skipped_passes() - skipped0) / n;
  state.counters["runs"] = static_cast<double>(sim::emulated::engine_runs() - runs0) / n;
  state.counters["entries"] = static_cast<double>(sim::emulated::exceptions_taken() - exc0) / 2 / n;
  state.counters["sim_s_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WholeBoardImage)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
