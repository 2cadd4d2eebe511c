/* Timers: fan PWM (TIM2), light PWM (TIM3, TIM4), periodic tick (TIM5). */
#include "tim.h"

#include "ctrllink.h"
#include "usart.h"

// Configures four timers through shared helpers and does their periodic work in the update
// interrupt, where HAL_TIM_PeriodElapsedCallback sorts them by instance. TIM2 copies the fan
// decision made in the main loop into its compare registers, and TIM3 steps a brightness ramp for
// both light timers. TIM5 counts its ticks into slower periods and raises flags that the main loop
// or the 1 ms tick picks up.
TIM_HandleTypeDef htim2;
TIM_HandleTypeDef htim3;
TIM_HandleTypeDef htim4;
TIM_HandleTypeDef htim5;

volatile uint8_t imd1_timeouttick = 75;
volatile uint8_t imd1_errorFlag = 0;
volatile uint8_t imdFrameTxcnt = 0;
volatile uint8_t imdFrameTxFlag = 0;
volatile uint8_t startCAN = 0;
volatile uint8_t tempchange = 0;
static volatile uint16_t oneseccnt = 0;
static volatile uint16_t startCANcnt = 0;

volatile uint16_t toggle = 0;
// Ramp direction: one of the two is 1 at a time, and with both at 0 the level would freeze.
volatile uint16_t brinc = 1;
volatile uint16_t brdec = 0;
volatile uint16_t brightnesscntr = 0;

// Prescaler and period are register values, one below the real divider: 31 divides by 32, and a
// period of 100 gives 101 counts. HAL_TIM_Base_Init switches the timer's clock on through
// HAL_TIM_Base_MspInit.
static void timer_base(TIM_HandleTypeDef *htim, TIM_TypeDef *instance, uint32_t prescaler, uint32_t period)
{
  htim->Instance = instance;
  htim->Init.Prescaler = prescaler;
  htim->Init.CounterMode = TIM_COUNTERMODE_UP;
  htim->Init.Period = period;
  htim->Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
  htim->Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
  if (HAL_TIM_Base_Init(htim) != HAL_OK) {
    Error_Handler();
  }
  TIM_ClockConfigTypeDef clock = {};
  clock.ClockSource = TIM_CLOCKSOURCE_INTERNAL;
  if (HAL_TIM_ConfigClockSource(htim, &clock) != HAL_OK) {
    Error_Handler();
  }
}

static void timer_master_off(TIM_HandleTypeDef *htim)
{
  TIM_MasterConfigTypeDef master = {};
  master.MasterOutputTrigger = TIM_TRGO_RESET;
  master.MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
  if (HAL_TIMEx_MasterConfigSynchronization(htim, &master) != HAL_OK) {
    Error_Handler();
  }
}

/* PWM timer: base, PWM mode, master off, then each channel in PWM mode 1. */
static void pwm_timer(TIM_HandleTypeDef *htim, TIM_TypeDef *instance, uint32_t prescaler, uint32_t period,
                      const uint32_t *channels, uint32_t count)
{
  timer_base(htim, instance, prescaler, period);
  if (HAL_TIM_PWM_Init(htim) != HAL_OK) {
    Error_Handler();
  }
  timer_master_off(htim);
  TIM_OC_InitTypeDef oc = {};
  oc.OCMode = TIM_OCMODE_PWM1;
  // In PWM mode 1 the output is high while the counter is below the compare value, so 0 holds it
  // low.
  oc.Pulse = 0;
  oc.OCPolarity = TIM_OCPOLARITY_HIGH;
  oc.OCFastMode = TIM_OCFAST_DISABLE;
  for (uint32_t i = 0; i < count; i++) {
    if (HAL_TIM_PWM_ConfigChannel(htim, &oc, channels[i]) != HAL_OK) {
      Error_Handler();
    }
  }
  // Last, so the pins pass to the timer only when its channels are configured.
  HAL_TIM_MspPostInit(htim);
}

void MX_TIM2_Init(void)
{
  /* 48 MHz / 32 / 101: 14 851.5 Hz. */
  static const uint32_t channels[] = {TIM_CHANNEL_2, TIM_CHANNEL_3};
  pwm_timer(&htim2, TIM2, 31, 100, channels, 2);
}

void MX_TIM3_Init(void)
{
  /* 48 MHz / 3841 / 101: 8.082 ms. */
  static const uint32_t channels[] = {TIM_CHANNEL_1, TIM_CHANNEL_2, TIM_CHANNEL_3};
  pwm_timer(&htim3, TIM3, 3840, 100, channels, 3);
}

void MX_TIM4_Init(void)
{
  static const uint32_t channels[] = {TIM_CHANNEL_2, TIM_CHANNEL_3, TIM_CHANNEL_4};
  // Same prescaler and period as TIM3, so one compare value gives both guns the same duty.
  pwm_timer(&htim4, TIM4, 3840, 100, channels, 3);
}

void MX_TIM5_Init(void)
{
  /* 48 MHz / 1001 / 3201: 66.754 ms. */
  timer_base(&htim5, TIM5, 1000, 3200);
  timer_master_off(&htim5);
}

// The update interrupt is essential here: it is what carries Dutycycle and stop_fanpwm to the fan
// outputs.
void start_fan(void)
{
  (void)HAL_TIM_Base_Start_IT(&htim2);
  (void)HAL_TIM_PWM_Start_IT(&htim2, TIM_CHANNEL_2);
  (void)HAL_TIM_PWM_Start_IT(&htim2, TIM_CHANNEL_3);
}

static void periodic_tick(void)
{
  // Testing for zero first keeps the countdown from wrapping. From 75, the 75th tick reaches 0 and
  // the 76th raises the error, about 5.07 s if nothing reloads the counter; a reload clears the
  // error on the next tick.
  if (imd1_timeouttick == 0U) {
    imd1_errorFlag = 1;
  } else {
    imd1_timeouttick = static_cast<uint8_t>(imd1_timeouttick - 1U);
    imd1_errorFlag = 0;
  }

  imdFrameTxcnt = static_cast<uint8_t>(imdFrameTxcnt + 1U);
  // Every 9th tick, about 0.6 s.
  if (imdFrameTxcnt > 8U) {
    imdFrameTxFlag = 1;
    imdFrameTxcnt = 0;
  }

  oneseccnt = static_cast<uint16_t>(oneseccnt + 1U);
  // Every 15th tick, about 1.001 s, asks for a fan decision; 30 of these, about 30 s, set
  // startCAN.
  if (oneseccnt > 14U) {
    startCANcnt = static_cast<uint16_t>(startCANcnt + 1U);
    if (startCANcnt > 29U) {
      startCANcnt = 0;
      startCAN = 1;
    }
    oneseccnt = 0;
    tempchange = 1;
  }

  usart1_rx_supervise();
}

static void breathe(void)
{
  // Only every second update moves the ramp, one step per 16.16 ms.
  if (toggle == 0U) {
    toggle = 1;
  } else {
    if (brinc == 1U) {
      brightnesscntr = static_cast<uint16_t>(brightnesscntr + 1U);
      // The level reaches 101 only inside this step and is cut back to 100 as the direction turns.
      if (brightnesscntr > 100U) {
        brightnesscntr = 100;
        brinc = 0;
        brdec = 1;
      }
    } else if (brdec == 1U) {
      brightnesscntr = static_cast<uint16_t>(brightnesscntr - 1U);
      // Turning at 9 keeps the lights from going dark and the unsigned level from wrapping. After
      // the first rise from 0 the ramp swings between 9 and 100: 92 steps up and 91 down, about
      // 2.96 s.
      if (brightnesscntr <= 9U) {
        brinc = 1;
        brdec = 0;
      }
    }
    toggle = 0;
  }
  /* Every update, running or not: both guns breathe in step. */
  const uint16_t level = brightnesscntr;
  __HAL_TIM_SET_COMPARE(&htim3, TIM_CHANNEL_3, level);
  __HAL_TIM_SET_COMPARE(&htim3, TIM_CHANNEL_2, level);
  __HAL_TIM_SET_COMPARE(&htim3, TIM_CHANNEL_1, level);
  __HAL_TIM_SET_COMPARE(&htim4, TIM_CHANNEL_4, level);
  __HAL_TIM_SET_COMPARE(&htim4, TIM_CHANNEL_3, level);
  __HAL_TIM_SET_COMPARE(&htim4, TIM_CHANNEL_2, level);
}

extern "C" void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef *htim)
{
  if (htim->Instance == TIM2) {
    // The scale is inverted: decide_fan uses 0, a line held low, for full speed, and 100, high for
    // 100 of 101 counts, for idle. The compare registers are preloaded, so a new value takes
    // effect at the next period without cutting the current one short.
    const uint16_t compare = stop_fanpwm != 0U ? 100U : Dutycycle;
    __HAL_TIM_SET_COMPARE(&htim2, TIM_CHANNEL_2, compare);
    __HAL_TIM_SET_COMPARE(&htim2, TIM_CHANNEL_3, compare);
  } else if (htim->Instance == TIM5) {
    periodic_tick();
  } else if (htim->Instance == TIM3) {
    breathe();
  }
}
