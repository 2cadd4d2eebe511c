// Port: a general-purpose timer's output channel as what it drives sees it
// (the lights and fans). TIM answers.
#pragma once

#include <cstdint>

namespace sim {

// TIM2..TIM5 exist; others do not.
bool timer_exists(int number);
// The channel (0..3) drives its output; the compare value it runs with.
bool timer_channel_running(int number, int ch);
uint32_t timer_channel_compare(int number, int ch);
// Told after a channel's output may have changed.
using TimerChannelHook = void (*)(int number, int ch);
void set_timer_channel_hook(TimerChannelHook h);

}  // namespace sim
