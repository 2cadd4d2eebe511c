// brenlo-sim's commands, as a library the tests call in-process.
#pragma once

#include <string>
#include <vector>

#include "scenario.h"
#include "session.h"

namespace brenlo_tool {

int main_entry(int argc, char **argv);
// main_entry with these words after the program's name, as a shell passes them.
int main_words(std::vector<std::string> words);

}  // namespace brenlo_tool
