// A session with the simulated board: scenario statements applied to it as
// time reaches them. The tool and the Python package both drive the board
// through this, so a statement means the same in a scenario file, on
// `serve`'s standard input and from Python.
#pragma once

#include <csignal>
#include <string>

#include "core/time.h"
#include "scenario.h"

#define BRENLO_TOOL_VERSION "0.1.0"

namespace brenlo_tool {

// Applies one statement to the board now.
void apply(const Statement &st);

// Statements at power-on act before the firmware's first instruction: an
// input held from the start, a failure of the very first set-up call.
void apply_at_power_on(Timeline &tl);

// Runs the board to `t`, applying the timeline's statements on the way.
// Once `*stop` is set the run ends at the instant in hand.
void advance(Timeline &tl, sim::Time t, const volatile sig_atomic_t *stop = nullptr);

// Runs a parsed scenario from power-on to its end, as fast as it can.
// Writers are observers the caller adds to the kernel.
void run_scenario(const Scenario &sc);

// Reads a scenario file (`-`: standard input). False with the message
// ready to print ("FILE:LINE: message" or why the file could not be read).
bool load_scenario(const std::string &path, Scenario &out, std::string &err);

}  // namespace brenlo_tool
