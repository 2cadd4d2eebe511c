// The 28 acceptance filter banks of the bxCAN pair. They live in CAN1's
// block and serve both controllers: banks below the CAN2 start bank belong
// to CAN1, the rest to CAN2; they answer only while CAN1 is clocked.
#pragma once

#include <array>
#include <cstdint>

#include "core/events.h"
#include "fields/can.h"

namespace sim {

class CanFilters {
 public:
  static constexpr uint32_t kBanks = stm32f407::can::FILTER_BANKS;
  struct Bank {
    bool active = false;
    bool list = false;     // identifier list, else identifier and mask
    bool scale32 = false;  // one 32-bit filter, else two 16-bit ones
    uint8_t fifo = 0;
    uint32_t fr1 = 0;
    uint32_t fr2 = 0;
  };

  void reset();
  // Register writes; ignored while the CAN1 clock is off, and the mode,
  // scale, FIFO and start-bank settings outside filter initialisation mode,
  // a bank's registers while the bank is active outside it.
  void set_init(bool on);
  void set_slave_start(uint32_t bank);
  void set_active(uint32_t bank, bool on);
  void set_list(uint32_t bank, bool list);
  void set_scale32(uint32_t bank, bool scale32);
  void set_fifo(uint32_t bank, uint32_t fifo);
  void set_registers(uint32_t bank, uint32_t fr1, uint32_t fr2);
  // The filter registers of CAN1's block, from FMR (offset 0x200) on.
  uint32_t read(uint32_t offset) const;
  void write(uint32_t offset, uint32_t value);

  bool init() const { return init_; }
  uint32_t slave_start() const { return slave_start_; }
  const Bank &bank(uint32_t n) const { return banks_[n]; }
  // The FIFO of controller `ctrl` (0 CAN1, 1 CAN2) that takes the frame, -1
  // for none; `fmi` gets the filter match index. Nothing passes while the
  // banks are in initialisation mode.
  int match(int ctrl, const CanFrame &frame, uint32_t *fmi) const;

 private:
  bool clocked() const;
  bool init_ = true;
  uint32_t slave_start_ = 14;
  std::array<Bank, kBanks> banks_{};
};

CanFilters &can_filters();

}  // namespace sim
