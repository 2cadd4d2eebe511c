/*
 * Shares the timer handles, the tick and breathing state, and the macros that switch the guns'
 * lights. Gun 1's colours are channels of TIM3 and gun 2's are channels of TIM4, so the two guns
 * switch independently. Each light macro stops the other two colours first and starts its own
 * last, so colours do not overlap during a change.
 */
#ifndef TIM_H
#define TIM_H
#include "main.h"
#ifdef __cplusplus
extern "C" {
#endif
extern TIM_HandleTypeDef htim2;
extern TIM_HandleTypeDef htim3;
extern TIM_HandleTypeDef htim4;
extern TIM_HandleTypeDef htim5;

/* Periodic tick state. */
extern volatile uint8_t imd1_timeouttick;
extern volatile uint8_t imd1_errorFlag;
extern volatile uint8_t imdFrameTxcnt;
extern volatile uint8_t imdFrameTxFlag;
extern volatile uint8_t startCAN;
extern volatile uint8_t tempchange;

/* Breathing state. */
extern volatile uint16_t toggle;
extern volatile uint16_t brinc;
extern volatile uint16_t brdec;
extern volatile uint16_t brightnesscntr;

void MX_TIM2_Init(void);
void MX_TIM3_Init(void);
void MX_TIM4_Init(void);
void MX_TIM5_Init(void);
void start_fan(void);

/* Light operations: at most one colour channel per gun runs. */
#define GUN1_BLUE_LED_ON()                         \
  do {                                             \
    (void)HAL_TIM_PWM_Stop_IT(&htim3, TIM_CHANNEL_3);  \
    (void)HAL_TIM_PWM_Stop_IT(&htim3, TIM_CHANNEL_2);  \
    (void)HAL_TIM_PWM_Start_IT(&htim3, TIM_CHANNEL_1); \
  } while (0)
/* The calls' results are dropped: if the start is refused, the other two colours have already been
   told to stop. The _IT calls also switch the channel's compare interrupt, so the running colour
   is the one that raises TIM3 interrupts. */
#define GUN1_GREEN_LED_ON()                        \
  do {                                             \
    (void)HAL_TIM_PWM_Stop_IT(&htim3, TIM_CHANNEL_3);  \
    (void)HAL_TIM_PWM_Stop_IT(&htim3, TIM_CHANNEL_1);  \
    (void)HAL_TIM_PWM_Start_IT(&htim3, TIM_CHANNEL_2); \
  } while (0)
#define GUN1_RED_LED_ON()                          \
  do {                                             \
    (void)HAL_TIM_PWM_Stop_IT(&htim3, TIM_CHANNEL_1);  \
    (void)HAL_TIM_PWM_Stop_IT(&htim3, TIM_CHANNEL_2);  \
    (void)HAL_TIM_PWM_Start_IT(&htim3, TIM_CHANNEL_3); \
  } while (0)
/* Gun 2's channels sit one higher than gun 1's: blue 2, green 3, red 4, matching PB7, PB8 and PB9
   on TIM4. */
#define GUN2_BLUE_LED_ON()                         \
  do {                                             \
    (void)HAL_TIM_PWM_Stop_IT(&htim4, TIM_CHANNEL_4);  \
    (void)HAL_TIM_PWM_Stop_IT(&htim4, TIM_CHANNEL_3);  \
    (void)HAL_TIM_PWM_Start_IT(&htim4, TIM_CHANNEL_2); \
  } while (0)
#define GUN2_GREEN_LED_ON()                        \
  do {                                             \
    (void)HAL_TIM_PWM_Stop_IT(&htim4, TIM_CHANNEL_4);  \
    (void)HAL_TIM_PWM_Stop_IT(&htim4, TIM_CHANNEL_2);  \
    (void)HAL_TIM_PWM_Start_IT(&htim4, TIM_CHANNEL_3); \
  } while (0)
#define GUN2_RED_LED_ON()                          \
  do {                                             \
    (void)HAL_TIM_PWM_Stop_IT(&htim4, TIM_CHANNEL_2);  \
    (void)HAL_TIM_PWM_Stop_IT(&htim4, TIM_CHANNEL_3);  \
    (void)HAL_TIM_PWM_Start_IT(&htim4, TIM_CHANNEL_4); \
  } while (0)

#ifdef __cplusplus
}
#endif
#endif
