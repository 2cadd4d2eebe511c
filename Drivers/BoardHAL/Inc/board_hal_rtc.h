/* Board layer contract: calendar. */
#ifndef BOARD_HAL_RTC_H
#define BOARD_HAL_RTC_H

#include "board_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Gives callers the codes, records and calls for running the calendar. A handle carrying the
   register block and prescalers goes through HAL_RTC_Init first; time and date then travel in two
   separate records, each read or set with a Format code. */
#define RTC_HOURFORMAT_24 0U
#define RTC_HOURFORMAT_12 1U
#define RTC_OUTPUT_DISABLE 0U
#define RTC_OUTPUT_POLARITY_HIGH 0U
#define RTC_OUTPUT_POLARITY_LOW 1U
#define RTC_OUTPUT_TYPE_OPENDRAIN 0U
#define RTC_OUTPUT_TYPE_PUSHPULL 1U
#define RTC_DAYLIGHTSAVING_NONE 0U
#define RTC_STOREOPERATION_RESET 0U
/* Format states how the record's numbers are coded: 59 seconds is 59 in BIN and 0x59 in BCD. */
#define RTC_FORMAT_BIN 0U
#define RTC_FORMAT_BCD 1U
#define RTC_WEEKDAY_MONDAY ((uint8_t)0x01U)
#define RTC_MONTH_JANUARY ((uint8_t)0x01U)

typedef enum {
  HAL_RTC_STATE_RESET = 0U,
  HAL_RTC_STATE_READY = 1U,
  HAL_RTC_STATE_BUSY = 2U,
  HAL_RTC_STATE_TIMEOUT = 3U,
  HAL_RTC_STATE_ERROR = 4U
} HAL_RTCStateTypeDef;

/* The STM32 divides the RTC clock by (AsynchPrediv + 1) * (SynchPrediv + 1), which must come to 1
   Hz: 127 and 255 turn 32768 Hz into one tick a second. */
typedef struct {
  uint32_t HourFormat;
  uint32_t AsynchPrediv;
  uint32_t SynchPrediv;
  uint32_t OutPut;
  uint32_t OutPutPolarity;
  uint32_t OutPutType;
} RTC_InitTypeDef;

typedef struct {
  RTC_TypeDef *Instance;
  RTC_InitTypeDef Init;
  HAL_LockTypeDef Lock;
  volatile HAL_RTCStateTypeDef State;
} RTC_HandleTypeDef;

typedef struct {
  uint8_t Hours;
  uint8_t Minutes;
  uint8_t Seconds;
  uint8_t TimeFormat;
  uint32_t SubSeconds;
  uint32_t SecondFraction;
  uint32_t DayLightSaving;
  uint32_t StoreOperation;
} RTC_TimeTypeDef;

typedef struct {
  uint8_t WeekDay;
  uint8_t Month;
  uint8_t Date;
  uint8_t Year;
} RTC_DateTypeDef;

HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef *hrtc);
HAL_StatusTypeDef HAL_RTC_SetTime(RTC_HandleTypeDef *hrtc, RTC_TimeTypeDef *sTime, uint32_t Format);
HAL_StatusTypeDef HAL_RTC_SetDate(RTC_HandleTypeDef *hrtc, RTC_DateTypeDef *sDate, uint32_t Format);
HAL_StatusTypeDef HAL_RTC_GetTime(RTC_HandleTypeDef *hrtc, RTC_TimeTypeDef *sTime, uint32_t Format);
/* Call this after HAL_RTC_GetTime, also when the date is not wanted: on the STM32, reading the
   time freezes the date's shadow register until the date is read. */
HAL_StatusTypeDef HAL_RTC_GetDate(RTC_HandleTypeDef *hrtc, RTC_DateTypeDef *sDate, uint32_t Format);
void HAL_RTC_MspInit(RTC_HandleTypeDef *hrtc);

#ifdef __cplusplus
}
#endif

#endif
