/* Board layer contract: general-purpose timers TIM2 to TIM5. */
#ifndef BOARD_HAL_TIM_H
#define BOARD_HAL_TIM_H

#include "board_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Gives callers the codes, records and calls for using a timer as a periodic interrupt or as PWM.
   One TIM_HandleTypeDef per timer ties its registers, settings and states together. For a periodic
   tick it goes through HAL_TIM_Base_Init and HAL_TIM_Base_Start_IT; for PWM through
   HAL_TIM_PWM_Init, HAL_TIM_PWM_ConfigChannel for the channel, then HAL_TIM_PWM_Start_IT. The
   timer's interrupt vector passes the handle to HAL_TIM_IRQHandler, and the application hears of
   events through the callbacks at the end. */
#define TIM_COUNTERMODE_UP 0U
#define TIM_COUNTERMODE_DOWN 1U
#define TIM_CLOCKDIVISION_DIV1 0U
#define TIM_CLOCKDIVISION_DIV2 1U
#define TIM_CLOCKDIVISION_DIV4 2U
#define TIM_AUTORELOAD_PRELOAD_DISABLE 0U
#define TIM_AUTORELOAD_PRELOAD_ENABLE 1U
#define TIM_CLOCKSOURCE_INTERNAL 0U
#define TIM_TRGO_RESET 0U
#define TIM_MASTERSLAVEMODE_DISABLE 0U
#define TIM_MASTERSLAVEMODE_ENABLE 1U
/* Output compare modes: the OCxM field value. */
#define TIM_OCMODE_TIMING 0U
/* When counting up, PWM1 holds the output active while the counter is below the compare value;
   PWM2 is the inverse. */
#define TIM_OCMODE_PWM1 6U
#define TIM_OCMODE_PWM2 7U
#define TIM_OCPOLARITY_HIGH 0U
#define TIM_OCPOLARITY_LOW 1U
#define TIM_OCNPOLARITY_HIGH 0U
#define TIM_OCFAST_DISABLE 0U
#define TIM_OCFAST_ENABLE 1U
#define TIM_OCIDLESTATE_RESET 0U
#define TIM_OCNIDLESTATE_RESET 0U

/* Channel codes step by 4, so code / 4 is the zero-based channel: TIM_CHANNEL_3 is 0x08 and gives
   2. */
#define TIM_CHANNEL_1 0x00U
#define TIM_CHANNEL_2 0x04U
#define TIM_CHANNEL_3 0x08U
#define TIM_CHANNEL_4 0x0CU

typedef enum {
  HAL_TIM_STATE_RESET = 0x00U,
  HAL_TIM_STATE_READY = 0x01U,
  HAL_TIM_STATE_BUSY = 0x02U,
  HAL_TIM_STATE_TIMEOUT = 0x03U,
  HAL_TIM_STATE_ERROR = 0x04U
} HAL_TIM_StateTypeDef;

typedef enum {
  HAL_TIM_CHANNEL_STATE_RESET = 0x00U,
  HAL_TIM_CHANNEL_STATE_READY = 0x01U,
  HAL_TIM_CHANNEL_STATE_BUSY = 0x02U
} HAL_TIM_ChannelStateTypeDef;

/* One bit per channel, and not interchangeable with the TIM_CHANNEL_ codes: channel 3 is 0x04 here
   but 0x08 there. */
typedef enum {
  HAL_TIM_ACTIVE_CHANNEL_1 = 0x01U,
  HAL_TIM_ACTIVE_CHANNEL_2 = 0x02U,
  HAL_TIM_ACTIVE_CHANNEL_3 = 0x04U,
  HAL_TIM_ACTIVE_CHANNEL_4 = 0x08U,
  HAL_TIM_ACTIVE_CHANNEL_CLEARED = 0x00U
} HAL_TIM_ActiveChannel;

/* Prescaler and Period go to the hardware as one less than the count they stand for. With an 84
   MHz timer clock, Prescaler 83 and Period 999 give 84 MHz / 84 / 1000 = 1 kHz. TIM2 to TIM5 have
   no repetition counter. */
typedef struct {
  uint32_t Prescaler;
  uint32_t CounterMode;
  uint32_t Period;
  uint32_t ClockDivision;
  uint32_t RepetitionCounter;
  uint32_t AutoReloadPreload;
} TIM_Base_InitTypeDef;

/* Pulse is in counter ticks, so the duty depends on Period: with Period 999, Pulse 250 in PWM1 is
   high for 250 of 1000 ticks, or 25 %. The OCN fields describe complementary outputs, which TIM2
   to TIM5 do not have. */
typedef struct {
  uint32_t OCMode;
  uint32_t Pulse;
  uint32_t OCPolarity;
  uint32_t OCNPolarity;
  uint32_t OCFastMode;
  uint32_t OCIdleState;
  uint32_t OCNIdleState;
} TIM_OC_InitTypeDef;

typedef struct {
  uint32_t ClockSource;
  uint32_t ClockPolarity;
  uint32_t ClockPrescaler;
  uint32_t ClockFilter;
} TIM_ClockConfigTypeDef;

typedef struct {
  uint32_t MasterOutputTrigger;
  uint32_t MasterSlaveMode;
} TIM_MasterConfigTypeDef;

typedef struct {
  TIM_TypeDef *Instance;
  TIM_Base_InitTypeDef Init;
  HAL_TIM_ActiveChannel Channel;
  HAL_LockTypeDef Lock;
  volatile HAL_TIM_StateTypeDef State;
  volatile HAL_TIM_ChannelStateTypeDef ChannelState[4];
} TIM_HandleTypeDef;

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim);
/* Starts the counter with its update interrupt; the first update comes one
 * full period later. */
HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef *htim, TIM_ClockConfigTypeDef *sClockSourceConfig);
HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef *htim, TIM_OC_InitTypeDef *sConfig, uint32_t Channel);
HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef *htim,
                                                        TIM_MasterConfigTypeDef *sMasterConfig);
/* Refused (HAL_ERROR), changing nothing, when the channel already runs. */
HAL_StatusTypeDef HAL_TIM_PWM_Start_IT(TIM_HandleTypeDef *htim, uint32_t Channel);
/* Stopping a timer's last running channel halts its counter. */
HAL_StatusTypeDef HAL_TIM_PWM_Stop_IT(TIM_HandleTypeDef *htim, uint32_t Channel);
void HAL_TIM_IRQHandler(TIM_HandleTypeDef *htim);

/* Compare register of a channel (CCR1..CCR4); preloaded in PWM mode, so a new
 * value takes effect from the next period. */
void BHAL_TIM_SetCompare(TIM_HandleTypeDef *htim, uint32_t Channel, uint32_t Compare);
uint32_t BHAL_TIM_GetCompare(const TIM_HandleTypeDef *htim, uint32_t Channel);
#define __HAL_TIM_SET_COMPARE(__HANDLE__, __CHANNEL__, __COMPARE__) \
  BHAL_TIM_SetCompare((__HANDLE__), (__CHANNEL__), (__COMPARE__))
#define __HAL_TIM_GET_COMPARE(__HANDLE__, __CHANNEL__) BHAL_TIM_GetCompare((__HANDLE__), (__CHANNEL__))

void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *htim);
void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef *htim);
/* The callbacks are single functions that receive the handle, so an application using more than
   one timer tells them apart by htim->Instance. They run in interrupt context when
   HAL_TIM_IRQHandler is called from the vector, and should be short. */
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef *htim);
void HAL_TIM_PWM_PulseFinishedCallback(TIM_HandleTypeDef *htim);
void HAL_TIM_OC_DelayElapsedCallback(TIM_HandleTypeDef *htim);

#ifdef __cplusplus
}
#endif

#endif
