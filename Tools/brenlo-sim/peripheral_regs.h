// The peripherals' registers by name, decoded into their fields, for the
// debugger's `regs PERIPH`. The field positions come from the chip's field
// headers; this is only the register -> fields map.
#ifndef BRENLO_TOOL_PERIPHERAL_REGS_H
#define BRENLO_TOOL_PERIPHERAL_REGS_H

#include <cstdint>
#include <functional>
#include <string>

namespace brenlo_tool {

// Reads a word without side effects; false for a bus error.
using DebugRead = std::function<bool(uint32_t addr, uint32_t *value)>;

// One register's set fields: one-bit fields by name, wider ones as
// NAME=value (decimal up to 10 bits, hex beyond), set bits no listed field
// covers as other=0x...; empty when nothing is set.
std::string decode_register(const std::string &block, const std::string &reg, uint32_t value);

// Every register of the block, each read through `read` unless a read
// changes it; *ok false and the known names for an unknown block.
std::string describe_peripheral(const std::string &name, const DebugRead &read, bool *ok);

}  // namespace brenlo_tool

#endif
