// USART, DMA and ADC operations: placeholder until their models land.
#include "sim_hal.h"

// Stands in for the serial, DMA and ADC hardware by updating handle states and returning fixed
// results. No data moves and no transfer callback is called; the init functions call only their
// MSP hooks. Code that waits for received bytes or finished conversions will therefore see none
// from here.
BHAL_SITE(HAL_UART_Init);
BHAL_SITE(HAL_UART_Receive_DMA);
BHAL_SITE(HAL_DMA_Init);
BHAL_SITE(HAL_ADC_Init);
BHAL_SITE(HAL_ADC_ConfigChannel);
BHAL_SITE(HAL_ADC_Start_DMA);

// Weak, so a strong definition elsewhere in the program replaces this empty hook at link time.
extern "C" __attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef *h) { (void)h; }
extern "C" __attribute__((weak)) void HAL_ADC_MspInit(ADC_HandleTypeDef *h) { (void)h; }

extern "C" HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *h) {
  BHAL_ENTER_STATUS(HAL_UART_Init);
  HAL_UART_MspInit(h);
  h->gState = HAL_UART_STATE_READY;
  h->RxState = HAL_UART_STATE_READY;
  return HAL_OK;
}
extern "C" HAL_StatusTypeDef HAL_UART_Receive_DMA(UART_HandleTypeDef *h, uint8_t *d, uint16_t n) {
  BHAL_ENTER_STATUS(HAL_UART_Receive_DMA);
  (void)d;
  (void)n;
  // Nothing here completes a reception, so after one successful start further calls give HAL_BUSY
  // until HAL_UART_AbortReceive or HAL_UART_Init makes the handle ready again.
  if (h->RxState != HAL_UART_STATE_READY) return HAL_BUSY;
  h->RxState = HAL_UART_STATE_BUSY_RX;
  return HAL_OK;
}
extern "C" HAL_StatusTypeDef HAL_UART_AbortReceive(UART_HandleTypeDef *h) {
  h->RxState = HAL_UART_STATE_READY;
  return HAL_OK;
}
extern "C" void HAL_UART_IRQHandler(UART_HandleTypeDef *h) { (void)h; }
extern "C" void BHAL_UART_FlushDR(UART_HandleTypeDef *h) { (void)h; }
extern "C" HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef *h) {
  BHAL_ENTER_STATUS(HAL_DMA_Init);
  h->State = HAL_DMA_STATE_READY;
  return HAL_OK;
}
// The handle's State is not touched, so HAL_DMA_GetState still returns what it held before the
// start.
extern "C" HAL_StatusTypeDef HAL_DMA_Start_IT(DMA_HandleTypeDef *h, uint32_t s, uint32_t d, uint32_t n) {
  (void)h;
  (void)s;
  (void)d;
  (void)n;
  return HAL_OK;
}
extern "C" HAL_StatusTypeDef HAL_DMA_Abort(DMA_HandleTypeDef *h) { (void)h; return HAL_OK; }
extern "C" void HAL_DMA_IRQHandler(DMA_HandleTypeDef *h) { (void)h; }
extern "C" HAL_DMA_StateTypeDef HAL_DMA_GetState(const DMA_HandleTypeDef *h) { return h->State; }
// The count is constant and does not fall, so a caller that compares two readings sees no
// progress.
extern "C" uint32_t BHAL_DMA_GetCounter(const DMA_HandleTypeDef *h) { (void)h; return 8; }
extern "C" HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef *h) {
  BHAL_ENTER_STATUS(HAL_ADC_Init);
  HAL_ADC_MspInit(h);
  return HAL_OK;
}
extern "C" HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef *h, ADC_ChannelConfTypeDef *c) {
  BHAL_ENTER_STATUS(HAL_ADC_ConfigChannel);
  (void)h;
  (void)c;
  return HAL_OK;
}
// Reports success without writing to the buffer, which keeps its earlier contents.
extern "C" HAL_StatusTypeDef HAL_ADC_Start_DMA(ADC_HandleTypeDef *h, uint32_t *d, uint32_t n) {
  BHAL_ENTER_STATUS(HAL_ADC_Start_DMA);
  (void)h;
  (void)d;
  (void)n;
  return HAL_OK;
}
extern "C" HAL_StatusTypeDef HAL_ADC_Stop_DMA(ADC_HandleTypeDef *h) { (void)h; return HAL_OK; }
extern "C" void HAL_ADC_IRQHandler(ADC_HandleTypeDef *h) { (void)h; }
// No function in this group writes ErrorCode; the value is whatever the handle's owner put there.
extern "C" uint32_t HAL_ADC_GetError(const ADC_HandleTypeDef *h) { return h->ErrorCode; }
