// A host build without the CPU emulator (Unicorn not installed): the same
// entry points, saying so.
#include "emulated.h"

namespace sim::emulated {

bool use_image(const std::string &, std::string *error) {
  if (error != nullptr) *error = "the emulated core is not built in (scripts/setup.sh installs libunicorn-dev)";
  return false;
}
bool active() { return false; }
bool write_profile(const std::string &) { return false; }
std::string profile_summary() { return {}; }
void set_fail_switch(FailSwitch) {}
uint64_t instructions() { return 0; }
uint64_t cycles() { return 0; }
uint32_t read_word(uint32_t) { return 0; }
uint32_t lowest_sp() { return 0; }
uint64_t exceptions_taken() { return 0; }

}  // namespace sim::emulated
