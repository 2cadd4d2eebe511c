/* Plain input and output pins. */
#include "gpio.h"

void MX_GPIO_Init(void)
{
  GPIO_InitTypeDef pin = {};

  __HAL_RCC_GPIOH_CLK_ENABLE();
  __HAL_RCC_GPIOC_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  __HAL_RCC_GPIOB_CLK_ENABLE();
  __HAL_RCC_GPIOE_CLK_ENABLE();
  __HAL_RCC_GPIOD_CLK_ENABLE();

  /* Latches first: no contactor output ever shows ON while it becomes an
   * output. */
  HAL_GPIO_WritePin(heartbeat_GPIO_Port, heartbeat_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(test_GPIO_Port, test_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOB, USER_OUT7_Pin | USER_OUT1_Pin | USER_OUT2_Pin, GPIO_PIN_SET);
  HAL_GPIO_WritePin(GPIOD, USER_OUT3_Pin | USER_OUT4_Pin | USER_OUT5_Pin | USER_OUT6_Pin, GPIO_PIN_SET);

  pin.Pin = heartbeat_Pin;
  pin.Mode = GPIO_MODE_OUTPUT_PP;
  pin.Pull = GPIO_PULLUP;
  pin.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(heartbeat_GPIO_Port, &pin);

  pin.Pin = USER_OUT7_Pin;
  pin.Mode = GPIO_MODE_OUTPUT_PP;
  pin.Pull = GPIO_PULLUP;
  pin.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(USER_OUT7_GPIO_Port, &pin);

  pin.Pin = test_Pin | USER_OUT1_Pin | USER_OUT2_Pin;
  pin.Mode = GPIO_MODE_OUTPUT_PP;
  pin.Pull = GPIO_NOPULL;
  pin.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(GPIOB, &pin);

  pin.Pin = USER_OUT3_Pin | USER_OUT4_Pin | USER_OUT5_Pin | USER_OUT6_Pin;
  pin.Mode = GPIO_MODE_OUTPUT_PP;
  pin.Pull = GPIO_NOPULL;
  pin.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(GPIOD, &pin);

  pin.Pin = USER_IN1_Pin;
  pin.Mode = GPIO_MODE_INPUT;
  pin.Pull = GPIO_NOPULL;
  pin.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(USER_IN1_GPIO_Port, &pin);

  pin.Pin = USER_IN2_Pin | USER_IN3_Pin | USER_IN4_Pin;
  HAL_GPIO_Init(GPIOC, &pin);

  pin.Pin = USER_IN5_Pin | USER_IN6_Pin | USER_IN7_Pin | USER_IN8_Pin | USER_IN9_Pin;
  HAL_GPIO_Init(GPIOD, &pin);
}
