// USART1 operations over the USART and DMA models.
#include "hal_dma_stream.h"
#include "models/dma.h"
#include "models/usart.h"
#include "sim_hal.h"

// Runs USART1 reception through a DMA stream, with the UART handle holding the software state and
// the models holding the registers. HAL_UART_Init sets the rate and enables the port, then
// HAL_UART_Receive_DMA arms the stream and opens the receiver's requests. From there the DMA
// callbacks report progress, while HAL_UART_IRQHandler deals with line errors. RxState ties these
// together: it is BUSY_RX while a reception runs and must return to READY before another can
// start.
BHAL_SITE(HAL_UART_Init);
BHAL_SITE(HAL_UART_Receive_DMA);
BHAL_SITE(HAL_UART_AbortReceive);
BHAL_SITE(HAL_UART_IRQHandler);
BHAL_SITE(BHAL_UART_FlushDR);

namespace {
bool is_usart1(const UART_HandleTypeDef *h) { return h != nullptr && h->Instance == USART1; }

// The non-zero baud rate matters beyond validation, because brr_for divides by it.
bool valid(const UART_InitTypeDef &i) {
  return i.BaudRate > 0U && (i.WordLength == UART_WORDLENGTH_8B || i.WordLength == UART_WORDLENGTH_9B) &&
         (i.StopBits == UART_STOPBITS_1 || i.StopBits == UART_STOPBITS_2) && i.Parity <= UART_PARITY_ODD &&
         i.Mode != 0U && i.Mode <= UART_MODE_TX_RX && i.HwFlowCtl == UART_HWCONTROL_NONE &&
         (i.OverSampling == UART_OVERSAMPLING_16 || i.OverSampling == UART_OVERSAMPLING_8);
}

// BRR for the rate on PCLK2: the divider in sixteenths (oversampling by 16)
// or in eighths with the fraction in bits 2..0 (by 8), rounded to nearest.
uint32_t brr_for(uint32_t pclk, uint32_t baud, bool over8) {
  // The sum is made in 64 bits so that adding half the baud rate cannot overflow. With 84 MHz and
  // 115200 baud the quotient 729.17 rounds to 729, or 0x2D9: 45 whole and 9 sixteenths.
  const uint32_t div = static_cast<uint32_t>((static_cast<uint64_t>(pclk) + baud / 2U) / baud);
  if (!over8) return div & 0xFFFFU;
  // The whole part moves up one place and bit 3 stays zero. A divider of 729 is 91 whole and 1
  // eighth, which gives 0x5B1.
  return (((div >> 3) << 4) | (div & 7U)) & 0xFFFFU;
}

// Receive interrupts and the DMA request off; the handle ready again.
void end_rx(UART_HandleTypeDef *h) {
  sim::Usart &u = sim::usart1();
  sim::Usart::Control c = u.control();
  // dmar is not touched here; callers that end a DMA reception clear it separately.
  c.rxneie = c.peie = c.eie = false;
  u.set_control(c);
  h->RxState = HAL_UART_STATE_READY;
}

void stop_rx_dma(UART_HandleTypeDef *h) {
  sim::Usart &u = sim::usart1();
  sim::Usart::Control c = u.control();
  // Requests are closed before the stream is aborted, so the receiver does not keep asking a
  // stream that is being shut down.
  c.dmar = false;
  u.set_control(c);
  if (h->hdmarx != nullptr) (void)bhal::dma_abort(h->hdmarx);
}

void rx_cplt(DMA_HandleTypeDef *hdma) {
  auto *h = static_cast<UART_HandleTypeDef *>(hdma->Parent);
  // A circular stream keeps running, so the handle stays BUSY_RX and the callback comes once per
  // lap. Otherwise the reception is closed first, which lets the callback start a new one without
  // getting HAL_BUSY.
  if (!sim::dma2().config(bhal::dma_stream_of(hdma)).circular) {
    h->RxXferCount = 0;
    sim::Usart &u = sim::usart1();
    sim::Usart::Control c = u.control();
    c.peie = c.eie = c.dmar = false;
    u.set_control(c);
    h->RxState = HAL_UART_STATE_READY;
  }
  HAL_UART_RxCpltCallback(h);
}

void rx_half(DMA_HandleTypeDef *hdma) { HAL_UART_RxHalfCpltCallback(static_cast<UART_HandleTypeDef *>(hdma->Parent)); }

void rx_dma_error(DMA_HandleTypeDef *hdma) {
  auto *h = static_cast<UART_HandleTypeDef *>(hdma->Parent);
  // If the reception has already ended, the receiver is left alone and the error is only recorded
  // and reported.
  if (h->RxState == HAL_UART_STATE_BUSY_RX) {
    h->RxXferCount = 0;
    sim::Usart &u = sim::usart1();
    sim::Usart::Control c = u.control();
    c.dmar = false;
    u.set_control(c);
    end_rx(h);
  }
  h->ErrorCode |= HAL_UART_ERROR_DMA;
  HAL_UART_ErrorCallback(h);
}
}  // namespace

extern "C" HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart) {
  BHAL_ENTER_STATUS(HAL_UART_Init);
  if (!is_usart1(huart) || !valid(huart->Init)) return HAL_ERROR;
  if (huart->gState == HAL_UART_STATE_RESET) {
    huart->Lock = HAL_UNLOCKED;
    // Runs only on the first init, from RESET; a later init changes the settings without repeating
    // the board set-up.
    HAL_UART_MspInit(huart);
  }
  huart->gState = HAL_UART_STATE_BUSY;
  sim::Usart &u = sim::usart1();
  sim::Usart::Control c;  // UE off while the rate is written
  u.set_control(c);
  const bool over8 = huart->Init.OverSampling == UART_OVERSAMPLING_8;
  // The rate is worked out from PCLK2 as it is now. If that clock changes later, the port must be
  // initialised again to keep its baud rate.
  u.set_brr(brr_for(HAL_RCC_GetPCLK2Freq(), huart->Init.BaudRate, over8));
  c.over8 = over8;
  c.re = (huart->Init.Mode & UART_MODE_RX) != 0U;
  c.te = (huart->Init.Mode & UART_MODE_TX) != 0U;
  c.ue = true;
  u.set_control(c);
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_UART_Receive_DMA(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size) {
  BHAL_ENTER_STATUS(HAL_UART_Receive_DMA);
  if (!is_usart1(huart)) return HAL_ERROR;
  if (huart->RxState != HAL_UART_STATE_READY) return HAL_BUSY;
  if (pData == nullptr || Size == 0U || huart->hdmarx == nullptr) return HAL_ERROR;
  if (huart->Lock == HAL_LOCKED) return HAL_BUSY;
  huart->pRxBuffPtr = pData;
  huart->RxXferSize = Size;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  // State and callbacks are in place before the stream starts, so an early DMA event finds them
  // set.
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  DMA_HandleTypeDef *d = huart->hdmarx;
  d->XferCpltCallback = &rx_cplt;
  d->XferHalfCpltCallback = &rx_half;
  d->XferErrorCallback = &rx_dma_error;
  d->XferAbortCallback = nullptr;
  if (bhal::dma_start(d, pData, Size) != HAL_OK) {
    huart->ErrorCode = HAL_UART_ERROR_DMA;
    // Back to READY, so the caller can try again after a failed start.
    huart->RxState = HAL_UART_STATE_READY;
    return HAL_ERROR;
  }
  sim::Usart &u = sim::usart1();
  // A stale overrun (and the character it kept) goes: SR, then DR.
  (void)u.read_sr();
  (void)u.read_dr();
  sim::Usart::Control c = u.control();
  // Parity errors are enabled only when parity is in use; eie covers framing, noise and overrun
  // errors during DMA reception.
  c.peie = huart->Init.Parity != UART_PARITY_NONE;
  c.eie = true;
  // Requests open last, once the stream is armed and the old character is gone, so the buffer
  // starts with fresh data.
  c.dmar = true;
  u.set_control(c);
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_UART_AbortReceive(UART_HandleTypeDef *huart) {
  BHAL_ENTER_STATUS(HAL_UART_AbortReceive);
  if (!is_usart1(huart)) return HAL_ERROR;
  sim::Usart &u = sim::usart1();
  // dmar shows whether a DMA reception is open, so calling this on an idle port skips the stream
  // and just resets the handle.
  if (u.control().dmar) {
    if (huart->hdmarx != nullptr) huart->hdmarx->XferAbortCallback = nullptr;
    stop_rx_dma(huart);
  }
  end_rx(huart);
  huart->RxXferCount = 0;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  return HAL_OK;
}

extern "C" void HAL_UART_IRQHandler(UART_HandleTypeDef *huart) {
  BHAL_ENTER(HAL_UART_IRQHandler);
  if (!is_usart1(huart)) return;
  sim::Usart &u = sim::usart1();
  // On this USART, reading SR and then DR clears the error flags, so this read is the first half
  // of that sequence.
  const uint32_t sr = u.read_sr();
  const sim::Usart::Control c = u.control();
  const uint32_t errors = sr & sim::Usart::kErrors;
  if (errors == 0U) {
    // Interrupt-driven reception is not part of this layer: drop the byte so
    // the line does not stay asserted.
    if ((sr & sim::Usart::RXNE) != 0U && c.rxneie) (void)u.read_dr();
    return;
  }
  if (!(c.eie || c.rxneie || c.peie)) return;
  if ((sr & sim::Usart::PE) != 0U && c.peie) huart->ErrorCode |= HAL_UART_ERROR_PE;
  if ((sr & sim::Usart::NF) != 0U && c.eie) huart->ErrorCode |= HAL_UART_ERROR_NE;
  if ((sr & sim::Usart::FE) != 0U && c.eie) huart->ErrorCode |= HAL_UART_ERROR_FE;
  if ((sr & sim::Usart::ORE) != 0U && (c.rxneie || c.eie)) huart->ErrorCode |= HAL_UART_ERROR_ORE;
  // An error whose interrupt is disabled adds no bit above, so it alone does not reach the
  // callback.
  if (huart->ErrorCode == HAL_UART_ERROR_NONE) return;
  if ((sr & sim::Usart::RXNE) != 0U && c.rxneie) (void)u.read_dr();
  const bool dma_request = c.dmar;
  // With DMA on, even a single framing error ends the reception, and the application must start it
  // again. ErrorCode is kept for the callback to read. Without DMA, a framing, noise or parity
  // error is reported, then cleared, and reception carries on.
  if ((huart->ErrorCode & HAL_UART_ERROR_ORE) != 0U || dma_request) {
    // A blocking error: the reception ends before the callback hears of it.
    end_rx(huart);
    if (dma_request) stop_rx_dma(huart);
    HAL_UART_ErrorCallback(huart);
  } else {
    HAL_UART_ErrorCallback(huart);
    huart->ErrorCode = HAL_UART_ERROR_NONE;
  }
}

extern "C" void BHAL_UART_FlushDR(UART_HandleTypeDef *huart) {
  BHAL_ENTER(BHAL_UART_FlushDR);
  // The byte is discarded. Following an SR read, this DR read completes the sequence that clears
  // the error flags.
  if (is_usart1(huart)) (void)sim::usart1().read_dr();
}
