// Power controller: the regulator's voltage scale and the backup domain's
// write protection (DBP), at PWR's registers.
#pragma once

#include <cstdint>

#include "core/bus.h"

namespace sim {

class Pwr final : public Peripheral {
 public:
  Pwr();
  void reset();
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;

  // DBP: RCC BDCR and the calendar take writes only while it is set.
  bool backup_writable() const { return (cr_ & kDbp) != 0U; }
  // 1 or 2.
  uint32_t voltage_scale() const { return (cr_ & kVos) != 0U ? 1U : 2U; }

 private:
  static constexpr uint32_t kDbp = 1U << 8;
  static constexpr uint32_t kVos = 1U << 14;
  uint32_t cr_ = kVos;
  uint32_t csr_ = 0;
};

Pwr &pwr();

}  // namespace sim
