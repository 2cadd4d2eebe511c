// Watchdog operations over the IWDG model.
#include "models/iwdg.h"
#include "sim_hal.h"

BHAL_SITE(HAL_IWDG_Init);
BHAL_SITE(HAL_IWDG_Refresh);

namespace {
bool valid_prescaler(uint32_t p) { return p >= 4 && p <= 256 && (p & (p - 1)) == 0; }
}  // namespace

extern "C" HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef *hiwdg) {
  BHAL_ENTER_STATUS(HAL_IWDG_Init);
  if (hiwdg == nullptr || !valid_prescaler(hiwdg->Init.Prescaler) || hiwdg->Init.Reload > 0xFFFU) return HAL_ERROR;
  sim::iwdg().start(hiwdg->Init.Prescaler, hiwdg->Init.Reload);
  return HAL_OK;
}

// The main loop's refresh is also where an idle pass lets time pass: a pass
// in which nothing happened waits for the next event instead of spinning.
// An injected failure leaves the watchdog unrefreshed, as a stuck loop would.
extern "C" HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef *hiwdg) {
  (void)hiwdg;
  const bool fail = ::sim::enter_op_quiet(site_HAL_IWDG_Refresh);
  sim::Kernel &k = sim::kernel();
  const bool busy = k.take_activity();
  if (!fail) sim::iwdg().refresh();
  if (!busy) {
    k.wait_for_interrupt();
    // What ran while this pass waited is seen by the rest of this pass.
    (void)k.take_activity();
  }
  return fail ? HAL_ERROR : HAL_OK;
}
