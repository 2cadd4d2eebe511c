// The board-layer operations the host link wraps, one per line:
//   S(NAME, (PARAMS), (ARGS))        returns a status; `fail NAME` applies
//   P(RET, NAME, (PARAMS), (ARGS))   any other; logged only
// cmake/host.cmake reads the names from this file for -Wl,--wrap.
#pragma once

#include "board_hal.h"

namespace sim {
// Turns a model's hardware fault condition on or off.
using HoldFn = void (*)(bool on);
// The condition under which that operation fails on the chip; nullptr when
// the hardware has none (the call is then refused).
HoldFn hold_for(const char *op);
// Whether the operation reports a status: only those can be made to fail.
// A pin write or a delay has no failure on the chip to stand for.
bool can_fail(const char *op);
}  // namespace sim

// clang-format off
#define BRENLO_WRAPPED_OPS(S, P) \
  S(HAL_Init, (void), ()) \
  S(HAL_InitTick, (uint32_t p), (p)) \
  P(void, HAL_IncTick, (void), ()) \
  P(uint32_t, HAL_GetTick, (void), ()) \
  P(void, HAL_Delay, (uint32_t d), (d)) \
  P(void, HAL_NVIC_SetPriorityGrouping, (uint32_t g), (g)) \
  P(void, HAL_NVIC_SetPriority, (IRQn_Type n, uint32_t p, uint32_t s), (n, p, s)) \
  P(void, HAL_NVIC_EnableIRQ, (IRQn_Type n), (n)) \
  P(void, HAL_NVIC_DisableIRQ, (IRQn_Type n), (n)) \
  P(void, __disable_irq, (void), ()) \
  P(void, __enable_irq, (void), ()) \
  S(HAL_RCC_OscConfig, (RCC_OscInitTypeDef *o), (o)) \
  S(HAL_RCC_ClockConfig, (RCC_ClkInitTypeDef *c, uint32_t l), (c, l)) \
  S(HAL_RCCEx_PeriphCLKConfig, (RCC_PeriphCLKInitTypeDef *c), (c)) \
  P(void, BHAL_RCC_ClockEnable, (BHAL_ClockGate g), (g)) \
  P(void, BHAL_RCC_ClockDisable, (BHAL_ClockGate g), (g)) \
  P(void, BHAL_PWR_VoltageScaling, (uint32_t s), (s)) \
  P(void, HAL_GPIO_Init, (GPIO_TypeDef *p, GPIO_InitTypeDef *i), (p, i)) \
  P(GPIO_PinState, HAL_GPIO_ReadPin, (GPIO_TypeDef *p, uint16_t n), (p, n)) \
  P(void, HAL_GPIO_WritePin, (GPIO_TypeDef *p, uint16_t n, GPIO_PinState s), (p, n, s)) \
  P(void, HAL_GPIO_TogglePin, (GPIO_TypeDef *p, uint16_t n), (p, n)) \
  S(HAL_DMA_Init, (DMA_HandleTypeDef *h), (h)) \
  S(HAL_DMA_Start_IT, (DMA_HandleTypeDef *h, uint32_t s, uint32_t d, uint32_t n), (h, s, d, n)) \
  S(HAL_DMA_Abort, (DMA_HandleTypeDef *h), (h)) \
  P(void, HAL_DMA_IRQHandler, (DMA_HandleTypeDef *h), (h)) \
  P(HAL_DMA_StateTypeDef, HAL_DMA_GetState, (const DMA_HandleTypeDef *h), (h)) \
  P(uint32_t, BHAL_DMA_GetCounter, (const DMA_HandleTypeDef *h), (h)) \
  S(HAL_CAN_Init, (CAN_HandleTypeDef *h), (h)) \
  S(HAL_CAN_DeInit, (CAN_HandleTypeDef *h), (h)) \
  S(HAL_CAN_ConfigFilter, (CAN_HandleTypeDef *h, CAN_FilterTypeDef *f), (h, f)) \
  S(HAL_CAN_Start, (CAN_HandleTypeDef *h), (h)) \
  S(HAL_CAN_Stop, (CAN_HandleTypeDef *h), (h)) \
  S(HAL_CAN_ActivateNotification, (CAN_HandleTypeDef *h, uint32_t i), (h, i)) \
  S(HAL_CAN_DeactivateNotification, (CAN_HandleTypeDef *h, uint32_t i), (h, i)) \
  S(HAL_CAN_AddTxMessage, (CAN_HandleTypeDef *h, const CAN_TxHeaderTypeDef *t, const uint8_t d[], uint32_t *m), (h, t, d, m)) \
  S(HAL_CAN_AbortTxRequest, (CAN_HandleTypeDef *h, uint32_t m), (h, m)) \
  P(uint32_t, HAL_CAN_GetTxMailboxesFreeLevel, (const CAN_HandleTypeDef *h), (h)) \
  S(HAL_CAN_GetRxMessage, (CAN_HandleTypeDef *h, uint32_t f, CAN_RxHeaderTypeDef *r, uint8_t d[]), (h, f, r, d)) \
  P(uint32_t, HAL_CAN_GetRxFifoFillLevel, (const CAN_HandleTypeDef *h, uint32_t f), (h, f)) \
  P(HAL_CAN_StateTypeDef, HAL_CAN_GetState, (const CAN_HandleTypeDef *h), (h)) \
  P(uint32_t, HAL_CAN_GetFlag, (const CAN_HandleTypeDef *h, uint32_t f), (h, f)) \
  P(void, HAL_CAN_IRQHandler, (CAN_HandleTypeDef *h), (h)) \
  S(HAL_TIM_Base_Init, (TIM_HandleTypeDef *h), (h)) \
  S(HAL_TIM_Base_Start_IT, (TIM_HandleTypeDef *h), (h)) \
  S(HAL_TIM_Base_Stop_IT, (TIM_HandleTypeDef *h), (h)) \
  S(HAL_TIM_ConfigClockSource, (TIM_HandleTypeDef *h, TIM_ClockConfigTypeDef *c), (h, c)) \
  S(HAL_TIM_PWM_Init, (TIM_HandleTypeDef *h), (h)) \
  S(HAL_TIM_PWM_ConfigChannel, (TIM_HandleTypeDef *h, TIM_OC_InitTypeDef *c, uint32_t n), (h, c, n)) \
  S(HAL_TIMEx_MasterConfigSynchronization, (TIM_HandleTypeDef *h, TIM_MasterConfigTypeDef *c), (h, c)) \
  S(HAL_TIM_PWM_Start_IT, (TIM_HandleTypeDef *h, uint32_t n), (h, n)) \
  S(HAL_TIM_PWM_Stop_IT, (TIM_HandleTypeDef *h, uint32_t n), (h, n)) \
  P(void, HAL_TIM_IRQHandler, (TIM_HandleTypeDef *h), (h)) \
  P(void, BHAL_TIM_SetCompare, (TIM_HandleTypeDef *h, uint32_t n, uint32_t c), (h, n, c)) \
  P(uint32_t, BHAL_TIM_GetCompare, (const TIM_HandleTypeDef *h, uint32_t n), (h, n)) \
  S(HAL_UART_Init, (UART_HandleTypeDef *h), (h)) \
  S(HAL_UART_Receive_DMA, (UART_HandleTypeDef *h, uint8_t *d, uint16_t n), (h, d, n)) \
  S(HAL_UART_AbortReceive, (UART_HandleTypeDef *h), (h)) \
  P(void, HAL_UART_IRQHandler, (UART_HandleTypeDef *h), (h)) \
  P(void, BHAL_UART_FlushDR, (UART_HandleTypeDef *h), (h)) \
  S(HAL_ADC_Init, (ADC_HandleTypeDef *h), (h)) \
  S(HAL_ADC_ConfigChannel, (ADC_HandleTypeDef *h, ADC_ChannelConfTypeDef *c), (h, c)) \
  S(HAL_ADC_Start_DMA, (ADC_HandleTypeDef *h, uint32_t *d, uint32_t n), (h, d, n)) \
  S(HAL_ADC_Stop_DMA, (ADC_HandleTypeDef *h), (h)) \
  P(void, HAL_ADC_IRQHandler, (ADC_HandleTypeDef *h), (h)) \
  P(uint32_t, HAL_ADC_GetError, (const ADC_HandleTypeDef *h), (h)) \
  S(HAL_IWDG_Init, (IWDG_HandleTypeDef *h), (h)) \
  S(HAL_IWDG_Refresh, (IWDG_HandleTypeDef *h), (h)) \
  S(HAL_RTC_Init, (RTC_HandleTypeDef *h), (h)) \
  S(HAL_RTC_SetTime, (RTC_HandleTypeDef *h, RTC_TimeTypeDef *t, uint32_t f), (h, t, f)) \
  S(HAL_RTC_SetDate, (RTC_HandleTypeDef *h, RTC_DateTypeDef *d, uint32_t f), (h, d, f)) \
  S(HAL_RTC_GetTime, (RTC_HandleTypeDef *h, RTC_TimeTypeDef *t, uint32_t f), (h, t, f)) \
  S(HAL_RTC_GetDate, (RTC_HandleTypeDef *h, RTC_DateTypeDef *d, uint32_t f), (h, d, f))
// clang-format on

// Each line repeats its operation's prototype from the contract headers, and
// the wrappers are declared from the line: a prototype changed in the
// contract but not here would link a wrapper that reads its arguments
// wrongly. Tying every line to the contract's declaration stops the build
// instead.
#include <type_traits>

namespace sim {
namespace ops_prototypes {
#define BRENLO_SAME_AS_CONTRACT_S(NAME, PARAMS, ARGS)                                \
  static_assert(std::is_same<decltype(&::NAME), HAL_StatusTypeDef(*) PARAMS>::value, \
                #NAME " differs from its prototype in the contract");
#define BRENLO_SAME_AS_CONTRACT_P(RET, NAME, PARAMS, ARGS)             \
  static_assert(std::is_same<decltype(&::NAME), RET(*) PARAMS>::value, \
                #NAME " differs from its prototype in the contract");
BRENLO_WRAPPED_OPS(BRENLO_SAME_AS_CONTRACT_S, BRENLO_SAME_AS_CONTRACT_P)
#undef BRENLO_SAME_AS_CONTRACT_S
#undef BRENLO_SAME_AS_CONTRACT_P
}  // namespace ops_prototypes
}  // namespace sim
