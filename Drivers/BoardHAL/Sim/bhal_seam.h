// The core operations the contract's inline functions use, on the host: the
// simulator's (Drivers/BoardHAL/Sim/hal_cortex.cpp).
#ifndef BHAL_SEAM_H
#define BHAL_SEAM_H

namespace bhal {
namespace core {
[[noreturn]] void system_reset();
}  // namespace core
}  // namespace bhal

#endif
