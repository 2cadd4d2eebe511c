// An ARM executable as the chip's flash holds it: the bytes of its loadable
// segments at their load addresses, and its symbols for the profile.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim::emulated {

struct Segment {
  uint32_t addr;               // load (physical) address
  std::vector<uint8_t> bytes;  // file bytes, then zeros up to the memory size
};

struct ElfImage {
  std::vector<Segment> segments;
  uint32_t entry = 0;
  // Function start address -> name, for naming handlers and the main loop.
  std::map<uint32_t, std::string> functions;
  std::map<std::string, uint32_t> symbols;

  // False with a reason for anything but a 32-bit little-endian ARM executable.
  bool load(const std::string &path, std::string *error);
  const std::string *function_at(uint32_t addr) const;
};

}  // namespace sim::emulated
