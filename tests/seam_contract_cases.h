// The register seam's contract (bhal_seam_contract.h) as behaviour, written
// once and run against each backend: test_seam_contract_chip.cpp and
// test_seam_contract_host.cpp instantiate it with their own Backend, which
// gives
//   static ContractBlock &block();            a register block
//   static uint32_t word(unsigned offset);    the block's word as the
//   static void set_word(unsigned, uint32_t); hardware holds it
//   static void run(void (*program)());       runs code as the layer runs
//   static constexpr bool kRunsCore;          the core operations run here
//   static void pend();                       pends the probe interrupt
//   static constexpr uint32_t kProbeException;  its exception number
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bhal_seam.h"

struct ContractBlock {
  reg32 A;
  reg32 B;
  reg8 C[4];
};
static_assert(offsetof(ContractBlock, B) == 4U && offsetof(ContractBlock, C) == 8U && sizeof(ContractBlock) == 12U,
              "a block's registers sit at the chip's offsets");

namespace seam_contract {
inline uint32_t g_seen[4];
inline std::vector<std::string> g_events;
}  // namespace seam_contract

template <class Backend>
class SeamContract : public Backend {};
TYPED_TEST_SUITE_P(SeamContract);

// Each conversion reads the register anew: a change on the hardware's side
// between two reads is seen by the second.
TYPED_TEST_P(SeamContract, EveryReadIsFresh) {
  using B = TypeParam;
  B::set_word(0, 0x1234U);
  B::run([] {
    seam_contract::g_seen[0] = B::block().A;
    B::set_word(0, 0xBEEF0000U);
    seam_contract::g_seen[1] = B::block().A;
  });
  EXPECT_EQ(seam_contract::g_seen[0], 0x1234U);
  EXPECT_EQ(seam_contract::g_seen[1], 0xBEEF0000U);
}

// An assignment stores the whole word in its register and nothing beside it.
TYPED_TEST_P(SeamContract, WriteStoresTheWordInItsRegisterOnly) {
  using B = TypeParam;
  B::set_word(0, 0U);
  B::set_word(4, 0x11111111U);
  B::set_word(8, 0x22222222U);
  B::run([] { B::block().B = 0xDEADBEEFU; });
  EXPECT_EQ(B::word(0), 0U);
  EXPECT_EQ(B::word(4), 0xDEADBEEFU);
  EXPECT_EQ(B::word(8), 0x22222222U);
}

// |=, &= and ^= change their bits and keep the others as the register held
// them.
TYPED_TEST_P(SeamContract, BitOperatorsChangeOnlyTheirBits) {
  using B = TypeParam;
  struct Case {
    const char *name;
    void (*program)();
    uint32_t after;
  };
  const Case cases[] = {
      {"set", [] { B::block().A |= 0x0300U; }, 0x00F0F30FU},
      {"clear", [] { B::block().A &= ~0xF000U; }, 0x00F0000FU},
      {"toggle", [] { B::block().A ^= 0x00FFU; }, 0x00F0F0F0U},
  };
  for (const Case &c : cases) {
    B::set_word(0, 0x00F0F00FU);
    B::run(c.program);
    EXPECT_EQ(B::word(0), c.after) << c.name;
  }
}

// A byte register reads and writes its own byte of the word, in the chip's
// (little-endian) order, and leaves the other three alone.
TYPED_TEST_P(SeamContract, ByteRegisterReachesOnlyItsByte) {
  using B = TypeParam;
  B::set_word(8, 0x44332211U);
  B::run([] {
    seam_contract::g_seen[0] = B::block().C[1];
    seam_contract::g_seen[1] = B::block().C[3];
    B::block().C[2] = 0xABU;
  });
  EXPECT_EQ(seam_contract::g_seen[0], 0x22U);
  EXPECT_EQ(seam_contract::g_seen[1], 0x44U);
  EXPECT_EQ(B::word(8), 0x44AB2211U);
}

// A register's bus address, as the DMA is given it, is its own address.
TYPED_TEST_P(SeamContract, RegisterBusAddressIsItsOwn) {
  for (const uint32_t a : {0x40026410U, 0x40011004U, 0x4001204CU}) {
    EXPECT_EQ(bhal::core::bus_address(reinterpret_cast<const volatile void *>(static_cast<uintptr_t>(a))), a);
  }
}

// primask() follows cpsid and cpsie; ipsr() is 0 in thread mode and the
// exception's number in its handler; an interrupt pended while masked is
// taken at cpsie, not before.
TYPED_TEST_P(SeamContract, MaskingAndTheActiveException) {
  using B = TypeParam;
  if constexpr (!B::kRunsCore) {
    GTEST_SKIP() << "the core's own instructions: run in the image on the emulated core";
  } else {
  seam_contract::g_events.clear();
  B::run([] {
    const auto note = [](const char *what) {
      seam_contract::g_events.push_back(std::string(what) + " primask=" + std::to_string(bhal::core::primask()) +
                                        " ipsr=" + std::to_string(bhal::core::ipsr()));
    };
    note("start");
    bhal::core::cpsid();
    B::pend();
    note("masked");
    bhal::core::cpsie();
    note("unmasked");
  });
  const std::string handler = "handler primask=0 ipsr=" + std::to_string(B::kProbeException);
  EXPECT_EQ(seam_contract::g_events, (std::vector<std::string>{"start primask=0 ipsr=0", "masked primask=1 ipsr=0",
                                                               handler, "unmasked primask=0 ipsr=0"}));
  }
}

REGISTER_TYPED_TEST_SUITE_P(SeamContract, EveryReadIsFresh, WriteStoresTheWordInItsRegisterOnly,
                            BitOperatorsChangeOnlyTheirBits, ByteRegisterReachesOnlyItsByte,
                            RegisterBusAddressIsItsOwn, MaskingAndTheActiveException);

// The probe interrupt's handler, for the backends that run the core.
inline void seam_contract_handler() {
  seam_contract::g_events.push_back("handler primask=" + std::to_string(bhal::core::primask()) +
                                    " ipsr=" + std::to_string(bhal::core::ipsr()));
}
