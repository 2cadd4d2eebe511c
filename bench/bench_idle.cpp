// An idle board: the 1 ms tick and the main loop (with the periodic tick and
// the light breathing, which cost little), the fan timer and the converter
// kept from starting. Reports simulated seconds per wall second.
#include <benchmark/benchmark.h>

#include "core/kernel.h"
#include "core/ops.h"

namespace {

void boot_idle_board() {
  sim::clear_faults();
  sim::kernel().power_on();
  // Inside the 1 s start-up pause: the next timer start is the fan timer's.
  sim::kernel().run_until(sim::ms(500));
  sim::fail_next("HAL_TIM_Base_Start_IT", 1);
  sim::fail_next("HAL_TIM_PWM_Start_IT", 2);
  // Every start refused: a fan decision without a temperature tries again.
  sim::fail_next("HAL_ADC_Start_DMA", 1U << 30);
  sim::kernel().run_until(sim::sec(10));
}

void IdleBoard(benchmark::State &state) {
  boot_idle_board();
  const sim::Time step = sim::sec(60);
  int64_t simulated = 0;
  for (auto _ : state) {
    sim::kernel().run_for(step);
    simulated += step;
  }
  state.counters["sim_s_per_wall_s"] =
      benchmark::Counter(sim::to_seconds(simulated), benchmark::Counter::kIsRate);
  sim::clear_faults();
}
BENCHMARK(IdleBoard)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
