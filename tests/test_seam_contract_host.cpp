// The register seam's contract against the host's backend: the block is a
// model at the DAC's address and gate (a block this board leaves unused)
// whose registers are plain words, and the programs run on the firmware's
// fiber as the layer does.
#include "bhal_seam.h"
#include "core/bus.h"
#include "core/kernel.h"
#include "seam_contract_cases.h"
#include "stm32f407.h"
#include "stm32f407_regs.h"
#include "support/vector_table.h"

namespace {

constexpr uint32_t kBlock = 0x40007400U;
constexpr uint32_t kDacEn = 1U << 29;

class WordBlock final : public sim::Peripheral {
 public:
  uint32_t read(uint32_t offset, unsigned size) override {
    return (words[offset / 4U] >> (8U * (offset % 4U))) & (size == 4U ? 0xFFFFFFFFU : (1U << (8U * size)) - 1U);
  }
  void write(uint32_t offset, uint32_t v, unsigned size) override {
    const unsigned shift = 8U * (offset % 4U);
    const uint32_t mask = (size == 4U ? 0xFFFFFFFFU : (1U << (8U * size)) - 1U) << shift;
    words[offset / 4U] = (words[offset / 4U] & ~mask) | ((v << shift) & mask);
  }
  uint32_t words[3] = {};
};
WordBlock g_block;
struct MapBlock {
  MapBlock() { sim::bus_map(kBlock, 0x400U, &g_block, BHAL_GATE(0x40U, 29U)); }
} g_map_block;

void (*g_program)() = nullptr;
void entry() {
  sim::kernel().enable_irq(TIM2_IRQn, true);
  bhal::rcc().APB1ENR = kDacEn;
  if (g_program != nullptr) g_program();
  for (;;) sim::kernel().idle();
}

struct HostBackend : ::testing::Test {
  static constexpr bool kRunsCore = true;
  static constexpr uint32_t kProbeException = 16U + TIM2_IRQn;
  static ContractBlock &block() { return *reinterpret_cast<ContractBlock *>(kBlock); }
  static uint32_t word(unsigned offset) { return g_block.words[offset / 4U]; }
  static void set_word(unsigned offset, uint32_t v) { g_block.words[offset / 4U] = v; }
  static void pend() { sim::kernel().set_pending(TIM2_IRQn); }
  static void run(void (*program)()) {
    brenlo_test::VectorTable vectors;
    vectors.take_over(true);
    vectors.set(TIM2_IRQn, &seam_contract_handler);
    sim::kernel().set_entry(&entry);
    g_program = program;
    // The block's words are the test's to set: a power-on resets the board's
    // models, not this one.
    sim::kernel().power_on();
    sim::kernel().run_until(sim::us(10));
    g_program = nullptr;
    vectors.give_back();
  }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Host, SeamContract, HostBackend);
