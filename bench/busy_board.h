// The busy board of bench_board and of the state gate: every peripheral
// running, noisy temperature inputs, and from the command gate on a monitor
// block every 100 ms and a command frame from the main controller every
// 250 ms (gun 1 charging, fans 35..55, AC mains closing: the board's busiest
// state).
#pragma once

#include <cstdint>
#include <stdexcept>

#include "core/bus.h"
#include "core/kernel.h"
#include "core/ops.h"
#include "models/dma.h"
#include "stm32f407.h"
#include "world/analog.h"
#include "world/can_bus.h"
#include "world/serial_line.h"

namespace busy_board {

// Inside the 1 s start-up pause: every set-up is done, nothing started yet.
constexpr sim::Time kInsidePause = sim::ms(500);
// Past the start-up and the command gate.
constexpr sim::Time kBusy = sim::sec(31);
constexpr sim::Time kStep = sim::ms(50);

inline sim::CanFrame command() {
  sim::CanFrame f;
  (void)sim::parse_frame("0A105695#23A5A537005A0000", f);
  return f;
}

// At kInsidePause: the five temperatures, one of them noisy.
inline void set_inputs() {
  for (int i = 1; i <= 5; ++i) sim::analog().set_code(i, static_cast<uint16_t>(1500 + 300 * i));
  sim::analog().set_noise(8, 42);
}

// Step n of the outside world, each kStep from kBusy on: a monitor block
// every other step, a command frame every fifth.
inline void world_step(uint64_t n) {
  static const uint8_t block[8] = {0xA5, 0x5A, 0x08, 0x11, 0x22, 0x33, 0x44, 0x00};
  if (n % 2 == 0) sim::monitor_line().send(block, sizeof block);
  if (n % 5 == 0) sim::can_bus(2).send(command());
}

// Called at kInsidePause: keeps the converter from ever converting, and
// leaves no failure armed once it has (an armed failure sends every status
// operation of the layer through the watched path, which no board takes
// otherwise). The first start of the converter fails as `fail
// HAL_ADC_Start_DMA` makes it fail; once the serial line's stream runs
// (started just before, circular, never enabled again), the streams are held
// disabled, so that every later start, which needs its stream enabled, fails
// alike. Returns at the first millisecond with nothing armed.
inline void keep_converter_off() {
  constexpr uint32_t kSerialStreamCr = BHAL_DMA2_STREAM_BASE(2);
  sim::fail_next("HAL_ADC_Start_DMA", 1);
  uint32_t cr = 0;
  const sim::Time give_up = sim::kernel().now() + sim::sec(5);
  while (!(sim::bus_read(kSerialStreamCr, 4, &cr) && (cr & 1U) != 0U) && sim::kernel().now() < give_up) {
    sim::kernel().run_for(sim::ms(1));
  }
  sim::Dma::hold_disabled(true);
  while (sim::g_faults_armed && sim::kernel().now() < give_up) sim::kernel().run_for(sim::ms(1));
  if (sim::g_faults_armed || (cr & 1U) == 0U) throw std::runtime_error("keep_converter_off: the start-up went otherwise");
}

// Undoes keep_converter_off (power-on does not: the hold is the host's).
inline void release_converter() { sim::Dma::hold_disabled(false); }

}  // namespace busy_board
