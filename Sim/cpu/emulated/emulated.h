// The emulated CPU: the ARM image itself on Unicorn (a Cortex-M4 with its
// FPU), over the same bus and models as the native build, on the firmware's
// fiber. Exception entry and return, the priorities and the clock are ours;
// Unicorn executes instructions only.
//
// Cycle model: one HCLK cycle per instruction (flash wait states are hidden
// by the prefetch buffer and the instruction cache the firmware turns on),
// 12 cycles for an exception entry, 10 for a return, 6 for a tail-chain.
// Time passes at basic-block granularity: an event is seen at the end of the
// block in which it fell due, an interrupt raised by a register access at
// the next block.
#pragma once

#include <cstdint>
#include <string>

namespace sim::emulated {

// Called before power-on: the board runs the image instead of the firmware
// compiled for the host.
bool use_image(const std::string &path, std::string *error);
bool active();
// Per handler and for the main loop: entries, cycles, share of the core,
// worst latency from pending to entry, deepest stack. False if unwritable.
bool write_profile(const std::string &path);
std::string profile_summary();

// `fail OP` on the image: when the image enters the function of a board-layer
// operation whose injected failure is due, `fn(op, true)` turns on the
// hardware condition under which that operation fails, and `fn(op, false)`
// turns it off when the call returns. `fn` returns false for an operation
// without such a condition: the call then returns HAL_ERROR at once.
using FailSwitch = bool (*)(int op, bool on);
void set_fail_switch(FailSwitch fn);
// Why `fail OP` cannot be honoured on the image in use, "" if it can: the
// entry of an operation is caught only at a function of its own name, so one
// the image's build inlined or cloned under another name is never caught.
std::string fail_refusal(const std::string &op);

// For tests and benchmarks.
uint64_t instructions();
uint64_t cycles();
uint32_t read_word(uint32_t addr);
uint32_t lowest_sp();
// Exception entries plus returns performed.
uint64_t exceptions_taken();
// Main-loop passes skipped by the idle fast-forward; it is on unless turned
// off (or BRENLO_EMU_NO_SKIP is in the environment).
uint64_t skipped_passes();
void set_fast_forward(bool on);
// Times the engine was started: once per event, stop or fault.
uint64_t engine_runs();

}  // namespace sim::emulated
