/* DMA2 streams. */
#include "target_hal.h"
#include "fields/dma.h"

using namespace stm32f407::dma;

namespace {
constexpr uint32_t kCrInterrupts = mask_of(sxcr::DMEIE, sxcr::TEIE, sxcr::HTIE, sxcr::TCIE);
static_assert(sxcr::DMEIE.shift + 1U == isr::DMEIF.shift && sxcr::TEIE.shift + 1U == isr::TEIF.shift &&
                  sxcr::HTIE.shift + 1U == isr::HTIF.shift && sxcr::TCIE.shift + 1U == isr::TCIF.shift,
              "an event's enable is one bit below its flag");
constexpr uint32_t kUnknownAddress = 0xFFFFFFFFU;

/* A stream stops within the current data item; 5 ms is ample. */
constexpr uint32_t kStopTimeoutMs = 5U;

bool is_dma2_stream(const DMA_Stream_TypeDef *s)
{
  const uintptr_t a = reinterpret_cast<uintptr_t>(s);
  return a >= BHAL_DMA2_STREAM_BASE(0) && a <= BHAL_DMA2_STREAM_BASE(7) &&
         (a - BHAL_DMA2_STREAM_BASE(0)) % sizeof(DMA_Stream_TypeDef) == 0U;
}

uint32_t read_flags(const DMA_HandleTypeDef *hdma)
{
  const uint32_t isr = hdma->StreamFlagsHigh != 0U ? bhal::dma2().HISR : bhal::dma2().LISR;
  return (isr >> hdma->StreamFlagShift) & isr::kStreamFlags;
}

/* `flags` are the stream's own, as read_flags gives them. */
void clear_flags(const DMA_HandleTypeDef *hdma, uint32_t flags)
{
  const uint32_t bits = flags << hdma->StreamFlagShift;
  if (hdma->StreamFlagsHigh != 0U) {
    bhal::dma2().HIFCR = bits;
  } else {
    bhal::dma2().LIFCR = bits;
  }
}

bool stop_stream(DMA_Stream_TypeDef *s)
{
  s->CR = s->CR & ~sxcr::EN.mask();
  return bhal::wait_bits(s->CR, sxcr::EN.mask(), 0U, kStopTimeoutMs);
}
}  // namespace

extern "C" HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef *hdma)
{
  if (hdma == nullptr || !is_dma2_stream(hdma->Instance)) {
    return HAL_ERROR;
  }
  const DMA_InitTypeDef &in = hdma->Init;
  const bhal::reg::Encoded cr =
      bhal::reg::dma_sxcr(in.Channel, in.Direction, in.PeriphInc == DMA_PINC_ENABLE, in.MemInc == DMA_MINC_ENABLE,
                          in.PeriphDataAlignment, in.MemDataAlignment, in.Mode == DMA_CIRCULAR, in.Priority);
  if (!cr.ok) {
    return HAL_ERROR;
  }
  hdma->State = HAL_DMA_STATE_BUSY;
  DMA_Stream_TypeDef *s = hdma->Instance;
  /* Worked out once here, not at every interrupt. */
  const uint32_t n = static_cast<uint32_t>((reinterpret_cast<uintptr_t>(s) - BHAL_DMA2_STREAM_BASE(0)) /
                                           sizeof(DMA_Stream_TypeDef));
  hdma->StreamFlagsHigh = n >= 4U ? 1U : 0U;
  hdma->StreamFlagShift = static_cast<uint8_t>(isr::stream_shift(n));
  s->CR = s->CR & ~kCrInterrupts;
  if (!stop_stream(s)) {
    hdma->ErrorCode = HAL_DMA_ERROR_TIMEOUT;
    hdma->State = HAL_DMA_STATE_TIMEOUT;
    return HAL_TIMEOUT;
  }
  s->CR = cr.value;
  hdma->StreamConfig = cr.value;
  hdma->StreamPeriph = kUnknownAddress;
  hdma->StreamMemory = kUnknownAddress;
  s->FCR = in.FIFOMode == DMA_FIFOMODE_ENABLE ? (sxfcr::DMDIS.mask() | sxfcr::FTH.of(in.FIFOThreshold)) : 0U;
  clear_flags(hdma, isr::kStreamFlags);
  hdma->ErrorCode = HAL_DMA_ERROR_NONE;
  hdma->State = HAL_DMA_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef bhal::dma_start(DMA_HandleTypeDef *hdma, uint32_t src, uint32_t dst, uint32_t count)
{
  if (count == 0U || count > sxndtr::NDT.mask()) {
    return HAL_ERROR;
  }
  if (hdma->State != HAL_DMA_STATE_READY) {
    return HAL_BUSY;
  }
  hdma->State = HAL_DMA_STATE_BUSY;
  hdma->ErrorCode = HAL_DMA_ERROR_NONE;
  DMA_Stream_TypeDef *s = hdma->Instance;
  /* EN may be set only with the stream's flags clear. Cleared here, not
   * assumed: one write, and no path that leaves a flag behind can keep the
   * stream from starting. */
  clear_flags(hdma, isr::kStreamFlags);
  s->NDTR = count;
  const uint32_t cr0 = hdma->StreamConfig;
  const bool to_periph = sxcr::DIR.in(cr0) == sxcr::kDirMemToPeriph;
  const uint32_t par = to_periph ? dst : src;
  const uint32_t m0ar = to_periph ? src : dst;
  /* A restart into the same buffer finds both in place. */
  if (par != hdma->StreamPeriph) {
    s->PAR = par;
  }
  if (m0ar != hdma->StreamMemory) {
    s->M0AR = m0ar;
  }
  uint32_t cr = (cr0 & ~kCrInterrupts) | sxcr::TCIE.mask() | sxcr::TEIE.mask() | sxcr::DMEIE.mask();
  if (hdma->XferHalfCpltCallback != nullptr) {
    cr |= sxcr::HTIE.mask();
  }
  /* The FIFO is on as HAL_DMA_Init set it up (DMDIS). */
  if (hdma->Init.FIFOMode == DMA_FIFOMODE_ENABLE) {
    s->FCR = s->FCR | sxfcr::FEIE.mask();
  }
  /* The enables take effect with EN in the one write. */
  hdma->StreamConfig = cr;
  s->CR = cr | sxcr::EN.mask();
  /* A stream that refuses its configuration reads EN back as 0: nothing
   * will arrive, so the start has failed. */
  if ((s->CR & sxcr::EN.mask()) == 0U) {
    hdma->State = HAL_DMA_STATE_READY;
    hdma->ErrorCode = HAL_DMA_ERROR_TE;
    return HAL_ERROR;
  }
  hdma->StreamPeriph = par;
  hdma->StreamMemory = m0ar;
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_DMA_Start_IT(DMA_HandleTypeDef *hdma, uint32_t SrcAddress, uint32_t DstAddress,
                                              uint32_t DataLength)
{
  if (hdma == nullptr) {
    return HAL_ERROR;
  }
  return bhal::dma_start(hdma, SrcAddress, DstAddress, DataLength);
}

/* The counter keeps the items left: a receiver can tell what arrived. */
extern "C" HAL_StatusTypeDef HAL_DMA_Abort(DMA_HandleTypeDef *hdma)
{
  if (hdma == nullptr) {
    return HAL_ERROR;
  }
  if (hdma->State != HAL_DMA_STATE_BUSY) {
    return HAL_OK;
  }
  DMA_Stream_TypeDef *s = hdma->Instance;
  hdma->StreamConfig &= ~kCrInterrupts;
  s->CR = s->CR & ~kCrInterrupts;
  s->FCR = s->FCR & ~sxfcr::FEIE.mask();
  const bool stopped = stop_stream(s);
  /* Stopping mid-transfer raises the complete flag; nothing is to see it. */
  clear_flags(hdma, isr::kStreamFlags);
  if (!stopped) {
    hdma->ErrorCode = HAL_DMA_ERROR_TIMEOUT;
    hdma->State = HAL_DMA_STATE_TIMEOUT;
    return HAL_TIMEOUT;
  }
  hdma->State = HAL_DMA_STATE_READY;
  return HAL_OK;
}

namespace {
/* The error events: the stream is stopped, for its hook to be told. False if
 * none of the error flags is enabled. Out of line: the usual interrupt,
 * without an error, then needs none of its registers saved. */
[[gnu::noinline]] bool stream_failed(DMA_HandleTypeDef *hdma, uint32_t flags, uint32_t events)
{
  DMA_Stream_TypeDef *s = hdma->Instance;
  uint32_t errors = 0;
  if ((events & isr::TEIF.mask()) != 0U) {
    errors |= HAL_DMA_ERROR_TE;
  }
  if ((events & isr::DMEIF.mask()) != 0U) {
    errors |= HAL_DMA_ERROR_DME;
  }
  if ((flags & isr::FEIF.mask()) != 0U && (s->FCR & sxfcr::FEIE.mask()) != 0U) {
    errors |= HAL_DMA_ERROR_FE;
  }
  if (errors == 0U) {
    return false;
  }
  hdma->ErrorCode = hdma->ErrorCode | errors;
  /* A bus error has already disabled the stream; make sure of it. Every
   * flag goes once it has stopped (the flags seen with them). */
  hdma->StreamConfig &= ~kCrInterrupts;
  s->CR = s->CR & ~kCrInterrupts;
  (void)stop_stream(s);
  clear_flags(hdma, isr::kStreamFlags);
  hdma->State = HAL_DMA_STATE_READY;
  return true;
}
}  // namespace

extern "C" void HAL_DMA_IRQHandler(DMA_HandleTypeDef *hdma)
{
  const uint32_t flags = read_flags(hdma);
  const uint32_t cr = hdma->StreamConfig;
  /* The flags whose interrupts are on: each enable sits in CR one bit below
   * its flag (FE's is in FCR). */
  const uint32_t events = flags & ((cr & kCrInterrupts) << (isr::DMEIF.shift - sxcr::DMEIE.shift));
  constexpr uint32_t kErrorFlags = isr::TEIF.mask() | isr::DMEIF.mask() | isr::FEIF.mask();
  if ((flags & kErrorFlags) != 0U && stream_failed(hdma, flags, events)) {
    if (hdma->XferErrorCallback != nullptr) {
      hdma->XferErrorCallback(hdma);
    }
    return;
  }
  /* Every flag seen is cleared, so a stray one cannot hold the line high.
   * A normal-mode block that completed leaves that to its hook: a restart
   * from there clears every flag before EN anyway, and without one they are
   * cleared on the way out. */
  const bool finished = (events & isr::TCIF.mask()) != 0U && (cr & sxcr::CIRC.mask()) == 0U;
  if (!finished) {
    clear_flags(hdma, flags);
  }
  if ((events & isr::HTIF.mask()) != 0U && hdma->XferHalfCpltCallback != nullptr) {
    hdma->XferHalfCpltCallback(hdma);
  }
  if ((events & isr::TCIF.mask()) != 0U) {
    if ((cr & sxcr::CIRC.mask()) == 0U) {
      /* Normal mode: the stream has stopped by itself and is free again
       * before the hook, which may start it anew. Its enables stay: with EN
       * 0 nothing raises a flag, and every start writes them afresh. */
      hdma->State = HAL_DMA_STATE_READY;
    }
    if (hdma->XferCpltCallback != nullptr) {
      hdma->XferCpltCallback(hdma);
    }
    /* Not started again: the flags seen are this block's. */
    if (finished && hdma->State != HAL_DMA_STATE_BUSY) {
      clear_flags(hdma, flags);
    }
  }
}

extern "C" HAL_DMA_StateTypeDef HAL_DMA_GetState(const DMA_HandleTypeDef *hdma) { return hdma->State; }

extern "C" uint32_t BHAL_DMA_GetCounter(const DMA_HandleTypeDef *hdma) { return hdma->Instance->NDTR & sxndtr::NDT.mask(); }
