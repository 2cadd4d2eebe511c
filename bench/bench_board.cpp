// The whole board with every peripheral running: the temperature acquisition
// (about 44 000 sequences a second, two stream interrupts each), the fan timer
// (14 851.5 updates a second), the light timers, the periodic tick, the
// monitor's line with a block every 100 ms, a noisy temperature input, and a
// command frame from the main controller every 250 ms with its status frame
// and the insulation frames. Reports simulated seconds per wall second.
#include <benchmark/benchmark.h>

#include "core/kernel.h"
#include "core/ops.h"
#include "models/adc.h"
#include "world/analog.h"
#include "world/can_bus.h"
#include "world/serial_line.h"

namespace {

constexpr sim::Time kStep = sim::ms(50);

// Gun 1 charging, fans 35..55, AC mains closing: the board's busiest state.
sim::CanFrame command() {
  sim::CanFrame f;
  (void)sim::parse_frame("0A105695#23A5A537005A0000", f);
  return f;
}

// `keep_fans` and `keep_adc` false keep that peripheral from starting, to
// show where the time goes.
void boot_busy_board(bool keep_fans = true, bool keep_adc = true) {
  sim::clear_faults();
  sim::kernel().power_on();
  sim::kernel().run_until(sim::ms(500));  // inside the 1 s start-up pause
  if (!keep_fans) sim::fail_next("HAL_TIM_Base_Start_IT", 1);  // the next start is the fan timer's
  if (!keep_fans) sim::fail_next("HAL_TIM_PWM_Start_IT", 2);
  if (!keep_adc) sim::fail_next("HAL_ADC_Start_DMA", 1);
  for (int i = 1; i <= 5; ++i) sim::analog().set_code(i, static_cast<uint16_t>(1500 + 300 * i));
  sim::analog().set_noise(8, 42);
  sim::kernel().run_until(sim::sec(31));  // past the start-up and the command gate
}

// One step of the outside world: a monitor block every other step, a command
// frame every fifth.
void world_step(uint64_t n) {
  static const uint8_t block[8] = {0xA5, 0x5A, 0x08, 0x11, 0x22, 0x33, 0x44, 0x00};
  if (n % 2 == 0) sim::monitor_line().send(block, sizeof block);
  if (n % 5 == 0) sim::can_bus(2).send(command());
}

void run_board(benchmark::State &state, bool keep_fans, bool keep_adc) {
  boot_busy_board(keep_fans, keep_adc);
  int64_t simulated = 0;
  uint64_t n = 0;
  const uint64_t seq0 = sim::adc2().sequences();
  for (auto _ : state) {
    world_step(n++);
    sim::kernel().run_for(kStep);
    simulated += kStep;
  }
  state.counters["sim_s_per_wall_s"] = benchmark::Counter(sim::to_seconds(simulated), benchmark::Counter::kIsRate);
  state.counters["adc_seq_per_sim_s"] =
      static_cast<double>(sim::adc2().sequences() - seq0) / sim::to_seconds(simulated);
  sim::clear_faults();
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
