/* Calendar: set at every start-up, read by nobody. */
#include "rtc.h"

// Starts the calendar on the LSI and loads Monday, 1 January, year 0, at midnight. HAL_RTC_Init
// calls HAL_RTC_MspInit to select the clock, so the LSI must already be running, which
// SystemClock_Config sees to.
RTC_HandleTypeDef hrtc;

void MX_RTC_Init(void)
{
  hrtc.Instance = RTC;
  hrtc.Init.HourFormat = RTC_HOURFORMAT_24;
  // The dividers give (127 + 1) x (255 + 1) = 32768 LSI cycles per calendar second, 1.024 s at 32
  // kHz.
  hrtc.Init.AsynchPrediv = 127;
  hrtc.Init.SynchPrediv = 255;
  hrtc.Init.OutPut = RTC_OUTPUT_DISABLE;
  hrtc.Init.OutPutPolarity = RTC_OUTPUT_POLARITY_HIGH;
  hrtc.Init.OutPutType = RTC_OUTPUT_TYPE_OPENDRAIN;
  if (HAL_RTC_Init(&hrtc) != HAL_OK) {
    Error_Handler();
  }

  // Fields are BCD, so twelve would be written 0x12.
  RTC_TimeTypeDef time = {};
  time.Hours = 0x0;
  time.Minutes = 0x0;
  time.Seconds = 0x0;
  time.DayLightSaving = RTC_DAYLIGHTSAVING_NONE;
  time.StoreOperation = RTC_STOREOPERATION_RESET;
  if (HAL_RTC_SetTime(&hrtc, &time, RTC_FORMAT_BCD) != HAL_OK) {
    Error_Handler();
  }

  RTC_DateTypeDef date = {};
  date.WeekDay = RTC_WEEKDAY_MONDAY;
  date.Month = RTC_MONTH_JANUARY;
  date.Date = 0x1;
  date.Year = 0x0;
  if (HAL_RTC_SetDate(&hrtc, &date, RTC_FORMAT_BCD) != HAL_OK) {
    Error_Handler();
  }
}

extern "C" void HAL_RTC_MspInit(RTC_HandleTypeDef *rtcHandle)
{
  if (rtcHandle->Instance != RTC) {
    return;
  }
  RCC_PeriphCLKInitTypeDef clk = {};
  clk.PeriphClockSelection = RCC_PERIPHCLK_RTC;
  clk.RTCClockSelection = RCC_RTCCLKSOURCE_LSI;
  if (HAL_RCCEx_PeriphCLKConfig(&clk) != HAL_OK) {
    Error_Handler();
  }
  __HAL_RCC_RTC_ENABLE();
}
