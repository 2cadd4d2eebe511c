// The core's system control space: SysTick, NVIC and SCB registers on the
// bus. What the CPUs need of the SCB besides its registers.
#pragma once

#include <cstdint>

namespace sim {

uint32_t scs_cpacr();  // coprocessor access (the FPU: CP10, CP11)
uint32_t scs_vtor();
uint32_t scs_ccr();
// A CPU that took a fault records why (CFSR, HFSR bits ORed in; fault
// addresses replaced).
void scs_record_fault(uint32_t cfsr, uint32_t hfsr, uint32_t mmfar, uint32_t bfar);

}  // namespace sim
