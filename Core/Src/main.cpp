/* Start-up sequence, main loop, stop handler, clock tree, temperature
 * conversion and fan decision. */
#include "main.h"

#include "adc.h"
#include "can.h"
#include "ctrllink.h"
#include "dma.h"
#include "gpio.h"
#include "iwdg.h"
#include "rtc.h"
#include "stm32f4xx_it.h"
#include "tim.h"
#include "usart.h"

volatile uint8_t change = 0;
volatile uint8_t redsts = 0, greensts = 0, bluests = 0;
volatile uint8_t redsts1 = 0, greensts1 = 0, bluests1 = 0;

volatile uint8_t tempsen[5] = {0, 0, 0, 0, 0};
volatile uint16_t adcValues[ADC_BUFFER_SIZE] = {0, 0, 0, 0, 0};
volatile float tempvolt[5] = {0.0F, 0.0F, 0.0F, 0.0F, 0.0F};
uint32_t ch1_averaging = 0, ch2_averaging = 0, ch3_averaging = 0, ch4_averaging = 0, ch5_averaging = 0;
/* Sequences in the current block; file scope so an acquisition error can
 * discard a half-built block. */
static uint8_t avgcnt = 0;
/* Set by every published block, cleared by every fan decision: a decision
 * that finds it clear has no temperature younger than a second. */
static volatile uint8_t temp_fresh = 0;
float vt_factor = 2.657F;
uint8_t offset = 30;

volatile uint16_t Dutycycle = 30;
volatile uint8_t stop_fanpwm = 0;
volatile uint8_t temp_min = 35;
volatile uint8_t temp_max = 55;

void SystemClock_Config(void);
static void apply_lights(void);
static void decide_fan(void);
static void restart_acquisition(void);

int main(void)
{
  (void)HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();
  MX_DMA_Init();
  MX_USART1_UART_Init();
  MX_RTC_Init();
  MX_TIM2_Init();
  MX_ADC2_Init();
  MX_CAN1_Init();
  MX_CAN2_Init();
  MX_TIM3_Init();
  MX_TIM4_Init();
  MX_IWDG_Init();
  MX_TIM5_Init();
  ALL_RELAYOFF();

  if (HAL_CAN_ActivateNotification(&hcan1, CAN_IT_RX_FIFO0_MSG_PENDING | CAN_IT_BUSOFF) != HAL_OK) {
    Error_Handler();
  }
  if (HAL_CAN_ActivateNotification(&hcan2, CAN_IT_RX_FIFO0_MSG_PENDING | CAN_IT_BUSOFF) != HAL_OK) {
    Error_Handler();
  }
  can_filterconfig();
  can2_filterconfig();
  (void)HAL_CAN_Start(&hcan1);
  (void)HAL_CAN_Start(&hcan2);

  (void)HAL_TIM_Base_Start_IT(&htim5); /* the command gate counts from here */
  (void)HAL_TIM_Base_Start_IT(&htim3);
  HAL_Delay(1000);
  (void)HAL_UART_Receive_DMA(&huart1, ImdRx, IMD_BLOCK_SIZE);
  start_fan();
  /* The DMA writes half-words into the volatile buffer behind the CPU's back. */
  (void)HAL_ADC_Start_DMA(&hadc2, (uint32_t *)(uintptr_t)adcValues, ADC_BUFFER_SIZE);
  HAL_Delay(5000);

  /* Released now, and not latched by the filter either. The filter can let
   * go on a single released sample (its counts are not consecutive), so a
   * bounce of a held button could pass both: the button must also have been
   * released for the filter's whole release time. */
  if (USER_IN3_READ() == GPIO_PIN_SET && Emergency_stop == 0U &&
      Emergency_released_count >= EMERGENCY_RELEASED_SAMPLES) {
    AC_MAIN_ON();
  }
  bluests = 1;
  bluests1 = 1;
  change = 1;

  while (1) {
    (void)HAL_IWDG_Refresh(&hiwdg);
    /* Send requests are cleared only after the pause, so a request raised
     * meanwhile is answered by the frame just sent. */
    if (tx_can2flag != 0U) {
      can2_tx_frame_2();
      HAL_Delay(10);
      tx_can2flag = 0;
    }
    if (imdFrameTxFlag != 0U) {
      can2_tx_frame();
      HAL_Delay(10);
      imdFrameTxFlag = 0;
    }
    /* Cleared before the state is read, so nothing raised meanwhile is lost. */
    if (change == 1U) {
      change = 0;
      apply_lights();
    }
    if (tempchange == 1U) {
      tempchange = 0;
      decide_fan();
    }
    can2_supervise();
  }
}

static void apply_lights(void)
{
  if (redsts == 1U) {
    GUN1_RED_LED_ON();
  } else if (greensts == 1U) {
    GUN1_GREEN_LED_ON();
  } else if (bluests == 1U) {
    GUN1_BLUE_LED_ON();
  }
  /* Gun 2 tests blue before green. */
  if (redsts1 == 1U) {
    GUN2_RED_LED_ON();
  } else if (bluests1 == 1U) {
    GUN2_BLUE_LED_ON();
  } else if (greensts1 == 1U) {
    GUN2_GREEN_LED_ON();
  }
}

static void decide_fan(void)
{
  const uint8_t fresh = temp_fresh;
  temp_fresh = 0;
  /* No block for a whole decision period: the acquisition has stopped (its
   * start or a restart was refused). Without a new start the status frame
   * would report the last temperatures as current for good. */
  if (fresh == 0U) {
    restart_acquisition();
  }
  if (chrgsts.charging_G1 == 1U || fanstart == 1U || chrgsts.charging_G2 == 1U) {
    stop_fanpwm = 0;
    Dutycycle = 0;
    return;
  }
  /* Without a current temperature (the acquisition never started, or could
   * not be started again) the fans run fully rather than idle on a stale or
   * zero reading. */
  if (fresh == 0U) {
    stop_fanpwm = 0;
    Dutycycle = 0;
    return;
  }
  /* One reading judges all three cases. */
  const uint8_t t = tempsen[0];
  const uint8_t lo = temp_min;
  const uint8_t hi = temp_max;
  if (t >= hi) {
    stop_fanpwm = 0;
    Dutycycle = 0;
  } else if (t > lo) {
    const double duty = 100.0 - static_cast<double>(static_cast<int>(t) - static_cast<int>(lo)) / 0.15;
    Dutycycle = duty > 0.0 ? static_cast<uint16_t>(duty) : 0U;
    stop_fanpwm = 0;
  } else {
    /* Order matters to the TIM2 update: 100 either way. */
    Dutycycle = 100;
    stop_fanpwm = 1;
  }
}

extern "C" void HAL_ADC_ConvCpltCallback(ADC_HandleTypeDef *hadc)
{
  UNUSED(hadc);
  (void)HAL_ADC_Start_DMA(&hadc2, (uint32_t *)(uintptr_t)adcValues, ADC_BUFFER_SIZE);
  /* The new sequence's first result lands 4.5 us from now; these reads are
   * long done by then. */
  ch1_averaging += adcValues[3];
  ch2_averaging += adcValues[2];
  ch3_averaging += adcValues[1];
  ch4_averaging += adcValues[0];
  ch5_averaging += adcValues[4];
  avgcnt++;
  if (avgcnt < 10U) {
    return;
  }
  avgcnt = 0;
  uint32_t *const sums[5] = {&ch1_averaging, &ch2_averaging, &ch3_averaging, &ch4_averaging, &ch5_averaging};
  for (uint32_t i = 0; i < 5U; i++) {
    tempvolt[i] = static_cast<float>(static_cast<double>(*sums[i]) * (3.3 / 4096.0));
    const float x = (tempvolt[i] * 10.0F) / vt_factor - static_cast<float>(offset);
    /* Saturating conversion: below zero reads 0, never wraps. */
    const uint32_t whole = x > 0.0F ? (x < 4294967296.0F ? static_cast<uint32_t>(x) : 0xFFFFFFFFU) : 0U;
    tempsen[i] = static_cast<uint8_t>(whole & 0xFFU);
    can2TX_msg_2[i + 1U] = tempsen[i];
    *sums[i] = 0;
  }
  temp_fresh = 1;
}

/* The block in progress mixes readings from both sides of the gap, so it is
 * dropped; the converter is stopped first so that no completion adds to it
 * meanwhile. */
static void restart_acquisition(void)
{
  (void)HAL_ADC_Stop_DMA(&hadc2);
  ch1_averaging = 0;
  ch2_averaging = 0;
  ch3_averaging = 0;
  ch4_averaging = 0;
  ch5_averaging = 0;
  avgcnt = 0;
  (void)HAL_ADC_Start_DMA(&hadc2, (uint32_t *)(uintptr_t)adcValues, ADC_BUFFER_SIZE);
}

/* An overrun or a DMA error ends the acquisition; start it again rather than
 * keep reporting the last block as current. */
extern "C" void HAL_ADC_ErrorCallback(ADC_HandleTypeDef *hadc)
{
  UNUSED(hadc);
  restart_acquisition();
}

void SystemClock_Config(void)
{
  RCC_OscInitTypeDef osc = {};
  RCC_ClkInitTypeDef clk = {};

  __HAL_RCC_PWR_CLK_ENABLE();
  __HAL_PWR_VOLTAGESCALING_CONFIG(PWR_REGULATOR_VOLTAGE_SCALE1);

  osc.OscillatorType = RCC_OSCILLATORTYPE_HSE | RCC_OSCILLATORTYPE_LSI;
  osc.HSEState = RCC_HSE_ON;
  osc.LSIState = RCC_LSI_ON;
  osc.PLL.PLLState = RCC_PLL_ON;
  osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
  osc.PLL.PLLM = 6;
  osc.PLL.PLLN = 96;
  osc.PLL.PLLP = RCC_PLLP_DIV2;
  osc.PLL.PLLQ = 4;
  if (HAL_RCC_OscConfig(&osc) != HAL_OK) {
    Error_Handler();
  }

  clk.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  clk.AHBCLKDivider = RCC_SYSCLK_DIV2;
  clk.APB1CLKDivider = RCC_HCLK_DIV2;
  clk.APB2CLKDivider = RCC_HCLK_DIV1;
  if (HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_1) != HAL_OK) {
    Error_Handler();
  }
}

/* The single stop: nothing runs any more and the watchdog, if it was
 * started, restarts the board. Nothing supervises the emergency stop from
 * here on, so every contactor opens; masked first, so that no handler can
 * close one again. Before the pins are set up their port clocks are off and
 * the writes are ignored. */
extern "C" void Error_Handler(void)
{
  __disable_irq();
  ALL_RELAYOFF();
  while (1) {
    __NOP();
  }
}
