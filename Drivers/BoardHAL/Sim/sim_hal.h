// Shared by the simulator backend's operations.
#pragma once

#include "board_hal.h"
#include "core/kernel.h"
#include "core/ops.h"

// Defines the operation's site at static initialisation, so `fail NAME`
// knows every operation before the first call.
#define BHAL_SITE(name) static const ::sim::OpSite site_##name(#name)
// Start of a status-returning operation: preemption point, call log, and an
// injected failure.
#define BHAL_ENTER_STATUS(name)                \
  do {                                         \
    if (::sim::enter_op(site_##name)) {        \
      return HAL_ERROR;                        \
    }                                          \
  } while (0)
#define BHAL_ENTER(name) (void)::sim::enter_op(site_##name)
#define BHAL_QUERY(name) ::sim::enter_query(site_##name)

namespace bhal {
// Waits, letting virtual time pass, until `ready` or `timeout_ms` of HAL
// ticks have gone by. True when ready.
template <class F>
bool wait_for(F ready, uint32_t timeout_ms) {
  const uint32_t start = HAL_GetTick();
  while (!ready()) {
    if (HAL_GetTick() - start > timeout_ms) return ready();
    ::sim::kernel().idle();
  }
  return true;
}
}  // namespace bhal
