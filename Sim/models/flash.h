// Flash interface: the wait states, prefetch and caches in ACR, and the
// control register's lock. Programming is not modelled.
#pragma once

#include <cstdint>

#include "core/bus.h"

namespace sim {

class FlashInterface final : public Peripheral {
 public:
  FlashInterface();
  void reset();
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;

  uint32_t latency() const { return acr_ & 7U; }
  bool locked() const { return (cr_ & kLock) != 0U; }

 private:
  static constexpr uint32_t kLock = 1U << 31;
  uint32_t acr_ = 0;
  uint32_t cr_ = kLock;
  int key_stage_ = 0;
};

FlashInterface &flash_interface();

}  // namespace sim
