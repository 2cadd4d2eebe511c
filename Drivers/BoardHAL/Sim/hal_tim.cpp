// Timer operations: placeholder until the timer model lands.
#include "sim_hal.h"

BHAL_SITE(HAL_TIM_Base_Init);
BHAL_SITE(HAL_TIM_Base_Start_IT);
BHAL_SITE(HAL_TIM_ConfigClockSource);
BHAL_SITE(HAL_TIM_PWM_Init);
BHAL_SITE(HAL_TIM_PWM_ConfigChannel);
BHAL_SITE(HAL_TIMEx_MasterConfigSynchronization);
BHAL_SITE(HAL_TIM_PWM_Start_IT);
BHAL_SITE(HAL_TIM_PWM_Stop_IT);

extern "C" __attribute__((weak)) void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *htim) { (void)htim; }
extern "C" __attribute__((weak)) void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef *htim) { (void)htim; }

extern "C" HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim) {
  BHAL_ENTER_STATUS(HAL_TIM_Base_Init);
  HAL_TIM_Base_MspInit(htim);
  return HAL_OK;
}
extern "C" HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef *htim) {
  BHAL_ENTER_STATUS(HAL_TIM_Base_Start_IT);
  (void)htim;
  return HAL_OK;
}
extern "C" HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef *htim) { (void)htim; return HAL_OK; }
extern "C" HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef *htim, TIM_ClockConfigTypeDef *c) {
  BHAL_ENTER_STATUS(HAL_TIM_ConfigClockSource);
  (void)htim;
  (void)c;
  return HAL_OK;
}
extern "C" HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef *htim) {
  BHAL_ENTER_STATUS(HAL_TIM_PWM_Init);
  (void)htim;
  return HAL_OK;
}
extern "C" HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef *htim, TIM_OC_InitTypeDef *c, uint32_t ch) {
  BHAL_ENTER_STATUS(HAL_TIM_PWM_ConfigChannel);
  (void)htim;
  (void)c;
  (void)ch;
  return HAL_OK;
}
extern "C" HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef *htim,
                                                                   TIM_MasterConfigTypeDef *m) {
  BHAL_ENTER_STATUS(HAL_TIMEx_MasterConfigSynchronization);
  (void)htim;
  (void)m;
  return HAL_OK;
}
extern "C" HAL_StatusTypeDef HAL_TIM_PWM_Start_IT(TIM_HandleTypeDef *htim, uint32_t ch) {
  BHAL_ENTER_STATUS(HAL_TIM_PWM_Start_IT);
  (void)htim;
  (void)ch;
  return HAL_OK;
}
extern "C" HAL_StatusTypeDef HAL_TIM_PWM_Stop_IT(TIM_HandleTypeDef *htim, uint32_t ch) {
  BHAL_ENTER_STATUS(HAL_TIM_PWM_Stop_IT);
  (void)htim;
  (void)ch;
  return HAL_OK;
}
extern "C" void HAL_TIM_IRQHandler(TIM_HandleTypeDef *htim) { (void)htim; }
extern "C" void BHAL_TIM_SetCompare(TIM_HandleTypeDef *htim, uint32_t ch, uint32_t v) {
  (void)htim;
  (void)ch;
  (void)v;
}
extern "C" uint32_t BHAL_TIM_GetCompare(const TIM_HandleTypeDef *htim, uint32_t ch) {
  (void)htim;
  (void)ch;
  return 0;
}
