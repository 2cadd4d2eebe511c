/* Board layer contract: general-purpose I/O. */
#ifndef BOARD_HAL_GPIO_H
#define BOARD_HAL_GPIO_H

#include "board_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Gives callers the codes and calls for using port pins. A caller fills GPIO_InitTypeDef from the
   codes below and passes it with a port to HAL_GPIO_Init; after that the read, write and toggle
   calls name pins by port and mask. A pin is a one-bit mask and not a number: pin 5 is 0x0020. */
#define GPIO_PIN_0 ((uint16_t)0x0001U)
#define GPIO_PIN_1 ((uint16_t)0x0002U)
#define GPIO_PIN_2 ((uint16_t)0x0004U)
#define GPIO_PIN_3 ((uint16_t)0x0008U)
#define GPIO_PIN_4 ((uint16_t)0x0010U)
#define GPIO_PIN_5 ((uint16_t)0x0020U)
#define GPIO_PIN_6 ((uint16_t)0x0040U)
#define GPIO_PIN_7 ((uint16_t)0x0080U)
#define GPIO_PIN_8 ((uint16_t)0x0100U)
#define GPIO_PIN_9 ((uint16_t)0x0200U)
#define GPIO_PIN_10 ((uint16_t)0x0400U)
#define GPIO_PIN_11 ((uint16_t)0x0800U)
#define GPIO_PIN_12 ((uint16_t)0x1000U)
#define GPIO_PIN_13 ((uint16_t)0x2000U)
#define GPIO_PIN_14 ((uint16_t)0x4000U)
#define GPIO_PIN_15 ((uint16_t)0x8000U)

typedef enum { GPIO_PIN_RESET = 0U, GPIO_PIN_SET = 1U } GPIO_PinState;

/* Mode: low nibble MODER function (0 input, 1 output, 2 alternate, 3 analog),
 * 0x10 open-drain. */
#define GPIO_MODE_INPUT 0x00U
#define GPIO_MODE_OUTPUT_PP 0x01U
/* 0x11 is the open-drain flag 0x10 plus function 1 (output); GPIO_MODE_AF_OD is likewise 0x10 plus
   function 2. */
#define GPIO_MODE_OUTPUT_OD 0x11U
#define GPIO_MODE_AF_PP 0x02U
#define GPIO_MODE_AF_OD 0x12U
#define GPIO_MODE_ANALOG 0x03U

#define GPIO_NOPULL 0x00U
#define GPIO_PULLUP 0x01U
#define GPIO_PULLDOWN 0x02U

#define GPIO_SPEED_FREQ_LOW 0x00U
#define GPIO_SPEED_FREQ_MEDIUM 0x01U
#define GPIO_SPEED_FREQ_HIGH 0x02U
#define GPIO_SPEED_FREQ_VERY_HIGH 0x03U

/* On the STM32F4 an alternate-function number selects a group of peripherals, so TIM3 and TIM4
   share one value, as do CAN1 and CAN2; which of them a pin reaches depends on the pin. */
#define GPIO_AF1_TIM2 BHAL_AF1_TIM1_2
#define GPIO_AF2_TIM3 BHAL_AF2_TIM3_5
#define GPIO_AF2_TIM4 BHAL_AF2_TIM3_5
#define GPIO_AF7_USART1 BHAL_AF7_USART1_3
#define GPIO_AF9_CAN1 BHAL_AF9_CAN1_2_TIM12_14
#define GPIO_AF9_CAN2 BHAL_AF9_CAN1_2_TIM12_14

typedef struct {
  uint32_t Pin;
  uint32_t Mode;
  uint32_t Pull;
  uint32_t Speed;
  uint32_t Alternate;
} GPIO_InitTypeDef;

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
/* Atomic: one write of the port's set/reset register. */
void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);

#ifdef __cplusplus
}
#endif

#endif
