/* Independent watchdog, clocked by the LSI. */
#include "target_hal.h"
#include "fields/iwdg.h"

using namespace stm32f407::iwdg;

namespace {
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
  w->KR = kr::kStart;
  w->KR = kr::kAccess;
  w->PR = pr.value;
  w->RLR = rlr.value;
  if (!bhal::wait_bits(w->SR, stm32f407::mask_of(sr::PVU, sr::RVU), 0U, kUpdateTimeoutMs)) {
    return HAL_TIMEOUT;
  }
  w->KR = kr::kReload;
  return HAL_OK;
}

/* The chip has the one watchdog, the only block HAL_IWDG_Init takes: its
 * key register at a fixed address, not loaded from the handle. */
extern "C" HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef *)
{
  IWDG->KR = kr::kReload;
  return HAL_OK;
}
