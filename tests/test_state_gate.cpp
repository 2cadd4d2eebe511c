// The state gate's hasher (bench/state_gate.h) on the gate's busy board:
// equal runs hash equal at every millisecond (again, from a snapshot taken
// mid-run, and whether the registers are read or not), and one firmware
// variable or one register changed at a millisecond changes the hash from
// that millisecond on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../bench/state_gate.h"
#include "core/bus.h"
#include "core/snapshot.h"
#include "models/adc.h"
#include "world/analog.h"
#include "stm32f407.h"

namespace {

struct Hashes {
  std::vector<uint64_t> firmware, registers;
};

class StateGate : public ::testing::Test {
 protected:
  // From power-on to the first command frame, then saved: every run starts
  // there.
  void SetUp() override {
    board_.power_on();
    board_.run_until(busy_board::kBusy);
    sim::save_board(busy_);
  }
  void TearDown() override { sim::clear_faults(); }

  // Hashes at the end of every millisecond up to `until`, from where the
  // board stands, the registers read `reads` times (and all of them hashed
  // alike); `change` (if any) applied right after millisecond `at`.
  Hashes run(sim::Time until, int reads = 1, int64_t at = -1, void (*change)() = nullptr) {
    Hashes h;
    int differing_reads = 0;
    while (sim::kernel().now() < until) {
      board_.step();
      if (board_.ms() == at) change();
      h.firmware.push_back(firmware_.hash());
      h.registers.push_back(reads > 0 ? registers_.hash() : 0);
      for (int r = 1; r < reads; ++r) differing_reads += registers_.hash() != h.registers.back() ? 1 : 0;
    }
    EXPECT_EQ(differing_reads, 0);
    return h;
  }

  static Hashes tail(const Hashes &h, size_t from) {
    return {{h.firmware.begin() + static_cast<long>(from), h.firmware.end()},
            {h.registers.begin() + static_cast<long>(from), h.registers.end()}};
  }

  state_gate::FirmwareData firmware_;
  state_gate::Registers registers_;
  state_gate::Board board_;
  sim::Snapshot busy_;
};

// Hashing saves and restores the board every millisecond, which the address
// sanitizer's build does some sixty times slower: it hashes a shorter span,
// still with command frames and monitor blocks in it.
#ifdef SIM_ASAN
constexpr int64_t kSpanMs = 400;
#else
constexpr int64_t kSpanMs = 1500;
#endif
constexpr sim::Time kEnd = busy_board::kBusy + sim::ms(kSpanMs);
constexpr size_t kMidIndex = kSpanMs / 2;
constexpr sim::Time kMid = busy_board::kBusy + sim::ms(kMidIndex);

TEST_F(StateGate, EqualRunsHashEqualAtEveryMillisecond) {
  // Reading the registers (and the save and restore around the reads)
  // changes none of them, nor anything else the board goes on to do.
  const Hashes first = run(kEnd, 2);
  ASSERT_EQ(first.firmware.size(), static_cast<size_t>(kSpanMs));
  // The board does change from one millisecond to the next.
  EXPECT_NE(first.firmware.front(), first.firmware.back());
  EXPECT_NE(first.registers.front(), first.registers.back());

  sim::restore_board(busy_);
  Hashes again = run(kMid);
  sim::Snapshot mid;
  sim::save_board(mid);
  const Hashes rest = run(kEnd);
  again.firmware.insert(again.firmware.end(), rest.firmware.begin(), rest.firmware.end());
  again.registers.insert(again.registers.end(), rest.registers.begin(), rest.registers.end());
  EXPECT_EQ(again.firmware, first.firmware);
  EXPECT_EQ(again.registers, first.registers);

  sim::restore_board(mid);
  const Hashes from_mid = run(kEnd);
  EXPECT_EQ(from_mid.firmware, tail(first, kMidIndex).firmware);
  EXPECT_EQ(from_mid.registers, tail(first, kMidIndex).registers);

  sim::restore_board(busy_);
  EXPECT_EQ(run(kEnd, 0).firmware, first.firmware);
}

struct Change {
  const char *what;
  bool firmware;  // which hash must see it
  void (*apply)();
};

state_gate::FirmwareData *g_firmware = nullptr;

void poke_byte(const char *var, size_t at, uint8_t x) {
  auto *p = reinterpret_cast<uint8_t *>(g_firmware->address_of(var)) + at;
  *p = static_cast<uint8_t>(*p ^ x);
}

// Each kept as it is by everything the board does afterwards.
const Change kChanges[] = {
    // Initialised data, and an input of every temperature conversion.
    {"offset", true, [] { poke_byte("offset", 0, 0x01); }},
    // Zeroed data: the serial buffer's last byte, which no transfer reaches.
    {"ImdRx[11]", true, [] { poke_byte("ImdRx", 11, 0x80); }},
    // A register: an unused pin's output latch.
    {"GPIOE ODR", false,
     [] {
       uint32_t odr = 0;
       ASSERT_TRUE(sim::bus_read(BHAL_GPIOA_BASE + 4 * BHAL_GPIO_STRIDE + 0x14, 4, &odr));
       ASSERT_TRUE(sim::bus_write(BHAL_GPIOA_BASE + 4 * BHAL_GPIO_STRIDE + 0x14, odr ^ (1U << 3), 4));
     }},
};

TEST_F(StateGate, AChangeShowsFromItsMillisecondOn) {
  g_firmware = &firmware_;
  const Hashes base = run(kEnd);
  constexpr size_t kAtIndex = kSpanMs / 3;
  constexpr int64_t kAt = busy_board::kBusy / sim::ms(1) + kAtIndex + 1;
  for (const Change &c : kChanges) {
    SCOPED_TRACE(c.what);
    sim::restore_board(busy_);
    const Hashes changed = run(kEnd, 1, kAt, c.apply);
    const std::vector<uint64_t> &seen = c.firmware ? changed.firmware : changed.registers;
    const std::vector<uint64_t> &was = c.firmware ? base.firmware : base.registers;
    ASSERT_EQ(seen.size(), was.size());
    size_t first_difference = seen.size(), equal_after = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
      if (seen[i] != was[i] && first_difference == seen.size()) first_difference = i;
      if (seen[i] == was[i] && first_difference < i) ++equal_after;
    }
    EXPECT_EQ(first_difference, kAtIndex);
    EXPECT_EQ(equal_after, 0U);
    // At the change itself the other hash has nothing to see yet.
    const std::vector<uint64_t> &other = c.firmware ? changed.registers : changed.firmware;
    const std::vector<uint64_t> &other_was = c.firmware ? base.registers : base.firmware;
    EXPECT_EQ(other[kAtIndex], other_was[kAtIndex]);
  }
}

// The converter's fast paths into the stream's memory (the noisy block drawn
// straight into memory, the block of kept or converted codes, one rank at a
// time) leave the board as the general path does, millisecond by
// millisecond, for each kind of input the busy board can have.
struct Inputs {
  const char *name;
  void (*apply)();
  void (*step)();  // at a millisecond of the run, if any
};
const Inputs kInputs[] = {
    {"noisy", [] {}, nullptr},
    {"steady, a level steps", [] { sim::analog().set_noise(0, 0); }, [] { sim::analog().set_code(3, 2222); }},
    {"ripple", [] {
       static const uint16_t ripple[] = {1790, 1810, 1805, 1795, 1800};
       sim::analog().set_noise(0, 0);
       sim::analog().set_cycle(2, ripple, sizeof ripple / sizeof ripple[0]);
     }, nullptr},
};

TEST_F(StateGate, ConverterFastPathsLeaveTheBoardAsTheGeneralPath) {
  // Six runs: shorter in the address sanitizer's build (see kSpanMs).
#ifdef SIM_ASAN
  constexpr int64_t kRunMs = 100;
#else
  constexpr int64_t kRunMs = 300;
#endif
  constexpr sim::Time kUntil = busy_board::kBusy + sim::ms(kRunMs);
  constexpr int64_t kStepAt = busy_board::kBusy / sim::ms(1) + kRunMs * 2 / 5;
  for (const Inputs &c : kInputs) {
    SCOPED_TRACE(c.name);
    Hashes runs[2];
    for (int general = 0; general < 2; ++general) {
      sim::restore_board(busy_);
      c.apply();
      sim::adc2().general_path_only(general != 0);
      runs[general] = c.step != nullptr ? run(kUntil, 1, kStepAt, c.step) : run(kUntil);
      sim::adc2().general_path_only(false);
    }
    EXPECT_EQ(runs[0].firmware, runs[1].firmware);
    EXPECT_EQ(runs[0].registers, runs[1].registers);
  }
}

}  // namespace
