// Declared registers: each access kind does what its name says, and the bits
// no field names stay reserved. The cold models (PWR, FLASH) rest on this;
// their own register behaviour is held in test_regs_system.
#include <gtest/gtest.h>

#include "models/declared_regs.h"

namespace {
using sim::Access;
using sim::define_register;
using sim::RegisterFile;
using stm32f407::Field;

// One register with a field of each kind; bits 20 and up are reserved.
// The reset value sets every declared bit and a reserved one (bit 20).
const RegisterFile<2>::Specs kSpecs = {
    define_register("CTRL", 0x00, 0x001FFFFFU)
        .field(Field{0, 4}, Access::ReadWrite)
        .field(Field{4, 4}, Access::ReadOnly)
        .field(Field{8, 4}, Access::WriteOneToClear)
        .field(Field{12, 4}, Access::WriteOnly)
        .field(Field{16, 4}, Access::WriteZeroToClear),
    define_register("DATA", 0x08).field(Field{0, 32}, Access::ReadWrite),
};

TEST(DeclaredRegisters, ResetShowsTheReadableBitsOfTheResetValue) {
  RegisterFile<2> r(kSpecs);
  // Write-only and reserved bits of the reset value read 0.
  EXPECT_EQ(r.read(0), 0x000F0FFFU);
  EXPECT_EQ(r.read(1), 0U);
  r.write(1, 0x12345678U);
  r.reset();
  EXPECT_EQ(r.read(1), 0U);
}

struct WriteCase {
  const char *what;
  uint32_t written;
  uint32_t reads;  // from the reset state 0xF0FFF
};

TEST(DeclaredRegisters, EachAccessKindOnWrite) {
  const WriteCase cases[] = {
      {"read-write takes the value", 0x000F0005U, 0x000F0FF5U},
      {"read-only ignores writes, a 0 clears no flag", 0x000F000FU, 0x000F0FFFU},
      {"write-1-to-clear clears only the bits written 1", 0x000F0A0FU, 0x000F05FFU},
      {"write-only reads 0", 0x000FF00FU, 0x000F0FFFU},
      {"write-0-to-clear clears only the bits written 0", 0x0005000FU, 0x00050FFFU},
      {"reserved bits stay 0", 0xFFFF000FU, 0x000F0FFFU},
  };
  for (const WriteCase &c : cases) {
    RegisterFile<2> r(kSpecs);
    r.write(0, c.written);
    EXPECT_EQ(r.read(0), c.reads) << c.what;
  }
}

TEST(DeclaredRegisters, OffsetsFindTheirRegisterAndNothingElse) {
  RegisterFile<2> r(kSpecs);
  EXPECT_EQ(r.find(0x00), 0U);
  EXPECT_EQ(r.find(0x08), 1U);
  EXPECT_EQ(r.find(0x04), 2U);  // undeclared
  r.write(r.find(0x04), 0xFFFFFFFFU);
  EXPECT_EQ(r.read(r.find(0x04)), 0U);
  EXPECT_EQ(r.read(1), 0U);
}

TEST(DeclaredRegisters, AKindDeclaredTwiceIsCaught) {
  EXPECT_TRUE(kSpecs[0].consistent());
  const sim::RegisterSpec clash =
      define_register("X", 0).field(Field{0, 4}, Access::ReadWrite).field(Field{3, 1}, Access::ReadOnly);
  EXPECT_FALSE(clash.consistent());
  const sim::RegisterSpec flag_clash = define_register("Y", 0)
                                           .field(Field{0, 4}, Access::WriteZeroToClear)
                                           .field(Field{2, 1}, Access::WriteOnly);
  EXPECT_FALSE(flag_clash.consistent());
}

TEST(DeclaredRegisters, NarrowWritesMergeIntoTheirWord) {
  EXPECT_EQ(sim::merge_lanes(0x11223344U, 1, 0xAAU, 1), 0x1122AA44U);
  EXPECT_EQ(sim::merge_lanes(0x11223344U, 2, 0xBBCCU, 2), 0xBBCC3344U);
  EXPECT_EQ(sim::merge_lanes(0x11223344U, 0, 0x55667788U, 4), 0x55667788U);
  EXPECT_EQ(sim::read_lanes(0x11223344U, 2, 2) & 0xFFFFU, 0x1122U);
}

}  // namespace
