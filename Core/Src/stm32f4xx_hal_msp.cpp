/* Board-layer set-up hooks that are not one peripheral's own. */
#include "main.h"
#include "tim.h"

// Supplies what the HAL leaves to the board: clocks, interrupt enables and timer output pins.
// HAL_Init calls HAL_MspInit, and HAL_TIM_Base_Init calls HAL_TIM_Base_MspInit before it writes
// the timer's registers. HAL_TIM_MspPostInit is instead called by pwm_timer, once the channels are
// configured.
extern "C" void HAL_MspInit(void)
{
  __HAL_RCC_SYSCFG_CLK_ENABLE();
  __HAL_RCC_PWR_CLK_ENABLE();
}

// The four timers share one preemption priority, so their handlers cannot interrupt each other,
// and the counters in tim.cpp need no lock between them.
extern "C" void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *htim_base)
{
  if (htim_base->Instance == TIM2) {
    __HAL_RCC_TIM2_CLK_ENABLE();
    HAL_NVIC_SetPriority(TIM2_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(TIM2_IRQn);
  } else if (htim_base->Instance == TIM3) {
    __HAL_RCC_TIM3_CLK_ENABLE();
    HAL_NVIC_SetPriority(TIM3_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(TIM3_IRQn);
  } else if (htim_base->Instance == TIM4) {
    __HAL_RCC_TIM4_CLK_ENABLE();
    HAL_NVIC_SetPriority(TIM4_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(TIM4_IRQn);
  } else if (htim_base->Instance == TIM5) {
    __HAL_RCC_TIM5_CLK_ENABLE();
    HAL_NVIC_SetPriority(TIM5_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(TIM5_IRQn);
  }
}

// TIM5 has no branch because it drives no pin.
extern "C" void HAL_TIM_MspPostInit(TIM_HandleTypeDef *htim)
{
  GPIO_InitTypeDef pin = {};
  pin.Mode = GPIO_MODE_AF_PP;
  pin.Pull = GPIO_NOPULL;
  pin.Speed = GPIO_SPEED_FREQ_LOW;
  if (htim->Instance == TIM2) {
    __HAL_RCC_GPIOA_CLK_ENABLE();
    pin.Pin = fan1_Pin | fan2_Pin;
    pin.Alternate = GPIO_AF1_TIM2;
    HAL_GPIO_Init(fan1_GPIO_Port, &pin);
  } else if (htim->Instance == TIM3) {
    __HAL_RCC_GPIOA_CLK_ENABLE();
    __HAL_RCC_GPIOB_CLK_ENABLE();
    pin.Pin = blue1_Pin | green1_Pin;
    pin.Alternate = GPIO_AF2_TIM3;
    HAL_GPIO_Init(blue1_GPIO_Port, &pin);
    // A separate call, as red1 is addressed through its own port; mode, speed and alternate
    // function carry over from blue1 and green1.
    pin.Pin = red1_Pin;
    HAL_GPIO_Init(red1_GPIO_Port, &pin);
  } else if (htim->Instance == TIM4) {
    __HAL_RCC_GPIOB_CLK_ENABLE();
    pin.Pin = blue2_Pin | green2_Pin | red2_Pin;
    pin.Alternate = GPIO_AF2_TIM4;
    HAL_GPIO_Init(blue2_GPIO_Port, &pin);
  }
}

/* Pins set up as one group share a port. */
static_assert(BOARD_SAME_PORT(fan1, fan2) && BOARD_SAME_PORT(blue1, green1) && BOARD_SAME_PORT(blue2, green2) &&
                  BOARD_SAME_PORT(blue2, red2),
              "a group's pins share a port");
