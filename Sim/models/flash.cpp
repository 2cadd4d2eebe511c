#include "flash.h"

#include <cstddef>

#include "core/kernel.h"
#include "core/snapshot.h"
#include "stm32f407.h"
#include "stm32f407_regs.h"

namespace sim {

namespace {
using Regs = bhal::FLASH_TypeDef;
constexpr uint32_t kAcr = offsetof(Regs, ACR);
constexpr uint32_t kKeyr = offsetof(Regs, KEYR);
constexpr uint32_t kCr = offsetof(Regs, CR);
constexpr uint32_t kOptcr = offsetof(Regs, OPTCR);
// ACR: LATENCY, PRFTEN, ICEN, DCEN, ICRST, DCRST; a cache's reset bit takes
// a write only while that cache is off.
constexpr uint32_t kAcrWritable = 0x1F07U;
constexpr uint32_t kIcen = 1U << 9, kDcen = 1U << 10, kIcrst = 1U << 11, kDcrst = 1U << 12;
constexpr uint32_t kKey1 = 0x45670123U, kKey2 = 0xCDEF89ABU;
// CR: PG, SER, MER, SNB, PSIZE, EOPIE, ERRIE, LOCK.
constexpr uint32_t kCrWritable = 0x0300037FU;  // STRT starts nothing here
constexpr uint32_t kOptcrReset = 0x0FFFAAEDU;
}  // namespace

// Built early and mapped before anything reaches the bus.
FlashInterface g_flash_interface SIM_EARLY(4);
static const SnapshotObject snap_flash_interface(g_flash_interface);
FlashInterface &flash_interface() { return g_flash_interface; }

static ResetHook flash_reset([] { flash_interface().reset(); }, 0);

FlashInterface::FlashInterface() { bus_map(BHAL_FLASH_R_BASE, 0x400U, this, kNoGate); }

void FlashInterface::reset() {
  acr_ = 0;
  cr_ = kLock;
  key_stage_ = 0;
}

uint32_t FlashInterface::read(uint32_t offset, unsigned size) {
  uint32_t v = 0;
  switch (offset & ~3U) {
    case kAcr: v = acr_; break;
    case kCr: v = cr_; break;
    case kOptcr: v = kOptcrReset; break;
    default: break;  // KEYR and OPTKEYR read 0; SR has no flag up
  }
  return size == 4U ? v : v >> (8U * (offset & 3U));
}

void FlashInterface::write(uint32_t offset, uint32_t value, unsigned size) {
  const uint32_t word = offset & ~3U;
  if (size < 4U) {
    const uint32_t shift = 8U * (offset & 3U);
    const uint32_t lanes = (size == 1U ? 0xFFU : 0xFFFFU) << shift;
    value = (read(word, 4) & ~lanes) | ((value << shift) & lanes);
  }
  switch (word) {
    case kAcr: {
      uint32_t keep = 0;
      if ((acr_ & kIcen) != 0U) keep |= kIcrst;
      if ((acr_ & kDcen) != 0U) keep |= kDcrst;
      acr_ = (acr_ & keep) | (value & kAcrWritable & ~keep);
      break;
    }
    case kKeyr:
      // The two keys in order unlock CR; anything else locks it until reset.
      if (key_stage_ == 0 && value == kKey1) {
        key_stage_ = 1;
      } else if (key_stage_ == 1 && value == kKey2) {
        key_stage_ = 0;
        cr_ &= ~kLock;
      } else {
        key_stage_ = -1;
        cr_ |= kLock;
      }
      break;
    case kCr:
      if (!locked()) cr_ = value & kCrWritable;
      if ((value & kLock) != 0U) cr_ |= kLock;
      break;
    default: break;
  }
}

}  // namespace sim
