// Register tests reach the models only through the bus, from a program on
// the firmware's fiber, in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "core/bus.h"
#include "core/kernel.h"

namespace brenlo_test {

inline uint32_t rd(uint32_t addr, unsigned size = 4) {
  uint32_t v = 0xDEADBEEFU;
  EXPECT_TRUE(sim::bus_read(addr, size, &v)) << std::hex << addr;
  return v;
}
inline void wr(uint32_t addr, uint32_t v, unsigned size = 4) {
  EXPECT_TRUE(sim::bus_write(addr, v, size)) << std::hex << addr;
}

// Lets virtual time pass on the fiber to exactly t: an event of the test's
// own ends the wait even when no model has one due.
inline void wait_until(sim::Time t) {
  static const int slot = sim::kernel().add_timer([](void *) {}, nullptr);
  sim::kernel().schedule(slot, t);
  while (sim::kernel().now() < t) sim::kernel().idle();
}

}  // namespace brenlo_test
