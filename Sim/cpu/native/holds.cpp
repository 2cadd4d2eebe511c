// Which hardware condition makes an operation fail: a model's switch, held
// for the length of the failing call.
#include <cstring>

#include "ops_table.h"

#include "core/kernel.h"

#include "models/bxcan.h"
#include "models/dma.h"
#include "models/iwdg.h"
#include "models/rcc.h"
#include "models/rtc.h"

namespace sim {

namespace {
struct Route {
  const char *op;
  HoldFn hold;
};
// Operations without a hardware failure are refused instead (not listed).
// A stream that will not enable fails every start that hands work to a
// stream; one that will not stop fails every stop.
const Route kRoutes[] = {
    {"HAL_RCC_OscConfig", &hold_hse},
    {"HAL_RCC_ClockConfig", &hold_clock_switch},
    {"HAL_RCCEx_PeriphCLKConfig", &hold_lsi},
    {"HAL_IWDG_Init", &hold_iwdg_update},
    {"HAL_IWDG_Refresh", &hold_iwdg_reload},
    {"HAL_RTC_Init", &hold_rtc_sync},
    {"HAL_RTC_SetTime", &hold_rtc_sync},
    {"HAL_RTC_SetDate", &hold_rtc_sync},
    {"HAL_CAN_Init", &Bxcan::hold_mode_acks},
    {"HAL_CAN_Start", &Bxcan::hold_mode_acks},
    {"HAL_CAN_Stop", &Bxcan::hold_mode_acks},
    {"HAL_CAN_AddTxMessage", &Bxcan::hold_mailboxes},
    {"HAL_DMA_Start_IT", &Dma::hold_disabled},
    {"HAL_UART_Receive_DMA", &Dma::hold_disabled},
    {"HAL_ADC_Start_DMA", &Dma::hold_disabled},
    {"HAL_DMA_Abort", &Dma::hold_enabled},
    {"HAL_ADC_Stop_DMA", &Dma::hold_enabled},
};
// A reset abandons the call that held its condition, and the chip comes
// out of reset without it.
void release_all() {
  for (const Route &r : kRoutes) r.hold(false);
}
ResetHook release_on_reset(&release_all, 0);
}  // namespace

bool can_fail(const char *op) {
#define BRENLO_STATUS_NAME(name, params, args) #name,
#define BRENLO_NO_NAME(ret, name, params, args)
  static const char *const kStatusOps[] = {BRENLO_WRAPPED_OPS(BRENLO_STATUS_NAME, BRENLO_NO_NAME)};
#undef BRENLO_STATUS_NAME
#undef BRENLO_NO_NAME
  for (const char *s : kStatusOps) {
    if (std::strcmp(s, op) == 0) return true;
  }
  return false;
}

HoldFn hold_for(const char *op) {
  for (const Route &r : kRoutes) {
    if (std::strcmp(r.op, op) == 0) return r.hold;
  }
  return nullptr;
}

}  // namespace sim
