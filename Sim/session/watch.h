// Firmware variables by name, found in this program's own symbol table and
// debug information: a global, an array element (`tempsen[0]`), a field
// (`chrgsts.charging_G1`), or any chain of these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brenlo_tool {

struct Leaf {
  uint32_t offset = 0;
  uint8_t size = 0;
  enum Enc : uint8_t { Unsigned, Signed, Float } enc = Unsigned;
};

struct VarRef {
  uintptr_t addr = 0;
  std::vector<Leaf> leaves;  // scalars in memory order; several for arrays and records
};

// False with a message when the name does not denote firmware data.
bool resolve_var(const std::string &expr, VarRef &out, std::string &err);
// Current value: unsigned decimal, several values joined by commas (floats
// as decimal numbers, signed integers with their sign).
std::string read_var(const VarRef &ref);
// The firmware is the ARM image at `path`, on the emulated core: names come
// from its symbols and debug information, values from its RAM. Called
// before the first name is resolved.
void watch_image(const std::string &path);

}  // namespace brenlo_tool
