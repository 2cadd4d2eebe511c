/*
 * Models the STM32F4 flash interface registers as a table of six registers with access rules per
 * field, plus the behaviour the table cannot express. Bus accesses arrive at read() and write(); a
 * write is first widened to a full word, then ACR, KEYR and CR get their own handling and the
 * other registers follow the table. Key writes step key_stage_, which decides when LOCK in CR
 * opens, and CR takes new field values only while LOCK is clear.
 */
#include "flash.h"

#include <cstddef>

#include "core/kernel.h"
#include "core/snapshot.h"
#include "stm32f407.h"
#include "stm32f407_regs.h"

namespace sim {

namespace {
using Regs = bhal::FLASH_TypeDef;
namespace f = stm32f407::flash;
}  // namespace

// The option bytes read as they leave the factory and stay locked; SR shows
// no flag, as nothing is programmed; STRT starts nothing here.
const RegisterFile<6>::Specs FlashInterface::kRegisters = {
    define_register("ACR", offsetof(Regs, ACR))
        .field(f::acr::LATENCY, Access::ReadWrite)
        .field(f::acr::PRFTEN, Access::ReadWrite)
        .field(f::acr::ICEN, Access::ReadWrite)
        .field(f::acr::DCEN, Access::ReadWrite)
        .field(f::acr::ICRST, Access::ReadWrite)
        .field(f::acr::DCRST, Access::ReadWrite),
    define_register("KEYR", offsetof(Regs, KEYR)).field(stm32f407::Field{0, 32}, Access::WriteOnly),
    define_register("OPTKEYR", offsetof(Regs, OPTKEYR)).field(stm32f407::Field{0, 32}, Access::WriteOnly),
    define_register("SR", offsetof(Regs, SR))
        .field(f::sr::EOP, Access::WriteOneToClear)
        .field(f::sr::OPERR, Access::WriteOneToClear)
        .field(f::sr::WRPERR, Access::WriteOneToClear)
        .field(f::sr::PGAERR, Access::WriteOneToClear)
        .field(f::sr::PGPERR, Access::WriteOneToClear)
        .field(f::sr::PGSERR, Access::WriteOneToClear)
        .field(f::sr::BSY, Access::ReadOnly),
    define_register("CR", offsetof(Regs, CR), f::cr::LOCK.mask())
        .field(f::cr::PG, Access::ReadWrite)
        .field(f::cr::SER, Access::ReadWrite)
        .field(f::cr::MER, Access::ReadWrite)
        .field(f::cr::SNB, Access::ReadWrite)
        .field(f::cr::PSIZE, Access::ReadWrite)
        .field(f::cr::STRT, Access::WriteOnly)
        .field(f::cr::EOPIE, Access::ReadWrite)
        .field(f::cr::ERRIE, Access::ReadWrite)
        .field(f::cr::LOCK, Access::ReadOnly),  // set by a write of 1, cleared by the keys: below
    define_register("OPTCR", offsetof(Regs, OPTCR), 0x0FFFAAEDU)
        .field(f::optcr::OPTLOCK, Access::ReadOnly)
        .field(f::optcr::OPTSTRT, Access::ReadOnly)
        .field(f::optcr::BOR_LEV, Access::ReadOnly)
        .field(f::optcr::WDG_SW, Access::ReadOnly)
        .field(f::optcr::NRST_STOP, Access::ReadOnly)
        .field(f::optcr::NRST_STDBY, Access::ReadOnly)
        .field(f::optcr::RDP, Access::ReadOnly)
        .field(f::optcr::NWRP, Access::ReadOnly),
};

// Built early and mapped before anything reaches the bus.
FlashInterface g_flash_interface SIM_EARLY(4);
static const SnapshotObject snap_flash_interface(g_flash_interface);
FlashInterface &flash_interface() { return g_flash_interface; }

static ResetHook flash_reset([] { flash_interface().reset(); }, 0);

FlashInterface::FlashInterface() { bus_map(BHAL_FLASH_R_BASE, 0x400U, this, kNoGate); }

void FlashInterface::reset() {
  regs_.reset();
  // After a wrong key the stage is -1 and no KEYR write moves it from there, so without this line
  // CR could not be unlocked after a reset.
  key_stage_ = 0;
}

uint32_t FlashInterface::read(uint32_t offset, unsigned size) {
  return read_lanes(regs_.read(regs_.find(offset & ~3U)), offset, size);
}

void FlashInterface::write(uint32_t offset, uint32_t value, unsigned size) {
  const uint32_t word = offset & ~3U;
  // A byte or half-word write is filled up with what the register now reads in the other lanes, so
  // the cases below work on whole words.
  value = merge_lanes(read(word, 4), offset, value, size);
  const size_t i = regs_.find(word);
  switch (i) {
    case kAcr: {
      // A cache's reset bit takes a write only while that cache is off.
      const uint32_t acr = regs_.read(kAcr);
      // The enables are taken from before this write: one that clears ICEN and sets ICRST together
      // only turns the cache off, and ICRST needs a second write.
      uint32_t keep = 0;
      if (f::acr::ICEN.set_in(acr)) keep |= f::acr::ICRST.mask();
      if (f::acr::DCEN.set_in(acr)) keep |= f::acr::DCRST.mask();
      regs_.write(kAcr, (acr & keep) | (value & ~keep));
      break;
    }
    case kKeyr:
      // The two keys in order unlock CR; anything else locks it until reset.
      if (key_stage_ == 0 && value == f::keyr::KEY1) {
        key_stage_ = 1;
      } else if (key_stage_ == 1 && value == f::keyr::KEY2) {
        key_stage_ = 0;
        // The table makes LOCK read-only for writes, hence hw().
        regs_.hw(kCr) &= ~f::cr::LOCK.mask();
      } else {
        // -1 matches neither branch above, so even the right pair is refused from here on. KEY1
        // written twice in a row ends here too.
        key_stage_ = -1;
        regs_.hw(kCr) |= f::cr::LOCK.mask();
      }
      break;
    case kCr:
      // Fields are stored before LOCK is set, so one write can change them and lock CR behind
      // itself.
      if (!locked()) regs_.write(kCr, value);
      if (f::cr::LOCK.set_in(value)) regs_.hw(kCr) |= f::cr::LOCK.mask();
      break;
    default: regs_.write(i, value); break;
  }
}

}  // namespace sim
