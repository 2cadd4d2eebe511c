// A host build without the CPU emulator (Unicorn not installed): the same
// entry points, saying so.
#include "debug_port.h"
#include "emulated.h"

namespace sim::emulated {

// Refuses every image path. The reason is written only when the caller passes a place for it, so
// error may be null.
bool use_image(const std::string &, std::string *error) {
  if (error != nullptr) *error = "the emulated core is not built in (scripts/setup.sh installs libunicorn-dev)";
  return false;
}
bool active() { return false; }
bool write_profile(const std::string &) { return false; }
std::string profile_summary() { return {}; }
// The switch is discarded: with no emulated calls there is nothing for it to make fail.
void set_fail_switch(FailSwitch) {}
std::string fail_refusal(const std::string &) { return {}; }
uint64_t instructions() { return 0; }
uint64_t cycles() { return 0; }
uint32_t read_word(uint32_t) { return 0; }
uint32_t lowest_sp() { return 0; }
uint64_t exceptions_taken() { return 0; }
void set_debugger(Debugger *) {}
// The debug calls that return bool all report failure and leave the caller's buffers unwritten, so
// a caller must test the result before it uses the value.
bool debug_read_reg(int, uint64_t *) { return false; }
bool debug_write_reg(int, uint64_t) { return false; }
bool debug_read_mem(uint32_t, uint8_t *, size_t) { return false; }
bool debug_write_mem(uint32_t, const uint8_t *, size_t) { return false; }
bool debug_set_break(uint32_t, bool) { return false; }
bool debug_set_watch(int, uint32_t, uint32_t, bool) { return false; }
void debug_clear_points() {}
void debug_sync_time() {}

}  // namespace sim::emulated
