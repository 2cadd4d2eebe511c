// Power controller: the regulator's voltage scale and the backup domain's
// write protection (DBP), at PWR's registers.
#pragma once

#include <cstdint>

#include "core/bus.h"
#include "declared_regs.h"
#include "fields/pwr.h"

namespace sim {

class Pwr final : public Peripheral {
 public:
  static constexpr size_t kCr = 0, kCsr = 1;
  static const RegisterFile<2>::Specs kRegisters;

  Pwr();
  void reset();
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;

  // DBP: RCC BDCR and the calendar take writes only while it is set.
  bool backup_writable() const { return stm32f407::pwr::cr::DBP.set_in(regs_.read(kCr)); }
  // 1 or 2.
  uint32_t voltage_scale() const { return stm32f407::pwr::cr::VOS.set_in(regs_.read(kCr)) ? 1U : 2U; }

 private:
  RegisterFile<2> regs_{kRegisters};
};

Pwr &pwr();

}  // namespace sim
