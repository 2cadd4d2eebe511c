// DMA2 stream operations over the DMA model.
#include "hal_dma_stream.h"
#include "models/dma.h"
#include "sim_hal.h"

BHAL_SITE(HAL_DMA_Init);
BHAL_SITE(HAL_DMA_Start_IT);
BHAL_SITE(HAL_DMA_Abort);
BHAL_SITE(HAL_DMA_IRQHandler);
BHAL_SITE(HAL_DMA_GetState);
BHAL_SITE(BHAL_DMA_GetCounter);

namespace {
bool one_of(uint32_t v, uint32_t a, uint32_t b, uint32_t c) { return v == a || v == b || v == c; }

bool valid(const DMA_InitTypeDef &i) {
  return i.Channel <= DMA_CHANNEL_7 && i.Direction <= DMA_MEMORY_TO_MEMORY && i.PeriphInc <= DMA_PINC_ENABLE &&
         i.MemInc <= DMA_MINC_ENABLE &&
         one_of(i.PeriphDataAlignment, DMA_PDATAALIGN_BYTE, DMA_PDATAALIGN_HALFWORD, DMA_PDATAALIGN_WORD) &&
         one_of(i.MemDataAlignment, DMA_MDATAALIGN_BYTE, DMA_MDATAALIGN_HALFWORD, DMA_MDATAALIGN_WORD) &&
         i.Mode <= DMA_CIRCULAR && i.Priority <= DMA_PRIORITY_VERY_HIGH && i.FIFOMode <= DMA_FIFOMODE_ENABLE &&
         // Memory to memory has no request to pace it and no circular mode.
         !(i.Direction == DMA_MEMORY_TO_MEMORY && i.Mode == DMA_CIRCULAR);
}
}  // namespace

namespace bhal {

int dma_stream_of(const DMA_HandleTypeDef *hdma) {
  if (hdma == nullptr) return -1;
  const uintptr_t a = reinterpret_cast<uintptr_t>(hdma->Instance);
  for (int s = 0; s < sim::Dma::kStreams; ++s) {
    if (a == BHAL_DMA2_STREAM_BASE(static_cast<unsigned>(s))) return s;
  }
  return -1;
}

HAL_StatusTypeDef dma_start(DMA_HandleTypeDef *hdma, void *memory, uint32_t items) {
  const int s = dma_stream_of(hdma);
  if (s < 0 || items == 0U || items > 0xFFFFU) return HAL_ERROR;
  if (hdma->Lock == HAL_LOCKED) return HAL_BUSY;
  if (hdma->State != HAL_DMA_STATE_READY) return HAL_BUSY;
  hdma->State = HAL_DMA_STATE_BUSY;
  hdma->ErrorCode = HAL_DMA_ERROR_NONE;
  sim::Dma &d = sim::dma2();
  d.clear_flags(s, sim::Dma::kAllFlags);
  uint32_t ie = sim::Dma::TCIE | sim::Dma::TEIE;
  if (hdma->XferHalfCpltCallback != nullptr) ie |= sim::Dma::HTIE;
  // A stream without its clock keeps EN clear; the handle cannot tell.
  (void)d.enable(s, memory, items, ie);
  return HAL_OK;
}

HAL_StatusTypeDef dma_abort(DMA_HandleTypeDef *hdma) {
  const int s = dma_stream_of(hdma);
  if (s < 0) return HAL_ERROR;
  if (hdma->State != HAL_DMA_STATE_BUSY) {
    hdma->ErrorCode = HAL_DMA_ERROR_NONE;
    return HAL_ERROR;
  }
  sim::Dma &d = sim::dma2();
  d.set_irq_enables(s, 0);
  d.disable(s);  // EN reads 0 at once: no item is in flight between requests
  d.clear_flags(s, sim::Dma::kAllFlags);
  hdma->State = HAL_DMA_STATE_READY;
  hdma->Lock = HAL_UNLOCKED;
  return HAL_OK;
}

}  // namespace bhal

extern "C" HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef *hdma) {
  BHAL_ENTER_STATUS(HAL_DMA_Init);
  const int s = bhal::dma_stream_of(hdma);
  if (s < 0 || !valid(hdma->Init)) return HAL_ERROR;
  sim::Dma &d = sim::dma2();
  hdma->State = HAL_DMA_STATE_BUSY;
  hdma->Lock = HAL_UNLOCKED;
  // The configuration registers take writes only while the stream is off.
  d.set_irq_enables(s, 0);
  d.disable(s);
  sim::Dma::Config c;
  c.channel = hdma->Init.Channel;
  c.mem_to_periph = hdma->Init.Direction == DMA_MEMORY_TO_PERIPH;
  c.circular = hdma->Init.Mode == DMA_CIRCULAR;
  c.minc = hdma->Init.MemInc == DMA_MINC_ENABLE;
  // In direct mode the memory side takes the peripheral's data width.
  c.msize = hdma->Init.FIFOMode == DMA_FIFOMODE_DISABLE ? hdma->Init.PeriphDataAlignment : hdma->Init.MemDataAlignment;
  d.configure(s, c);
  d.clear_flags(s, sim::Dma::kAllFlags);
  hdma->ErrorCode = HAL_DMA_ERROR_NONE;
  hdma->State = HAL_DMA_STATE_READY;
  return HAL_OK;
}

// Bus addresses are 32-bit; on the host they cannot name host memory, so only
// the UART and ADC layers start streams (on buffers they are given).
extern "C" HAL_StatusTypeDef HAL_DMA_Start_IT(DMA_HandleTypeDef *hdma, uint32_t SrcAddress, uint32_t DstAddress,
                                              uint32_t DataLength) {
  BHAL_ENTER_STATUS(HAL_DMA_Start_IT);
  (void)SrcAddress;
  (void)DstAddress;
  (void)DataLength;
  if (hdma == nullptr) return HAL_ERROR;
  if (hdma->State != HAL_DMA_STATE_READY) return HAL_BUSY;
  return HAL_ERROR;
}

extern "C" HAL_StatusTypeDef HAL_DMA_Abort(DMA_HandleTypeDef *hdma) {
  BHAL_ENTER_STATUS(HAL_DMA_Abort);
  return bhal::dma_abort(hdma);
}

extern "C" void HAL_DMA_IRQHandler(DMA_HandleTypeDef *hdma) {
  BHAL_ENTER(HAL_DMA_IRQHandler);
  const int s = bhal::dma_stream_of(hdma);
  if (s < 0) return;
  sim::Dma &d = sim::dma2();
  const uint32_t flags = d.flags(s);
  uint32_t ie = d.irq_enables(s);
  if ((flags & sim::Dma::TEIF) != 0U && (ie & sim::Dma::TEIE) != 0U) {
    ie &= ~sim::Dma::TEIE;
    d.set_irq_enables(s, ie);
    d.clear_flags(s, sim::Dma::TEIF);
    hdma->ErrorCode |= HAL_DMA_ERROR_TE;
  }
  if ((flags & sim::Dma::HTIF) != 0U && (ie & sim::Dma::HTIE) != 0U) {
    d.clear_flags(s, sim::Dma::HTIF);
    if (hdma->XferHalfCpltCallback != nullptr) hdma->XferHalfCpltCallback(hdma);
  }
  if ((flags & sim::Dma::TCIF) != 0U && (ie & sim::Dma::TCIE) != 0U) {
    d.clear_flags(s, sim::Dma::TCIF);
    if (!d.config(s).circular) {
      // The stream has stopped: the handle is ready before the hook runs, so
      // the hook can start it again.
      d.set_irq_enables(s, 0);
      hdma->State = HAL_DMA_STATE_READY;
      hdma->Lock = HAL_UNLOCKED;
    }
    if (hdma->XferCpltCallback != nullptr) hdma->XferCpltCallback(hdma);
  }
  if ((hdma->ErrorCode & HAL_DMA_ERROR_TE) != 0U && hdma->State == HAL_DMA_STATE_BUSY) {
    // The stream disabled itself on the error.
    hdma->State = HAL_DMA_STATE_ABORT;
    d.set_irq_enables(s, 0);
    d.disable(s);
    d.clear_flags(s, sim::Dma::kAllFlags);
    hdma->State = HAL_DMA_STATE_READY;
    hdma->Lock = HAL_UNLOCKED;
    if (hdma->XferErrorCallback != nullptr) hdma->XferErrorCallback(hdma);
  }
}

extern "C" HAL_DMA_StateTypeDef HAL_DMA_GetState(const DMA_HandleTypeDef *hdma) {
  BHAL_QUERY(HAL_DMA_GetState);
  return hdma->State;
}

extern "C" uint32_t BHAL_DMA_GetCounter(const DMA_HandleTypeDef *hdma) {
  BHAL_QUERY(BHAL_DMA_GetCounter);
  const int s = bhal::dma_stream_of(hdma);
  return s < 0 ? 0U : sim::dma2().counter(s);
}
