/* Independent watchdog, clocked by the LSI. */
#include "target_hal.h"

namespace {
constexpr uint32_t kKeyStart = 0xCCCCU;
constexpr uint32_t kKeyAccess = 0x5555U;
constexpr uint32_t kKeyReload = 0xAAAAU;
constexpr uint32_t kSrPvu = 1U << 0;
constexpr uint32_t kSrRvu = 1U << 1;

/* The prescaler and reload reach the watchdog's own clock domain within a
 * few of its cycles: 48 ms covers that at the slowest LSI (17 kHz) with the
 * largest prescaler, with margin. */
constexpr uint32_t kUpdateTimeoutMs = 48U;
}  // namespace

extern "C" HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef *hiwdg)
{
  if (hiwdg == nullptr || hiwdg->Instance != IWDG) {
    return HAL_ERROR;
  }
  const bhal::reg::Encoded pr = bhal::reg::iwdg_pr(hiwdg->Init.Prescaler);
  const bhal::reg::Encoded rlr = bhal::reg::iwdg_rlr(hiwdg->Init.Reload);
  if (!pr.ok || !rlr.ok) {
    return HAL_ERROR;
  }
  IWDG_TypeDef *w = hiwdg->Instance;
  /* Starting also starts the LSI; from here the watchdog cannot be stopped. */
  w->KR = kKeyStart;
  w->KR = kKeyAccess;
  w->PR = pr.value;
  w->RLR = rlr.value;
  if (!bhal::wait_bits(w->SR, kSrPvu | kSrRvu, 0U, kUpdateTimeoutMs)) {
    return HAL_TIMEOUT;
  }
  w->KR = kKeyReload;
  return HAL_OK;
}

/* The chip has the one watchdog, the only block HAL_IWDG_Init takes: its
 * key register at a fixed address, not loaded from the handle. */
extern "C" HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef *)
{
  IWDG->KR = kKeyReload;
  return HAL_OK;
}
