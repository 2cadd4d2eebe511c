// Whether a block's clock gate is on, for the models that act only while
// clocked. A gate is one word of fields/rcc.h (enable register and bit); the
// models ask at every access that depends on the clock, so the enable
// register is read in place, never through a copy that could go stale.
#pragma once

#include <cstdint>

#include "core/bus.h"
#include "fields/rcc.h"

namespace sim {

// The gate's bit in a value of its enable register, for a model that keeps
// the register's place (the ADC, on the converter's path).
inline bool gate_set_in(uint32_t enr_value, uint32_t gate) {
  return ((enr_value >> stm32f407::rcc::gate::bit(gate)) & 1U) != 0U;
}

inline bool gate_on(uint32_t gate) {
  return gate_set_in(*rcc_enable_word(stm32f407::rcc::gate::offset(gate)), gate);
}

}  // namespace sim
