// An idle board: the 1 ms tick and the main loop (with the periodic tick and
// the light breathing, which cost little), the fan timer and the converter
// kept from starting, and no failure left armed (an armed one would send
// every status operation through the watched path). Reports simulated
// seconds per wall second.
#include <benchmark/benchmark.h>

#include "busy_board.h"
#include "models/adc.h"

namespace {

void boot_idle_board() {
  sim::clear_faults();
  busy_board::release_converter();
  sim::kernel().power_on();
  // Inside the 1 s start-up pause: the next timer start is the fan timer's.
  sim::kernel().run_until(busy_board::kInsidePause);
  sim::fail_next("HAL_TIM_Base_Start_IT", 1);
  sim::fail_next("HAL_TIM_PWM_Start_IT", 2);
  busy_board::keep_converter_off();
  sim::kernel().run_until(sim::sec(10));
}

void IdleBoard(benchmark::State &state) {
  boot_idle_board();
  if (sim::g_faults_armed) state.SkipWithError("a failure is still armed: every status operation is watched");
  const sim::Time step = sim::sec(60);
  int64_t simulated = 0;
  const uint64_t seq0 = sim::adc2().sequences();
  for (auto _ : state) {
    sim::kernel().run_for(step);
    simulated += step;
  }
  state.counters["sim_s_per_wall_s"] =
      benchmark::Counter(sim::to_seconds(simulated), benchmark::Counter::kIsRate);
  state.counters["adc_seq_per_sim_s"] =
      static_cast<double>(sim::adc2().sequences() - seq0) / sim::to_seconds(simulated);
  sim::clear_faults();
  busy_board::release_converter();
}
BENCHMARK(IdleBoard)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same board for a fixed number of minutes, for callgrind: two lengths
// whose difference is the steady state without the boot.
void MinutesOfTheIdleBoard(benchmark::State &state) { IdleBoard(state); }
BENCHMARK(MinutesOfTheIdleBoard)->Iterations(2);
BENCHMARK(MinutesOfTheIdleBoard)->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
