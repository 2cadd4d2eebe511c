// Calendar operations over the RTC model.
#include "models/rcc.h"
#include "models/rtc.h"
#include "sim_hal.h"

// Sets and reads the calendar of the model returned by sim::rtc(), which works in plain binary.
// BCD is converted at this boundary, on the way in before the range checks and on the way out
// after the read. HAL_RTC_Init must succeed before the setters accept anything, as they require
// the READY state; the getters do not check it.
BHAL_SITE(HAL_RTC_Init);
BHAL_SITE(HAL_RTC_SetTime);
BHAL_SITE(HAL_RTC_SetDate);
BHAL_SITE(HAL_RTC_GetTime);
BHAL_SITE(HAL_RTC_GetDate);

namespace {
// Tens in the high nibble, units in the low: 0x59 gives 5 * 10 + 9 = 59. Digits are not checked,
// so 0x1A gives 20.
uint8_t from_bcd(uint8_t v) { return static_cast<uint8_t>((v >> 4) * 10U + (v & 0x0FU)); }
uint8_t to_bcd(uint8_t v) { return static_cast<uint8_t>(((v / 10U) << 4) | (v % 10U)); }
}  // namespace

extern "C" HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef *hrtc) {
  BHAL_ENTER_STATUS(HAL_RTC_Init);
  if (hrtc == nullptr) return HAL_ERROR;
  // The MSP hook runs before the clock gate is tested below, so it has the chance to open that
  // gate. It runs only from RESET: after a failed init the state is ERROR, and a retry skips it.
  if (hrtc->State == HAL_RTC_STATE_RESET) {
    hrtc->Lock = HAL_UNLOCKED;
    HAL_RTC_MspInit(hrtc);
  }
  // The prescalers must fit 7 and 15 bits, so at most 127 and 32767.
  if (!sim::rcc().gated_on(BHAL_CLK_RTC) || hrtc->Init.AsynchPrediv > 0x7FU || hrtc->Init.SynchPrediv > 0x7FFFU) {
    hrtc->State = HAL_RTC_STATE_ERROR;
    return HAL_ERROR;
  }
  sim::rtc().init(hrtc->Init.AsynchPrediv, hrtc->Init.SynchPrediv);
  hrtc->State = HAL_RTC_STATE_READY;
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_RTC_SetTime(RTC_HandleTypeDef *hrtc, RTC_TimeTypeDef *t, uint32_t format) {
  BHAL_ENTER_STATUS(HAL_RTC_SetTime);
  if (hrtc == nullptr || t == nullptr || hrtc->State != HAL_RTC_STATE_READY) return HAL_ERROR;
  uint8_t h = t->Hours, m = t->Minutes, s = t->Seconds;
  if (format == RTC_FORMAT_BCD) {
    h = from_bcd(h);
    m = from_bcd(m);
    s = from_bcd(s);
  }
  // Checked after conversion, so both formats share one limit: BCD 0x23 becomes 23 and passes,
  // 0x24 becomes 24 and is refused.
  if (h > 23 || m > 59 || s > 59) return HAL_ERROR;
  sim::rtc().set_time(h, m, s);
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_RTC_SetDate(RTC_HandleTypeDef *hrtc, RTC_DateTypeDef *d, uint32_t format) {
  BHAL_ENTER_STATUS(HAL_RTC_SetDate);
  if (hrtc == nullptr || d == nullptr || hrtc->State != HAL_RTC_STATE_READY) return HAL_ERROR;
  uint8_t month = d->Month, date = d->Date, year = d->Year;
  if (format == RTC_FORMAT_BCD) {
    month = from_bcd(month);
    date = from_bcd(date);
    year = from_bcd(year);
  }
  // WeekDay is not converted, since 1 to 7 are the same in BCD and binary. The date is compared
  // with 31 whatever the month.
  if (d->WeekDay < 1 || d->WeekDay > 7 || month < 1 || month > 12 || date < 1 || date > 31 || year > 99) {
    return HAL_ERROR;
  }
  sim::rtc().set_date(d->WeekDay, month, date, year);
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_RTC_GetTime(RTC_HandleTypeDef *hrtc, RTC_TimeTypeDef *t, uint32_t format) {
  BHAL_ENTER_STATUS(HAL_RTC_GetTime);
  if (hrtc == nullptr || t == nullptr) return HAL_ERROR;
  // One snapshot supplies all three fields, so they belong to the same instant. The other members
  // of the caller's structure are not written.
  const sim::Calendar c = sim::rtc().now();
  t->Hours = format == RTC_FORMAT_BCD ? to_bcd(c.hours) : c.hours;
  t->Minutes = format == RTC_FORMAT_BCD ? to_bcd(c.minutes) : c.minutes;
  t->Seconds = format == RTC_FORMAT_BCD ? to_bcd(c.seconds) : c.seconds;
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_RTC_GetDate(RTC_HandleTypeDef *hrtc, RTC_DateTypeDef *d, uint32_t format) {
  BHAL_ENTER_STATUS(HAL_RTC_GetDate);
  if (hrtc == nullptr || d == nullptr) return HAL_ERROR;
  // This is a separate snapshot from the one HAL_RTC_GetTime takes.
  const sim::Calendar c = sim::rtc().now();
  d->WeekDay = c.weekday;
  d->Month = format == RTC_FORMAT_BCD ? to_bcd(c.month) : c.month;
  d->Date = format == RTC_FORMAT_BCD ? to_bcd(c.date) : c.date;
  d->Year = format == RTC_FORMAT_BCD ? to_bcd(c.year) : c.year;
  return HAL_OK;
}
