// The whole board with every peripheral running: the temperature acquisition
// (about 44 000 sequences a second, two stream interrupts each), the fan timer
// (14 851.5 updates a second), the light timers, the periodic tick, the
// monitor's line with a block every 100 ms, a noisy temperature input, and a
// command frame from the main controller every 250 ms with its status frame
// and the insulation frames. Reports simulated seconds per wall second.
#include <benchmark/benchmark.h>

#include "busy_board.h"
#include "models/adc.h"

namespace {

// `keep_fans` and `keep_adc` false keep that peripheral from starting, to
// show where the time goes; nothing is left armed to fail once the board is
// busy.
void boot_busy_board(bool keep_fans = true, bool keep_adc = true) {
  sim::clear_faults();
  busy_board::release_converter();
  sim::kernel().power_on();
  sim::kernel().run_until(busy_board::kInsidePause);
  busy_board::set_inputs();
  if (!keep_fans) sim::fail_next("HAL_TIM_Base_Start_IT", 1);  // the next start is the fan timer's
  if (!keep_fans) sim::fail_next("HAL_TIM_PWM_Start_IT", 2);
  if (!keep_adc) busy_board::keep_converter_off();
  sim::kernel().run_until(busy_board::kBusy);
}

void run_board(benchmark::State &state, bool keep_fans, bool keep_adc) {
  boot_busy_board(keep_fans, keep_adc);
  if (sim::g_faults_armed) state.SkipWithError("a failure is still armed: every status operation is watched");
  int64_t simulated = 0;
  uint64_t n = 0;
  const uint64_t seq0 = sim::adc2().sequences();
  for (auto _ : state) {
    busy_board::world_step(n++);
    sim::kernel().run_for(busy_board::kStep);
    simulated += busy_board::kStep;
  }
  state.counters["sim_s_per_wall_s"] = benchmark::Counter(sim::to_seconds(simulated), benchmark::Counter::kIsRate);
  state.counters["adc_seq_per_sim_s"] =
      static_cast<double>(sim::adc2().sequences() - seq0) / sim::to_seconds(simulated);
  sim::clear_faults();
  busy_board::release_converter();
}

void WholeBoard(benchmark::State &state) { run_board(state, true, true); }
void WithoutTheConverter(benchmark::State &state) { run_board(state, true, false); }
void WithoutTheFanTimer(benchmark::State &state) { run_board(state, false, true); }
BENCHMARK(WholeBoard)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(WithoutTheConverter)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(WithoutTheFanTimer)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();

namespace {
// The same board for a fixed number of steps, for bench/profile_board.sh:
// two lengths whose difference is the steady state without the boot.
void StepsOfTheWholeBoard(benchmark::State &state) { run_board(state, true, true); }
BENCHMARK(StepsOfTheWholeBoard)->Iterations(200);
BENCHMARK(StepsOfTheWholeBoard)->Iterations(400);
}  // namespace
