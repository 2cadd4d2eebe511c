// Port: what a pin's multiplexer connects it to, as the world asks it (a
// transceiver wired to a pin sees the peripheral only while the pin carries
// its function). GPIO answers.
#pragma once

#include <cstdint>

namespace sim {

// What a pin carries in alternate-function mode, from the chip's
// alternate-function map (the part of it the board's peripherals use).
enum class PinSignal : uint8_t { None, TimerChannel, Can1Rx, Can1Tx, Can2Rx, Can2Tx, Usart1Tx, Usart1Rx };
struct PinFunction {
  PinSignal signal = PinSignal::None;
  uint8_t timer = 0;  // TimerChannel: TIM2..TIM5
  uint8_t ch = 0;     // TimerChannel: 0..3
};
// The function alternate function `af` gives that pin; None if the chip has
// none the models know of.
PinFunction pin_function(int port, int pin, uint8_t af);
// The alternate function that puts `s` on that pin; -1 if the pin cannot carry it.
int af_for(int port, int pin, PinSignal s);

// The pin is in alternate-function mode with function `af` on a clocked port.
bool pin_carries(int port, int pin, uint8_t af);
// What the pin's multiplexer connects it to now (None unless it is in
// alternate-function mode on a clocked port).
PinFunction pin_function_now(int port, int pin);
// Told when pins of a port change mode or alternate function.
using PinMuxHook = void (*)(int port, uint16_t pins);
void set_pin_mux_hook(PinMuxHook h);

}  // namespace sim
