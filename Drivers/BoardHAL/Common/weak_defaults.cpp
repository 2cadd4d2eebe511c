/* The weak default callbacks and set-up hooks the firmware may replace, for
 * both backends.
 *
 * They are compiled apart from the operations that call them. On the chip
 * they stay outside link-time optimisation: a weak body visible to the
 * optimiser can be inlined into the board layer's interrupt routines even
 * though the firmware's strong definition is the one the linker keeps (the
 * controller link module is a separate relocatable object), and the
 * firmware's callback would then never run. In the simulator the same holds
 * for a profile-guided build, which would otherwise optimise the calls for
 * bodies that never run. Here they are only symbols the linker resolves. */
#include "board_hal.h"

extern "C" __attribute__((weak)) void HAL_ADC_MspInit(ADC_HandleTypeDef *hadc) { (void)hadc; }
extern "C" __attribute__((weak)) void HAL_ADC_ConvCpltCallback(ADC_HandleTypeDef *hadc) { (void)hadc; }
extern "C" __attribute__((weak)) void HAL_ADC_ConvHalfCpltCallback(ADC_HandleTypeDef *hadc) { (void)hadc; }
extern "C" __attribute__((weak)) void HAL_ADC_ErrorCallback(ADC_HandleTypeDef *hadc) { (void)hadc; }
extern "C" __attribute__((weak)) void HAL_CAN_MspInit(CAN_HandleTypeDef *hcan) { (void)hcan; }
extern "C" __attribute__((weak)) void HAL_CAN_MspDeInit(CAN_HandleTypeDef *hcan) { (void)hcan; }
extern "C" __attribute__((weak)) void HAL_CAN_TxMailbox0CompleteCallback(CAN_HandleTypeDef *hcan) { (void)hcan; }
extern "C" __attribute__((weak)) void HAL_CAN_TxMailbox1CompleteCallback(CAN_HandleTypeDef *hcan) { (void)hcan; }
extern "C" __attribute__((weak)) void HAL_CAN_TxMailbox2CompleteCallback(CAN_HandleTypeDef *hcan) { (void)hcan; }
extern "C" __attribute__((weak)) void HAL_CAN_RxFifo0MsgPendingCallback(CAN_HandleTypeDef *hcan) { (void)hcan; }
extern "C" __attribute__((weak)) void HAL_CAN_RxFifo0FullCallback(CAN_HandleTypeDef *hcan) { (void)hcan; }
extern "C" __attribute__((weak)) void HAL_CAN_RxFifo1MsgPendingCallback(CAN_HandleTypeDef *hcan) { (void)hcan; }
extern "C" __attribute__((weak)) void HAL_CAN_RxFifo1FullCallback(CAN_HandleTypeDef *hcan) { (void)hcan; }
extern "C" __attribute__((weak)) void HAL_CAN_ErrorCallback(CAN_HandleTypeDef *hcan) { (void)hcan; }
extern "C" __attribute__((weak)) void HAL_MspInit(void) {}
extern "C" __attribute__((weak)) void HAL_RTC_MspInit(RTC_HandleTypeDef *hrtc) { (void)hrtc; }
extern "C" __attribute__((weak)) void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *htim) { (void)htim; }
extern "C" __attribute__((weak)) void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef *htim) { (void)htim; }
extern "C" __attribute__((weak)) void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef *htim) { (void)htim; }
extern "C" __attribute__((weak)) void HAL_TIM_PWM_PulseFinishedCallback(TIM_HandleTypeDef *htim) { (void)htim; }
extern "C" __attribute__((weak)) void HAL_TIM_OC_DelayElapsedCallback(TIM_HandleTypeDef *htim) { (void)htim; }
extern "C" __attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef *huart) { (void)huart; }
extern "C" __attribute__((weak)) void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart) { (void)huart; }
extern "C" __attribute__((weak)) void HAL_UART_RxHalfCpltCallback(UART_HandleTypeDef *huart) { (void)huart; }
extern "C" __attribute__((weak)) void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart) { (void)huart; }
extern "C" __attribute__((weak)) void BHAL_UART_IdleCallback(UART_HandleTypeDef *huart) { (void)huart; }
