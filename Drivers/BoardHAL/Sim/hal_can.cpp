// CAN operations: placeholder until the bxCAN model lands.
#include "sim_hal.h"

BHAL_SITE(HAL_CAN_Init);
BHAL_SITE(HAL_CAN_ConfigFilter);
BHAL_SITE(HAL_CAN_Start);
BHAL_SITE(HAL_CAN_Stop);
BHAL_SITE(HAL_CAN_ActivateNotification);
BHAL_SITE(HAL_CAN_AddTxMessage);
BHAL_SITE(HAL_CAN_GetRxMessage);

extern "C" __attribute__((weak)) void HAL_CAN_MspInit(CAN_HandleTypeDef *hcan) { (void)hcan; }
extern "C" __attribute__((weak)) void HAL_CAN_RxFifo0MsgPendingCallback(CAN_HandleTypeDef *hcan) { (void)hcan; }
extern "C" __attribute__((weak)) void HAL_CAN_ErrorCallback(CAN_HandleTypeDef *hcan) { (void)hcan; }

extern "C" HAL_StatusTypeDef HAL_CAN_Init(CAN_HandleTypeDef *hcan) {
  BHAL_ENTER_STATUS(HAL_CAN_Init);
  HAL_CAN_MspInit(hcan);
  hcan->State = HAL_CAN_STATE_READY;
  return HAL_OK;
}
extern "C" HAL_StatusTypeDef HAL_CAN_DeInit(CAN_HandleTypeDef *hcan) { (void)hcan; return HAL_OK; }
extern "C" HAL_StatusTypeDef HAL_CAN_ConfigFilter(CAN_HandleTypeDef *hcan, CAN_FilterTypeDef *f) {
  BHAL_ENTER_STATUS(HAL_CAN_ConfigFilter);
  (void)hcan;
  (void)f;
  return HAL_OK;
}
extern "C" HAL_StatusTypeDef HAL_CAN_Start(CAN_HandleTypeDef *hcan) {
  BHAL_ENTER_STATUS(HAL_CAN_Start);
  hcan->State = HAL_CAN_STATE_LISTENING;
  return HAL_OK;
}
extern "C" HAL_StatusTypeDef HAL_CAN_Stop(CAN_HandleTypeDef *hcan) {
  BHAL_ENTER_STATUS(HAL_CAN_Stop);
  hcan->State = HAL_CAN_STATE_READY;
  return HAL_OK;
}
extern "C" HAL_StatusTypeDef HAL_CAN_ActivateNotification(CAN_HandleTypeDef *hcan, uint32_t its) {
  BHAL_ENTER_STATUS(HAL_CAN_ActivateNotification);
  (void)hcan;
  (void)its;
  return HAL_OK;
}
extern "C" HAL_StatusTypeDef HAL_CAN_DeactivateNotification(CAN_HandleTypeDef *hcan, uint32_t its) {
  (void)hcan;
  (void)its;
  return HAL_OK;
}
extern "C" HAL_StatusTypeDef HAL_CAN_AddTxMessage(CAN_HandleTypeDef *hcan, const CAN_TxHeaderTypeDef *h,
                                                  const uint8_t d[], uint32_t *mb) {
  BHAL_ENTER_STATUS(HAL_CAN_AddTxMessage);
  (void)hcan;
  (void)h;
  (void)d;
  (void)mb;
  return HAL_OK;
}
extern "C" uint32_t HAL_CAN_GetTxMailboxesFreeLevel(const CAN_HandleTypeDef *hcan) { (void)hcan; return 3; }
extern "C" HAL_StatusTypeDef HAL_CAN_GetRxMessage(CAN_HandleTypeDef *hcan, uint32_t fifo, CAN_RxHeaderTypeDef *h,
                                                  uint8_t d[]) {
  BHAL_ENTER_STATUS(HAL_CAN_GetRxMessage);
  (void)hcan;
  (void)fifo;
  (void)h;
  (void)d;
  return HAL_ERROR;
}
extern "C" uint32_t HAL_CAN_GetRxFifoFillLevel(const CAN_HandleTypeDef *hcan, uint32_t fifo) {
  (void)hcan;
  (void)fifo;
  return 0;
}
extern "C" HAL_CAN_StateTypeDef HAL_CAN_GetState(const CAN_HandleTypeDef *hcan) { return hcan->State; }
extern "C" uint32_t HAL_CAN_GetError(const CAN_HandleTypeDef *hcan) { return hcan->ErrorCode; }
extern "C" uint32_t HAL_CAN_GetFlag(const CAN_HandleTypeDef *hcan, uint32_t flag) {
  (void)hcan;
  (void)flag;
  return 0;
}
extern "C" void HAL_CAN_IRQHandler(CAN_HandleTypeDef *hcan) { (void)hcan; }
