// The register seam's contract against the chip's backend, compiled for the
// host: its registers are volatile words, so a block laid over a buffer of
// memory stands for the peripheral region. Its core operations are the
// core's instructions; they run in the image on the emulated core.
#include "bhal_seam.h"
#include "seam_contract_cases.h"

namespace {

static_assert(bhal::seam_contract::same<reg32, volatile uint32_t>::value &&
                  bhal::seam_contract::same<reg8, volatile uint8_t>::value,
              "on the chip a register is a volatile word or byte: every access is made");

alignas(4) uint32_t g_region[3];

struct ChipBackend : ::testing::Test {
  static constexpr bool kRunsCore = false;
  static constexpr uint32_t kProbeException = 0;
  static ContractBlock &block() { return *reinterpret_cast<ContractBlock *>(g_region); }
  static uint32_t word(unsigned offset) { return g_region[offset / 4U]; }
  static void set_word(unsigned offset, uint32_t v) { g_region[offset / 4U] = v; }
  static void run(void (*program)()) { program(); }
  static void pend() {}
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Chip, SeamContract, ChipBackend);
