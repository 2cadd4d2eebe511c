// Virtual time: one integer count of 1/48 MHz, fine enough that every period
// of this board is exact (HSI cycle 3, LSI cycle 1500, CAN bit 384, 9600-baud
// bit 5000, ADC cycle at 6 MHz 8).
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace sim {

using Time = int64_t;
constexpr Time kUnitsPerSecond = 48'000'000;
constexpr Time kNever = std::numeric_limits<Time>::max();

constexpr Time us(int64_t v) { return v * (kUnitsPerSecond / 1'000'000); }
constexpr Time ms(int64_t v) { return v * (kUnitsPerSecond / 1'000); }
constexpr Time sec(int64_t v) { return v * kUnitsPerSecond; }

// Units per cycle of a clock of `hz`; 0 when the clock does not divide the
// unit evenly (the caller then works from the exact ratio).
constexpr Time units_per_cycle(uint64_t hz) {
  return hz == 0 ? 0 : (kUnitsPerSecond % static_cast<Time>(hz) == 0 ? kUnitsPerSecond / static_cast<Time>(hz) : 0);
}

// `cycles` of a clock of `hz`, in units, rounded down.
constexpr Time cycles_to_units(uint64_t cycles, uint64_t hz) {
  return hz == 0 ? kNever : static_cast<Time>((static_cast<__int128>(cycles) * kUnitsPerSecond) / hz);
}

// Seconds with six decimals, as the trace prints them.
std::string format_time(Time t);
double to_seconds(Time t);

}  // namespace sim
