/* The register seam on the chip: a register is a volatile word at its
 * address, and the core's own operations are its instructions.
 *
 * The board layer reaches the hardware only through what this header gives
 * (bhal_seam_contract.h states it).
 * The host build puts its own bhal_seam.h first on the include path, where
 * the same names reach the simulator's models instead. */
#ifndef BHAL_SEAM_H
#define BHAL_SEAM_H

#include <stdint.h>

typedef volatile uint32_t reg32;
typedef volatile uint8_t reg8;

namespace bhal {
namespace core {

inline void dsb() { __asm volatile("dsb 0xF" ::: "memory"); }
inline void isb() { __asm volatile("isb 0xF" ::: "memory"); }
inline void cpsid() { __asm volatile("cpsid i" ::: "memory"); }
inline void cpsie() { __asm volatile("cpsie i" ::: "memory"); }
/* One idle instruction: what every busy wait of the layer spins on. */
inline void nop() { __asm volatile("nop"); }

inline uint32_t ipsr()
{
  uint32_t v;
  __asm volatile("mrs %0, ipsr" : "=r"(v));
  return v;
}

inline uint32_t primask()
{
  uint32_t v;
  __asm volatile("mrs %0, primask" : "=r"(v));
  return v;
}

/* The address a bus master (the DMA) is given for this memory. */
inline uint32_t bus_address(const volatile void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace core
}  // namespace bhal

#include "../bhal_seam_contract.h"

#endif
