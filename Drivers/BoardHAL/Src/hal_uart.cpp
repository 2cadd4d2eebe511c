/* USART1 in asynchronous mode, received by DMA. */
#include "target_hal.h"
#include "fields/usart.h"

using namespace stm32f407::usart;

namespace {
constexpr uint32_t kSrErrors = mask_of(sr::PE, sr::FE, sr::NF, sr::ORE);
/* Asynchronous mode, no flow control, no interrupts or requests yet. */
constexpr uint32_t kCr3Cleared =
    mask_of(cr3::RTSE, cr3::CTSE, cr3::SCEN, cr3::HDSEL, cr3::IREN, cr3::EIE, cr3::DMAR);

/* The bus clock of the USART: APB2 for USART1 and USART6, APB1 otherwise. */
uint32_t usart_clock(const USART_TypeDef *u)
{
  return u == USART1 ? bhal::pclk2_hz() : bhal::pclk1_hz();
}

/* Ends a DMA reception: no more error or idle interrupts or requests, the
 * stream stopped with its counter kept, the handle ready. */
void end_reception(UART_HandleTypeDef *huart)
{
  USART_TypeDef *u = huart->Instance;
  u->CR1 = u->CR1 & ~(cr1::RXNEIE.mask() | cr1::PEIE.mask() | cr1::IDLEIE.mask());
  u->CR3 = u->CR3 & ~(cr3::EIE.mask() | cr3::DMAR.mask());
  if (huart->hdmarx != nullptr) {
    (void)HAL_DMA_Abort(huart->hdmarx);
  }
  huart->RxXferCount = 0;
  huart->RxState = HAL_UART_STATE_READY;
}

UART_HandleTypeDef *owner(DMA_HandleTypeDef *hdma) { return static_cast<UART_HandleTypeDef *>(hdma->Parent); }
}  // namespace


extern "C" HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart)
{
  if (huart == nullptr || huart->Instance != USART1) {
    return HAL_ERROR;
  }
  const UART_InitTypeDef &in = huart->Init;
  if ((in.WordLength != UART_WORDLENGTH_8B && in.WordLength != UART_WORDLENGTH_9B) ||
      (in.StopBits != UART_STOPBITS_1 && in.StopBits != UART_STOPBITS_2) || in.Parity > UART_PARITY_ODD ||
      in.Mode == 0U || in.Mode > UART_MODE_TX_RX || in.HwFlowCtl != UART_HWCONTROL_NONE) {
    return HAL_ERROR;
  }
  if (huart->gState == HAL_UART_STATE_RESET) {
    HAL_UART_MspInit(huart);
  }
  /* The baud rate needs the bus clock, which the set-up hook has enabled. */
  const bhal::reg::Encoded brr = bhal::reg::usart_brr(usart_clock(huart->Instance), in.BaudRate, in.OverSampling);
  if (!brr.ok) {
    return HAL_ERROR;
  }
  huart->gState = HAL_UART_STATE_BUSY;
  USART_TypeDef *u = huart->Instance;
  u->CR1 = u->CR1 & ~cr1::UE.mask();
  u->CR2 = (u->CR2 & ~mask_of(cr2::STOP, cr2::LINEN, cr2::CLKEN)) | (in.StopBits == UART_STOPBITS_2 ? cr2::STOP.of(cr2::kStop2) : 0U);
  uint32_t cr1 = 0;
  cr1 |= in.WordLength == UART_WORDLENGTH_9B ? cr1::M.mask() : 0U;
  cr1 |= in.Parity != UART_PARITY_NONE ? cr1::PCE.mask() : 0U;
  cr1 |= in.Parity == UART_PARITY_ODD ? cr1::PS.mask() : 0U;
  cr1 |= (in.Mode & UART_MODE_RX) != 0U ? cr1::RE.mask() : 0U;
  cr1 |= (in.Mode & UART_MODE_TX) != 0U ? cr1::TE.mask() : 0U;
  cr1 |= in.OverSampling == UART_OVERSAMPLING_8 ? cr1::OVER8.mask() : 0U;
  u->CR1 = cr1;
  u->CR3 = u->CR3 & ~kCr3Cleared;
  u->BRR = brr.value;
  u->CR1 = cr1 | cr1::UE.mask();
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_UART_Receive_DMA(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size)
{
  if (huart == nullptr) {
    return HAL_ERROR;
  }
  if (huart->RxState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0U || huart->hdmarx == nullptr) {
    return HAL_ERROR;
  }
  USART_TypeDef *u = huart->Instance;
  huart->pRxBuffPtr = pData;
  huart->RxXferSize = Size;
  huart->RxXferCount = Size;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  DMA_HandleTypeDef *dma = huart->hdmarx;
  dma->XferCpltCallback = BHAL_DmaHook_UartRxCplt;
  dma->XferHalfCpltCallback = BHAL_DmaHook_UartRxHalf;
  dma->XferErrorCallback = BHAL_DmaHook_UartError;
  dma->XferAbortCallback = nullptr;
  const HAL_StatusTypeDef st = bhal::dma_start(dma, bhal::core::bus_address(&u->DR),
                                               bhal::core::bus_address(pData), Size);
  if (st != HAL_OK) {
    huart->RxState = HAL_UART_STATE_READY;
    return st == HAL_BUSY ? HAL_BUSY : HAL_ERROR;
  }
  /* A stale overrun or idle line from before the reception is not this
   * reception's. */
  bhal::read_discard(u->SR);
  bhal::read_discard(u->DR);
  u->CR1 = u->CR1 | cr1::IDLEIE.mask() | ((u->CR1 & cr1::PCE.mask()) != 0U ? cr1::PEIE.mask() : 0U);
  u->CR3 = u->CR3 | cr3::EIE.mask();
  u->CR3 = u->CR3 | cr3::DMAR.mask();
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_UART_AbortReceive(UART_HandleTypeDef *huart)
{
  if (huart == nullptr) {
    return HAL_ERROR;
  }
  end_reception(huart);
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  return HAL_OK;
}

/* Receive errors end a DMA reception (the data around them cannot be
 * trusted); the error callback decides whether to start again. An idle line
 * after them is told next. The flags are cleared by the read of SR followed
 * by one of DR, whatever happens, so the line never stays raised. That read
 * takes nothing from the stream: IDLE rises a whole character time after the
 * last character, long after the stream has read it, and DR read with RXNE
 * clear just gives the last character again. */
extern "C" void HAL_UART_IRQHandler(UART_HandleTypeDef *huart)
{
  USART_TypeDef *u = huart->Instance;
  const uint32_t sr = u->SR;
  const uint32_t cr1 = u->CR1;
  const uint32_t cr3 = u->CR3;
  const uint32_t errors = sr & kSrErrors;
  const bool idle = (sr & sr::IDLE.mask()) != 0U && (cr1 & cr1::IDLEIE.mask()) != 0U;
  if (errors == 0U) {
    if ((cr1 & cr1::RXNEIE.mask()) != 0U || idle) {
      bhal::read_discard(u->DR);
    }
    if (idle) {
      BHAL_UART_IdleCallback(huart);
    }
    return;
  }
  bhal::read_discard(u->DR);
  uint32_t code = 0;
  if ((sr & sr::PE.mask()) != 0U && (cr1 & cr1::PEIE.mask()) != 0U) {
    code |= HAL_UART_ERROR_PE;
  }
  if ((cr3 & cr3::EIE.mask()) != 0U || (cr1 & cr1::RXNEIE.mask()) != 0U) {
    code |= (sr & sr::FE.mask()) != 0U ? HAL_UART_ERROR_FE : 0U;
    code |= (sr & sr::NF.mask()) != 0U ? HAL_UART_ERROR_NE : 0U;
    code |= (sr & sr::ORE.mask()) != 0U ? HAL_UART_ERROR_ORE : 0U;
  }
  if (code == 0U) {
    return;
  }
  huart->ErrorCode = huart->ErrorCode | code;
  if (huart->RxState == HAL_UART_STATE_BUSY_RX) {
    end_reception(huart);
  }
  HAL_UART_ErrorCallback(huart);
  if (idle) {
    BHAL_UART_IdleCallback(huart);
  }
}

extern "C" void BHAL_UART_FlushDR(UART_HandleTypeDef *huart) { bhal::read_discard(huart->Instance->DR); }

extern "C" void BHAL_DmaHook_UartRxCplt(DMA_HandleTypeDef *hdma)
{
  UART_HandleTypeDef *huart = owner(hdma);
  if (hdma->Init.Mode != DMA_CIRCULAR) {
    /* Normal mode: the reception is over. */
    USART_TypeDef *u = huart->Instance;
    u->CR1 = u->CR1 & ~cr1::PEIE.mask();
    u->CR3 = u->CR3 & ~(cr3::EIE.mask() | cr3::DMAR.mask());
    huart->RxXferCount = 0;
    huart->RxState = HAL_UART_STATE_READY;
  }
  HAL_UART_RxCpltCallback(huart);
}

extern "C" void BHAL_DmaHook_UartRxHalf(DMA_HandleTypeDef *hdma) { HAL_UART_RxHalfCpltCallback(owner(hdma)); }

extern "C" void BHAL_DmaHook_UartError(DMA_HandleTypeDef *hdma)
{
  UART_HandleTypeDef *huart = owner(hdma);
  if (huart->RxState == HAL_UART_STATE_BUSY_RX) {
    end_reception(huart);
  }
  huart->ErrorCode = huart->ErrorCode | HAL_UART_ERROR_DMA;
  HAL_UART_ErrorCallback(huart);
}
