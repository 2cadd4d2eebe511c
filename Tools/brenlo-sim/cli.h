// brenlo-sim's commands, as a library the tests call in-process.
#pragma once

#include <string>
#include <vector>

#include "scenario.h"

#define BRENLO_TOOL_VERSION "0.1.0"

namespace brenlo_tool {

int main_entry(int argc, char **argv);
// main_entry with these words after the program's name, as a shell passes them.
int main_words(std::vector<std::string> words);

// Applies one statement to the board now.
void apply(const Statement &st);

// Runs a parsed scenario from power-on to its end, as fast as it can.
// Writers are observers the caller adds to the kernel.
void run_scenario(const Scenario &sc);

// Reads a scenario file (`-`: standard input). False with the message
// ready to print ("FILE:LINE: message" or why the file could not be read).
bool load_scenario(const std::string &path, Scenario &out, std::string &err);

}  // namespace brenlo_tool
