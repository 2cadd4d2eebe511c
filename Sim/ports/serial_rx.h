// Port: a character at USART1's receiver, from the line outside. USART
// answers.
#pragma once

#include <cstdint>

#include "core/time.h"

namespace sim {

enum class LineFault : uint8_t { None, Framing, Noise };
// `bit_time`: the line's bit, which the receiver compares with its own.
void usart1_receive(uint8_t byte, Time bit_time, LineFault fault);

}  // namespace sim
