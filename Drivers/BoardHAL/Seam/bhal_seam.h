/* The core operations the contract's inline functions use, on the chip: the
 * core's own instructions and registers. The host build puts its own
 * bhal_seam.h (Drivers/BoardHAL/Sim) first on the include path. */
#ifndef BHAL_SEAM_H
#define BHAL_SEAM_H

#include <stdint.h>

namespace bhal {
namespace core {

/* A system reset request (SCB AIRCR SYSRESETREQ, with its key), keeping the
 * priority grouping; outstanding writes reach their peripherals first. */
__attribute__((noreturn)) inline void system_reset()
{
  volatile uint32_t *const aircr = reinterpret_cast<volatile uint32_t *>(0xE000ED0CU);
  __asm volatile("dsb 0xF" ::: "memory");
  *aircr = (0x05FAU << 16) | (*aircr & (0x7U << 8)) | (1U << 2);
  __asm volatile("dsb 0xF" ::: "memory");
  for (;;) {
    __asm volatile("nop");
  }
}

}  // namespace core
}  // namespace bhal

#endif
