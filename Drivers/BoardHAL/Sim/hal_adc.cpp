// ADC2 operations over the converter and DMA models.
#include "hal_dma_stream.h"
#include "models/adc.h"
#include "models/dma.h"
#include "sim_hal.h"

// Carries out the HAL's ADC2 calls on the simulator's converter and DMA models. Init checks the
// settings and loads the model, ConfigChannel fills the sequence, and Start_DMA hooks the linked
// DMA stream to the helpers below before starting both. Stream events then come back through those
// helpers, which find the ADC handle in the stream's Parent, update its State and ErrorCode and
// call the application's callbacks. Overruns take the other path, through HAL_ADC_IRQHandler.
BHAL_SITE(HAL_ADC_Init);
BHAL_SITE(HAL_ADC_ConfigChannel);
BHAL_SITE(HAL_ADC_Start_DMA);
BHAL_SITE(HAL_ADC_Stop_DMA);
BHAL_SITE(HAL_ADC_IRQHandler);
BHAL_SITE(HAL_ADC_GetError);

namespace {
// Tests for null before reading Instance, so callers can put it first in a condition and use the
// handle's fields after it.
bool is_adc2(const ADC_HandleTypeDef *h) { return h != nullptr && h->Instance == ADC2; }

// Prescaler and resolution are the real divisor and bit count, not register codes. HAL_ADC_Init
// calls this before anything else, so refused settings leave both handle and model untouched.
bool valid(const ADC_InitTypeDef &i) {
  const uint32_t p = i.ClockPrescaler;
  const uint32_t r = i.Resolution;
  // External triggers and discontinuous mode are not wired on this board.
  return (p == 2U || p == 4U || p == 6U || p == 8U) && (r == 6U || r == 8U || r == 10U || r == 12U) &&
         i.NbrOfConversion >= 1U && i.NbrOfConversion <= 16U && i.DataAlign <= ADC_DATAALIGN_LEFT &&
         i.ExternalTrigConv == ADC_SOFTWARE_START && i.ExternalTrigConvEdge == ADC_EXTERNALTRIGCONVEDGE_NONE &&
         i.DiscontinuousConvMode == DISABLE && i.EOCSelection <= ADC_EOC_SINGLE_CONV;
}

// The converter offers just these eight sampling times, in ADC clock cycles; a value in between,
// such as 20, is refused and not rounded.
bool valid_sample_time(uint32_t c) {
  switch (c) {
    case 3U:
    case 15U:
    case 28U:
    case 56U:
    case 84U:
    case 112U:
    case 144U:
    case 480U:
      return true;
    default:
      return false;
  }
}

// Runs when the stream has moved its whole length. In single mode the handle turns from busy to
// ready before the callback, so the callback already sees a finished conversion; in continuous
// mode it stays busy because the converter goes on.
void conv_cplt(DMA_HandleTypeDef *hdma) {
  auto *h = static_cast<ADC_HandleTypeDef *>(hdma->Parent);
  h->State |= HAL_ADC_STATE_REG_EOC;
  if (h->Init.ContinuousConvMode == DISABLE) {
    h->State = (h->State & ~HAL_ADC_STATE_REG_BUSY) | HAL_ADC_STATE_READY;
  }
  HAL_ADC_ConvCpltCallback(h);
}

void conv_half(DMA_HandleTypeDef *hdma) { HAL_ADC_ConvHalfCpltCallback(static_cast<ADC_HandleTypeDef *>(hdma->Parent)); }

// The error is recorded before the callback so that HAL_ADC_GetError reports it from there. The
// busy flag stays set here; HAL_ADC_Stop_DMA clears it.
void conv_dma_error(DMA_HandleTypeDef *hdma) {
  auto *h = static_cast<ADC_HandleTypeDef *>(hdma->Parent);
  h->State |= HAL_ADC_STATE_ERROR_DMA;
  h->ErrorCode |= HAL_ADC_ERROR_DMA;
  HAL_ADC_ErrorCallback(h);
}
}  // namespace

extern "C" HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef *hadc) {
  BHAL_ENTER_STATUS(HAL_ADC_Init);
  if (!is_adc2(hadc) || !valid(hadc->Init)) return HAL_ERROR;
  // The board hook runs only for a handle in the reset state, so the handle must start out that
  // way. A later call with new settings reloads the model without repeating the hook.
  if (hadc->State == HAL_ADC_STATE_RESET) {
    hadc->ErrorCode = HAL_ADC_ERROR_NONE;
    hadc->Lock = HAL_UNLOCKED;
    HAL_ADC_MspInit(hadc);
  }
  sim::Adc::Setup s;
  s.prescaler = hadc->Init.ClockPrescaler;
  s.resolution = hadc->Init.Resolution;
  s.scan = hadc->Init.ScanConvMode == ENABLE;
  s.continuous = hadc->Init.ContinuousConvMode == ENABLE;
  s.left_align = hadc->Init.DataAlign == ADC_DATAALIGN_LEFT;
  s.eocs = hadc->Init.EOCSelection == ADC_EOC_SINGLE_CONV;
  s.dds = hadc->Init.DMAContinuousRequests == ENABLE;
  s.length = hadc->Init.NbrOfConversion;
  sim::adc2().setup(s);
  hadc->ErrorCode = HAL_ADC_ERROR_NONE;
  hadc->State = HAL_ADC_STATE_READY;
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef *hadc, ADC_ChannelConfTypeDef *sConfig) {
  BHAL_ENTER_STATUS(HAL_ADC_ConfigChannel);
  // Ranks count from 1, as in the HAL, while channels count from 0. The null test on sConfig has
  // to stay ahead of the tests that read its fields.
  if (!is_adc2(hadc) || sConfig == nullptr || sConfig->Channel > 18U || sConfig->Rank < 1U || sConfig->Rank > 16U ||
      !valid_sample_time(sConfig->SamplingTime)) {
    return HAL_ERROR;
  }
  if (hadc->Lock == HAL_LOCKED) return HAL_BUSY;
  sim::Adc &a = sim::adc2();
  a.set_sample_time(sConfig->Channel, sConfig->SamplingTime);
  a.set_rank(sConfig->Rank, sConfig->Channel);
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_ADC_Start_DMA(ADC_HandleTypeDef *hadc, uint32_t *pData, uint32_t Length) {
  BHAL_ENTER_STATUS(HAL_ADC_Start_DMA);
  if (!is_adc2(hadc) || pData == nullptr || hadc->DMA_Handle == nullptr) return HAL_ERROR;
  if (hadc->Lock == HAL_LOCKED) return HAL_BUSY;
  // Drops the ready flag and the previous run's end and overrun flags in the same assignment that
  // marks the handle busy.
  hadc->State = (hadc->State & ~(HAL_ADC_STATE_READY | HAL_ADC_STATE_REG_EOC | HAL_ADC_STATE_REG_OVR)) |
                HAL_ADC_STATE_REG_BUSY;
  hadc->ErrorCode = HAL_ADC_ERROR_NONE;
  DMA_HandleTypeDef *d = hadc->DMA_Handle;
  // The hooks are in place before the stream starts, since it can raise events from then on. They
  // cast Parent back to the ADC handle, so the caller must have linked it beforehand; it is not
  // set here.
  d->XferCpltCallback = &conv_cplt;
  d->XferHalfCpltCallback = &conv_half;
  d->XferErrorCallback = &conv_dma_error;
  // The stream is armed ahead of the converter so that the first conversion's request finds it
  // ready. If it refuses, the converter is not started and the stream's status goes back to the
  // caller.
  const HAL_StatusTypeDef st = bhal::dma_start(d, pData, Length);
  if (st != HAL_OK) return st;
  // ADON, stale EOC and OVR cleared, the overrun interrupt, DMA requests,
  // then the software start.
  sim::adc2().start_with_dma();
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_ADC_Stop_DMA(ADC_HandleTypeDef *hadc) {
  BHAL_ENTER_STATUS(HAL_ADC_Stop_DMA);
  if (!is_adc2(hadc)) return HAL_ERROR;
  sim::Adc &a = sim::adc2();
  // The converter and its DMA requests go off first, so no new request reaches the stream while it
  // is being aborted.
  a.set_on(false);
  a.set_dma(false);
  HAL_StatusTypeDef st = HAL_OK;
  // A stream that is not busy, for instance after a finished single transfer, is left alone and
  // the result stays HAL_OK. If the abort fails, the steps below still run and its status is
  // returned at the end.
  if (hadc->DMA_Handle != nullptr && hadc->DMA_Handle->State == HAL_DMA_STATE_BUSY) {
    st = bhal::dma_abort(hadc->DMA_Handle);
  }
  a.set_irq_enables(false, false);
  hadc->State = (hadc->State & ~HAL_ADC_STATE_REG_BUSY) | HAL_ADC_STATE_READY;
  return st;
}

extern "C" void HAL_ADC_IRQHandler(ADC_HandleTypeDef *hadc) {
  BHAL_ENTER(HAL_ADC_IRQHandler);
  if (!is_adc2(hadc)) return;
  sim::Adc &a = sim::adc2();
  // The flag alone is not enough: an overrun counts only while its interrupt is enabled, so a call
  // with the interrupt off changes nothing.
  const uint32_t sr = a.sr();
  // End-of-conversion interrupts are not used with DMA: nothing enables them.
  if ((sr & sim::Adc::OVR) != 0U && a.ovrie()) {
    hadc->State |= HAL_ADC_STATE_REG_OVR;
    hadc->ErrorCode |= HAL_ADC_ERROR_OVR;
    // Cleared first, so that the callback can start again cleanly.
    a.clear_sr(sim::Adc::OVR);
    HAL_ADC_ErrorCallback(hadc);
  }
}

// The bits build up from the DMA error hook and the overrun interrupt until HAL_ADC_Init or
// HAL_ADC_Start_DMA clears them. The handle is read without a check, so it must not be null.
extern "C" uint32_t HAL_ADC_GetError(const ADC_HandleTypeDef *hadc) {
  BHAL_QUERY(HAL_ADC_GetError);
  return hadc->ErrorCode;
}
