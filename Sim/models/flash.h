// Flash interface: the wait states, prefetch and caches in ACR, and the
// control register's lock. Programming is not modelled.
#pragma once

#include <cstdint>

#include "core/bus.h"
#include "declared_regs.h"
#include "fields/flash.h"

namespace sim {

class FlashInterface final : public Peripheral {
 public:
  static constexpr size_t kAcr = 0, kKeyr = 1, kOptkeyr = 2, kSr = 3, kCr = 4, kOptcr = 5;
  static const RegisterFile<6>::Specs kRegisters;

  FlashInterface();
  void reset();
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;

  uint32_t latency() const { return stm32f407::flash::acr::LATENCY.in(regs_.read(kAcr)); }
  bool locked() const { return stm32f407::flash::cr::LOCK.set_in(regs_.read(kCr)); }

 private:
  RegisterFile<6> regs_{kRegisters};
  int key_stage_ = 0;
};

FlashInterface &flash_interface();

}  // namespace sim
