#include "pwr.h"

#include <cstddef>

#include "core/kernel.h"
#include "core/snapshot.h"
#include "rcc.h"
#include "stm32f407.h"
#include "stm32f407_regs.h"

namespace sim {

namespace {
namespace f = stm32f407::pwr;
}  // namespace

// CWUF and CSBF only act (they clear flags nothing here raises). BRR follows
// BRE and VOSRDY the regulator, which reaches its scale once the PLL runs:
// both are derived at the read.
const RegisterFile<2>::Specs Pwr::kRegisters = {
    define_register("CR", offsetof(bhal::PWR_TypeDef, CR), f::cr::VOS.mask())  // scale 1
        .field(f::cr::LPDS, Access::ReadWrite)
        .field(f::cr::PDDS, Access::ReadWrite)
        .field(f::cr::CWUF, Access::WriteOnly)
        .field(f::cr::CSBF, Access::WriteOnly)
        .field(f::cr::PVDE, Access::ReadWrite)
        .field(f::cr::PLS, Access::ReadWrite)
        .field(f::cr::DBP, Access::ReadWrite)
        .field(f::cr::FPDS, Access::ReadWrite)
        .field(f::cr::VOS, Access::ReadWrite),
    define_register("CSR", offsetof(bhal::PWR_TypeDef, CSR))
        .field(f::csr::WUF, Access::ReadOnly)
        .field(f::csr::SBF, Access::ReadOnly)
        .field(f::csr::PVDO, Access::ReadOnly)
        .field(f::csr::BRR, Access::ReadOnly)
        .field(f::csr::EWUP, Access::ReadWrite)
        .field(f::csr::BRE, Access::ReadWrite)
        .field(f::csr::VOSRDY, Access::ReadOnly),
};

// Built early and mapped before anything reaches the bus.
Pwr g_pwr SIM_EARLY(4);
static const SnapshotObject snap_pwr(g_pwr);
Pwr &pwr() { return g_pwr; }

static ResetHook pwr_reset([] { pwr().reset(); }, 0);

Pwr::Pwr() { bus_map(BHAL_PWR_BASE, 0x400U, this, BHAL_GATE_PWR); }

void Pwr::reset() {
  // The backup regulator's enable sits in the backup domain.
  const uint32_t bre = regs_.read(kCsr) & f::csr::BRE.mask();
  regs_.reset();
  regs_.hw(kCsr) |= bre;
}

uint32_t Pwr::read(uint32_t offset, unsigned size) {
  const size_t i = regs_.find(offset & ~3U);
  uint32_t v = regs_.read(i);
  if (i == kCsr) {
    if (f::csr::BRE.set_in(v)) v |= f::csr::BRR.mask();
    if (rcc().pll_ready()) v |= f::csr::VOSRDY.mask();
  }
  return read_lanes(v, offset, size);
}

void Pwr::write(uint32_t offset, uint32_t value, unsigned size) {
  const size_t i = regs_.find(offset & ~3U);
  regs_.write(i, merge_lanes(read(offset & ~3U, 4), offset, value, size));
}

}  // namespace sim
