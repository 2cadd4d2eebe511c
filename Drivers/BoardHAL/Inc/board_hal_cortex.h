/* Board layer contract: core, tick, interrupt controller, reset. */
#ifndef BOARD_HAL_CORTEX_H
#define BOARD_HAL_CORTEX_H

#include "board_hal_def.h"
#include "stm32f407_regs.h"
#include "fields/scb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Priority grouping: value = number of preemption bits (4 = no sub-priority). */
#define NVIC_PRIORITYGROUP_0 0U
#define NVIC_PRIORITYGROUP_1 1U
#define NVIC_PRIORITYGROUP_2 2U
#define NVIC_PRIORITYGROUP_3 3U
#define NVIC_PRIORITYGROUP_4 4U

extern uint32_t SystemCoreClock;

HAL_StatusTypeDef HAL_Init(void);
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_MspInit(void);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
void HAL_Delay(uint32_t Delay);

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);

/* Requests a system reset; the interrupt priority grouping is kept. A core
 * operation, inline as on every Cortex-M: it takes nothing from the board
 * layer. Outstanding writes reach their peripherals first. */
__attribute__((noreturn)) static inline void NVIC_SystemReset(void)
{
  bhal::SCB_TypeDef &scb = *reinterpret_cast<bhal::SCB_TypeDef *>(BHAL_SCB_BASE);
  bhal::core::dsb();
  namespace aircr = stm32f407::scb::aircr;
  scb.AIRCR = aircr::VECTKEY.of(aircr::kVectkey) | (scb.AIRCR & aircr::PRIGROUP.mask()) | aircr::SYSRESETREQ.mask();
  bhal::core::dsb();
  for (;;) {
    bhal::core::nop();
  }
}

void __disable_irq(void);
void __enable_irq(void);
/* One idle instruction. Busy loops that wait for nothing (the stop loops)
 * spin on it, so the simulator can skip to the next event. */
void __NOP(void);

/* Reset-time set-up of the core (FPU access), run before main. */
void SystemInit(void);

#ifdef __cplusplus
}
#endif

#endif
