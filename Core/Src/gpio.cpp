/* Plain input and output pins. */
#include "gpio.h"

// Brings up the board's plain digital pins in one pass: port clocks, output latches, output modes,
// then inputs. The order matters, because a write to a port without its clock is lost, and a pin
// that becomes an output at once drives whatever its latch holds. One GPIO_InitTypeDef is reused
// throughout, so a field keeps its value until it is assigned again.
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
  // High is the resting level of the USER_OUT pins, while heartbeat and test start low.
  HAL_GPIO_WritePin(USER_OUT1_GPIO_Port, USER_OUT7_Pin | USER_OUT1_Pin | USER_OUT2_Pin, GPIO_PIN_SET);
  HAL_GPIO_WritePin(USER_OUT3_GPIO_Port, USER_OUT3_Pin | USER_OUT4_Pin | USER_OUT5_Pin | USER_OUT6_Pin, GPIO_PIN_SET);

  pin.Pin = heartbeat_Pin;
  pin.Mode = GPIO_MODE_OUTPUT_PP;
  pin.Pull = GPIO_PULLUP;
  pin.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(heartbeat_GPIO_Port, &pin);

  // USER_OUT7 shares a port with USER_OUT1 but is set up apart, since it takes a pull-up and that
  // group has none.
  pin.Pin = USER_OUT7_Pin;
  pin.Mode = GPIO_MODE_OUTPUT_PP;
  pin.Pull = GPIO_PULLUP;
  pin.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(USER_OUT7_GPIO_Port, &pin);

  pin.Pin = test_Pin | USER_OUT1_Pin | USER_OUT2_Pin;
  pin.Mode = GPIO_MODE_OUTPUT_PP;
  pin.Pull = GPIO_NOPULL;
  pin.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(USER_OUT1_GPIO_Port, &pin);

  pin.Pin = USER_OUT3_Pin | USER_OUT4_Pin | USER_OUT5_Pin | USER_OUT6_Pin;
  pin.Mode = GPIO_MODE_OUTPUT_PP;
  pin.Pull = GPIO_NOPULL;
  pin.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(USER_OUT3_GPIO_Port, &pin);

  pin.Pin = USER_IN1_Pin;
  pin.Mode = GPIO_MODE_INPUT;
  pin.Pull = GPIO_NOPULL;
  pin.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(USER_IN1_GPIO_Port, &pin);

  // Mode and pull carry over from USER_IN1, here and in the next group, so changing them above
  // changes all nine inputs.
  pin.Pin = USER_IN2_Pin | USER_IN3_Pin | USER_IN4_Pin;
  HAL_GPIO_Init(USER_IN2_GPIO_Port, &pin);

  pin.Pin = USER_IN5_Pin | USER_IN6_Pin | USER_IN7_Pin | USER_IN8_Pin | USER_IN9_Pin;
  HAL_GPIO_Init(USER_IN5_GPIO_Port, &pin);
}

/* Pins set up as one group share a port. */
static_assert(BOARD_SAME_PORT(USER_OUT1, USER_OUT2) && BOARD_SAME_PORT(USER_OUT1, USER_OUT7) &&
                  BOARD_SAME_PORT(USER_OUT1, test) && BOARD_SAME_PORT(USER_OUT3, USER_OUT4) &&
                  BOARD_SAME_PORT(USER_OUT3, USER_OUT5) && BOARD_SAME_PORT(USER_OUT3, USER_OUT6) &&
                  BOARD_SAME_PORT(USER_IN2, USER_IN3) && BOARD_SAME_PORT(USER_IN2, USER_IN4) &&
                  BOARD_SAME_PORT(USER_IN5, USER_IN6) && BOARD_SAME_PORT(USER_IN5, USER_IN7) &&
                  BOARD_SAME_PORT(USER_IN5, USER_IN8) && BOARD_SAME_PORT(USER_IN5, USER_IN9),
              "a group's pins share a port");
