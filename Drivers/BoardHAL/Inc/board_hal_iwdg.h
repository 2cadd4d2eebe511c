/* Board layer contract: independent watchdog. */
#ifndef BOARD_HAL_IWDG_H
#define BOARD_HAL_IWDG_H

#include "board_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Value = LSI divisor. */
#define IWDG_PRESCALER_4 4U
#define IWDG_PRESCALER_8 8U
#define IWDG_PRESCALER_16 16U
#define IWDG_PRESCALER_32 32U
#define IWDG_PRESCALER_64 64U
#define IWDG_PRESCALER_128 128U
#define IWDG_PRESCALER_256 256U

typedef struct {
  uint32_t Prescaler;
  uint32_t Reload;
} IWDG_InitTypeDef;

typedef struct {
  IWDG_TypeDef *Instance;
  IWDG_InitTypeDef Init;
} IWDG_HandleTypeDef;

/* Starts the watchdog; once started it cannot be stopped. */
HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef *hiwdg);
HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef *hiwdg);

#ifdef __cplusplus
}
#endif

#endif
