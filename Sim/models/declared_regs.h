// Registers declared as data, for the cold blocks whose registers are mostly
// storage: each register's name, offset and reset value, and the access kind
// of each field (Renode's DefineRegister(...).WithFlag(...) style):
//
//   constexpr RegisterSpec kCr = define_register("CR", 0x00, 0x4000)
//                                    .field(pwr::cr::DBP, Access::ReadWrite)
//                                    .field(pwr::cr::CWUF, Access::WriteOnly);
//
// Bits no field names are reserved: they read 0 and ignore writes. A model
// keeps its behaviour beyond storage (a key sequence, a flag the hardware
// derives) in its read and write around RegisterFile, and stays hand-written
// wholly where a hot path needs it (docs/hot-paths.md).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "fields/field.h"

namespace sim {

enum class Access : uint8_t {
  ReadWrite,        // software writes it and reads it back
  ReadOnly,         // the hardware's; writes ignored (reads its reset value until the model sets it)
  WriteOneToClear,  // reads the flag; a 1 written clears it, a 0 leaves it
  WriteZeroToClear, // reads the flag; a 0 written clears it, a 1 leaves it
  WriteOnly,        // a command: the write acts, the field reads 0
};

struct RegisterSpec {
  const char *name;
  uint32_t offset;
  uint32_t reset;
  uint32_t read_write = 0;
  uint32_t read_only = 0;
  uint32_t write_one_to_clear = 0;
  uint32_t write_zero_to_clear = 0;
  uint32_t write_only = 0;

  constexpr RegisterSpec field(stm32f407::Field f, Access access) const {
    RegisterSpec r = *this;
    switch (access) {
      case Access::ReadWrite: r.read_write |= f.mask(); break;
      case Access::ReadOnly: r.read_only |= f.mask(); break;
      case Access::WriteOneToClear: r.write_one_to_clear |= f.mask(); break;
      case Access::WriteZeroToClear: r.write_zero_to_clear |= f.mask(); break;
      case Access::WriteOnly: r.write_only |= f.mask(); break;
    }
    return r;
  }
  // The bits a read shows.
  constexpr uint32_t readable() const {
    return read_write | read_only | write_one_to_clear | write_zero_to_clear;
  }
  // No bit declared twice.
  constexpr bool consistent() const {
    const uint32_t kinds[] = {read_write, read_only, write_one_to_clear, write_zero_to_clear, write_only};
    uint32_t seen = 0;
    for (uint32_t k : kinds) {
      if ((seen & k) != 0U) return false;
      seen |= k;
    }
    return true;
  }
};

constexpr RegisterSpec define_register(const char *name, uint32_t offset, uint32_t reset = 0U) {
  return RegisterSpec{name, offset, reset};
}

// The values of a block's declared registers. Copyable whole, so a model
// holding one snapshots as before.
template <size_t N>
class RegisterFile {
 public:
  using Specs = std::array<RegisterSpec, N>;
  explicit RegisterFile(const Specs &specs) : specs_(&specs) { reset(); }

  void reset() {
    for (size_t i = 0; i < N; ++i) value_[i] = (*specs_)[i].reset & (*specs_)[i].readable();
  }
  // The register at a word's offset, N when none is declared there.
  size_t find(uint32_t word_offset) const {
    for (size_t i = 0; i < N; ++i) {
      if ((*specs_)[i].offset == word_offset) return i;
    }
    return N;
  }
  uint32_t read(size_t i) const { return i < N ? value_[i] : 0U; }
  // A software write under the declared access kinds.
  void write(size_t i, uint32_t v) {
    if (i >= N) return;
    const RegisterSpec &s = (*specs_)[i];
    uint32_t r = (value_[i] & ~s.read_write) | (v & s.read_write);
    r &= ~(v & s.write_one_to_clear);
    r &= ~(~v & s.write_zero_to_clear);
    value_[i] = r;
  }
  // The hardware's side: a read-only or flag bit the model sets or clears.
  uint32_t &hw(size_t i) { return value_[i]; }

 private:
  const Specs *specs_;
  std::array<uint32_t, N> value_{};
};

// A byte or halfword write merged into the word it falls in, as the bus
// presents it to a word-wide register.
inline uint32_t merge_lanes(uint32_t word_now, uint32_t offset, uint32_t value, unsigned size) {
  if (size >= 4U) return value;
  const uint32_t shift = 8U * (offset & 3U);
  const uint32_t lanes = (size == 1U ? 0xFFU : 0xFFFFU) << shift;
  return (word_now & ~lanes) | ((value << shift) & lanes);
}
// A narrower read of a word-wide register.
inline uint32_t read_lanes(uint32_t word, uint32_t offset, unsigned size) {
  return size == 4U ? word : word >> (8U * (offset & 3U));
}

}  // namespace sim
