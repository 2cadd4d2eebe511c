#include "pwr.h"

#include <cstddef>

#include "core/kernel.h"
#include "core/snapshot.h"
#include "rcc.h"
#include "stm32f407.h"
#include "stm32f407_regs.h"

namespace sim {

namespace {
constexpr uint32_t kCr = offsetof(bhal::PWR_TypeDef, CR);
constexpr uint32_t kCsr = offsetof(bhal::PWR_TypeDef, CSR);
// CR: LPDS, PDDS, PVDE, PLS, DBP, FPDS, VOS; CWUF and CSBF only act (they
// clear flags nothing here raises) and read 0.
constexpr uint32_t kCrWritable = 0x43F3U;
constexpr uint32_t kCrReset = 1U << 14;  // scale 1
// CSR: EWUP and BRE are the writable ones; BRR follows BRE, VOSRDY the
// regulator, which reaches its scale once the PLL runs.
constexpr uint32_t kEwup = 1U << 8, kBre = 1U << 9, kBrr = 1U << 3, kVosrdy = 1U << 14;
}  // namespace

// Built early and mapped before anything reaches the bus.
Pwr g_pwr SIM_EARLY(4);
static const SnapshotObject snap_pwr(g_pwr);
Pwr &pwr() { return g_pwr; }

static ResetHook pwr_reset([] { pwr().reset(); }, 0);

Pwr::Pwr() { bus_map(BHAL_PWR_BASE, 0x400U, this, BHAL_GATE_PWR); }

void Pwr::reset() {
  cr_ = kCrReset;
  csr_ &= kBre;  // the backup regulator's enable sits in the backup domain
}

uint32_t Pwr::read(uint32_t offset, unsigned size) {
  uint32_t v = 0;
  switch (offset & ~3U) {
    case kCr: v = cr_; break;
    case kCsr:
      v = csr_ | ((csr_ & kBre) != 0U ? kBrr : 0U) | (rcc().pll_ready() ? kVosrdy : 0U);
      break;
    default: break;
  }
  return size == 4U ? v : v >> (8U * (offset & 3U));
}

void Pwr::write(uint32_t offset, uint32_t value, unsigned size) {
  const uint32_t word = offset & ~3U;
  if (size < 4U) {
    const uint32_t shift = 8U * (offset & 3U);
    const uint32_t lanes = (size == 1U ? 0xFFU : 0xFFFFU) << shift;
    value = (read(word, 4) & ~lanes) | ((value << shift) & lanes);
  }
  switch (word) {
    case kCr: cr_ = value & kCrWritable; break;
    case kCsr: csr_ = value & (kEwup | kBre); break;
    default: break;
  }
}

}  // namespace sim
