/* Calendar. Its registers are in the backup domain, write-protected twice:
 * by the power controller (unlocked with the RTC clock selection) and by the
 * calendar's own key. */
#include "target_hal.h"

namespace {
constexpr uint32_t kIsrInit = 1U << 7;
constexpr uint32_t kIsrInitf = 1U << 6;
constexpr uint32_t kIsrRsf = 1U << 5;
constexpr uint32_t kCrFmt = 1U << 6;
constexpr uint32_t kCrBypshad = 1U << 5;
constexpr uint32_t kCrBkp = 1U << 18;
constexpr uint32_t kCrPol = 1U << 20;
constexpr uint32_t kCrOsel = 0x3U << 21;
constexpr uint32_t kTafcrAlarmOutType = 1U << 18;

/* Entering initialisation mode and the shadow register update each take up
 * to two calendar clock cycles (63 us at 32 kHz); one second is the limit
 * beyond which the calendar clock is taken for dead. */
constexpr uint32_t kTimeoutMs = 1000U;

void unlock(RTC_TypeDef *r)
{
  r->WPR = 0xCAU;
  r->WPR = 0x53U;
}

void lock(RTC_TypeDef *r) { r->WPR = 0xFFU; }

bool enter_init(RTC_TypeDef *r)
{
  if ((r->ISR & kIsrInitf) != 0U) {
    return true;
  }
  /* The other writable bits clear on 0: write ones to keep them. */
  r->ISR = 0xFFFFFFFFU;
  return bhal::wait_bits(r->ISR, kIsrInitf, kIsrInitf, kTimeoutMs);
}

/* After leaving initialisation mode the shadow registers catch up, unless
 * they are bypassed. */
bool leave_init(RTC_TypeDef *r)
{
  r->ISR = ~kIsrInit;
  if ((r->CR & kCrBypshad) != 0U) {
    return true;
  }
  /* RSF clears on 0; INIT stays 0 in the same write. */
  r->ISR = ~(kIsrRsf | kIsrInit);
  return bhal::wait_bits(r->ISR, kIsrRsf, kIsrRsf, kTimeoutMs);
}

bool to_bcd_field(uint32_t value, uint32_t format, uint32_t *out)
{
  if (format == RTC_FORMAT_BCD) {
    *out = value;
    return true;
  }
  if (value > 99U) {
    return false;
  }
  *out = bhal::reg::to_bcd(value);
  return true;
}
}  // namespace


extern "C" HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef *hrtc)
{
  if (hrtc == nullptr || hrtc->Instance != RTC) {
    return HAL_ERROR;
  }
  const RTC_InitTypeDef &in = hrtc->Init;
  const bhal::reg::Encoded prer = bhal::reg::rtc_prer(in.AsynchPrediv, in.SynchPrediv);
  if (!prer.ok || in.HourFormat > RTC_HOURFORMAT_12 || in.OutPut > 3U || in.OutPutPolarity > 1U ||
      in.OutPutType > 1U) {
    return HAL_ERROR;
  }
  if (hrtc->State == HAL_RTC_STATE_RESET) {
    hrtc->Lock = HAL_UNLOCKED;
    HAL_RTC_MspInit(hrtc);
  }
  hrtc->State = HAL_RTC_STATE_BUSY;
  RTC_TypeDef *r = hrtc->Instance;
  unlock(r);
  if (!enter_init(r)) {
    lock(r);
    hrtc->State = HAL_RTC_STATE_ERROR;
    return HAL_ERROR;
  }
  r->CR = (r->CR & ~(kCrFmt | kCrOsel | kCrPol)) | (in.HourFormat == RTC_HOURFORMAT_12 ? kCrFmt : 0U) |
          (in.OutPut << 21) | (in.OutPutPolarity << 20);
  /* The two dividers are written one at a time, synchronous first. */
  r->PRER = prer.value & 0x7FFFU;
  r->PRER = prer.value;
  r->TAFCR = (r->TAFCR & ~kTafcrAlarmOutType) | (in.OutPutType == RTC_OUTPUT_TYPE_PUSHPULL ? kTafcrAlarmOutType : 0U);
  const bool synced = leave_init(r);
  lock(r);
  if (!synced) {
    hrtc->State = HAL_RTC_STATE_ERROR;
    return HAL_ERROR;
  }
  hrtc->State = HAL_RTC_STATE_READY;
  return HAL_OK;
}

// Calendar registers take writes only inside the initialisation window.
template <class Write>
static HAL_StatusTypeDef write_calendar(RTC_HandleTypeDef *hrtc, Write write)
{
  RTC_TypeDef *r = hrtc->Instance;
  hrtc->State = HAL_RTC_STATE_BUSY;
  unlock(r);
  if (!enter_init(r)) {
    lock(r);
    hrtc->State = HAL_RTC_STATE_ERROR;
    return HAL_TIMEOUT;
  }
  write(r);
  const bool synced = leave_init(r);
  lock(r);
  hrtc->State = synced ? HAL_RTC_STATE_READY : HAL_RTC_STATE_ERROR;
  return synced ? HAL_OK : HAL_TIMEOUT;
}

extern "C" HAL_StatusTypeDef HAL_RTC_SetTime(RTC_HandleTypeDef *hrtc, RTC_TimeTypeDef *sTime, uint32_t Format)
{
  if (hrtc == nullptr || sTime == nullptr) {
    return HAL_ERROR;
  }
  uint32_t h = 0, m = 0, s = 0;
  if (!to_bcd_field(sTime->Hours, Format, &h) || !to_bcd_field(sTime->Minutes, Format, &m) ||
      !to_bcd_field(sTime->Seconds, Format, &s)) {
    return HAL_ERROR;
  }
  const bhal::reg::Encoded tr = bhal::reg::rtc_tr(h, m, s);
  if (!tr.ok) {
    return HAL_ERROR;
  }
  const uint32_t bkp = sTime->StoreOperation != RTC_STOREOPERATION_RESET ? kCrBkp : 0U;
  return write_calendar(hrtc, [&](RTC_TypeDef *r) {
    r->TR = tr.value;
    r->CR = (r->CR & ~kCrBkp) | bkp;
  });
}

extern "C" HAL_StatusTypeDef HAL_RTC_SetDate(RTC_HandleTypeDef *hrtc, RTC_DateTypeDef *sDate, uint32_t Format)
{
  if (hrtc == nullptr || sDate == nullptr) {
    return HAL_ERROR;
  }
  uint32_t y = 0, mo = 0, d = 0;
  if (!to_bcd_field(sDate->Year, Format, &y) || !to_bcd_field(sDate->Month, Format, &mo) ||
      !to_bcd_field(sDate->Date, Format, &d)) {
    return HAL_ERROR;
  }
  const bhal::reg::Encoded dr = bhal::reg::rtc_dr(y, mo, d, sDate->WeekDay);
  if (!dr.ok) {
    return HAL_ERROR;
  }
  return write_calendar(hrtc, [&](RTC_TypeDef *r) { r->DR = dr.value; });
}

/* TR before DR: reading TR freezes the shadow date until DR is read. */
extern "C" HAL_StatusTypeDef HAL_RTC_GetTime(RTC_HandleTypeDef *hrtc, RTC_TimeTypeDef *sTime, uint32_t Format)
{
  if (hrtc == nullptr || sTime == nullptr) {
    return HAL_ERROR;
  }
  const uint32_t tr = hrtc->Instance->TR;
  sTime->SubSeconds = hrtc->Instance->SSR;
  sTime->SecondFraction = hrtc->Instance->PRER & 0x7FFFU;
  const uint32_t h = (tr >> 16) & 0x3FU;
  const uint32_t m = (tr >> 8) & 0x7FU;
  const uint32_t s = tr & 0x7FU;
  sTime->TimeFormat = static_cast<uint8_t>((tr >> 22) & 1U);
  sTime->Hours = static_cast<uint8_t>(Format == RTC_FORMAT_BCD ? h : bhal::reg::from_bcd(h));
  sTime->Minutes = static_cast<uint8_t>(Format == RTC_FORMAT_BCD ? m : bhal::reg::from_bcd(m));
  sTime->Seconds = static_cast<uint8_t>(Format == RTC_FORMAT_BCD ? s : bhal::reg::from_bcd(s));
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_RTC_GetDate(RTC_HandleTypeDef *hrtc, RTC_DateTypeDef *sDate, uint32_t Format)
{
  if (hrtc == nullptr || sDate == nullptr) {
    return HAL_ERROR;
  }
  const uint32_t dr = hrtc->Instance->DR;
  const uint32_t y = (dr >> 16) & 0xFFU;
  const uint32_t mo = (dr >> 8) & 0x1FU;
  const uint32_t d = dr & 0x3FU;
  sDate->WeekDay = static_cast<uint8_t>((dr >> 13) & 0x7U);
  sDate->Year = static_cast<uint8_t>(Format == RTC_FORMAT_BCD ? y : bhal::reg::from_bcd(y));
  sDate->Month = static_cast<uint8_t>(Format == RTC_FORMAT_BCD ? mo : bhal::reg::from_bcd(mo));
  sDate->Date = static_cast<uint8_t>(Format == RTC_FORMAT_BCD ? d : bhal::reg::from_bcd(d));
  return HAL_OK;
}
