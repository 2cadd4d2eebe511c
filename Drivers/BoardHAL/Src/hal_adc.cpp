/* ADC2, its regular sequence read by DMA, and the overrun interrupt. */
#include "target_hal.h"
#include "fields/adc.h"

using namespace stm32f407::adc;

namespace {
/* The fields HAL_ADC_Init sets. */
constexpr uint32_t kCr1Set = stm32f407::mask_of(cr1::SCAN, cr1::RES, cr1::DISCEN, cr1::DISCNUM);
constexpr uint32_t kCr2Set =
    stm32f407::mask_of(cr2::ALIGN, cr2::EXTSEL, cr2::EXTEN, cr2::CONT, cr2::DDS, cr2::EOCS);

/* Converter start-up time after ADON (tSTAB, 3 us at most). */
constexpr uint32_t kStabilisationUs = 3U;

bool is_adc(const ADC_TypeDef *a) { return a == ADC1 || a == ADC2; }

ADC_HandleTypeDef *owner(DMA_HandleTypeDef *hdma) { return static_cast<ADC_HandleTypeDef *>(hdma->Parent); }

/* A register sits at its bus address on both sides of the seam; only memory
 * needs bus_address. */
uint32_t register_address(const reg32 &r) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&r)); }
}  // namespace


extern "C" HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef *hadc)
{
  if (hadc == nullptr || !is_adc(hadc->Instance)) {
    return HAL_ERROR;
  }
  const ADC_InitTypeDef &in = hadc->Init;
  const bhal::reg::Encoded pre = bhal::reg::adc_adcpre(in.ClockPrescaler);
  const bhal::reg::Encoded res = bhal::reg::adc_res(in.Resolution);
  bhal::reg::Sqr length{0U, 0U, 0U};
  if (!pre.ok || !res.ok || !bhal::reg::adc_set_length(length, in.NbrOfConversion) ||
      in.ExternalTrigConv != ADC_SOFTWARE_START || in.NbrOfDiscConversion > 8U) {
    return HAL_ERROR;
  }
  if (hadc->State == HAL_ADC_STATE_RESET) {
    HAL_ADC_MspInit(hadc);
    hadc->ErrorCode = HAL_ADC_ERROR_NONE;
  }
  if (!bhal::reg::adc_clock_within_limits(bhal::pclk2_hz() / in.ClockPrescaler)) {
    return HAL_ERROR;
  }
  hadc->State = HAL_ADC_STATE_BUSY_INTERNAL;
  ADC_Common_TypeDef &common = bhal::adc_common();
  common.CCR = (common.CCR & ~ccr::ADCPRE.mask()) | (pre.value << ccr::ADCPRE.shift);
  ADC_TypeDef *a = hadc->Instance;
  uint32_t cr1 = a->CR1 & ~kCr1Set;
  cr1 |= in.ScanConvMode == ENABLE ? cr1::SCAN.mask() : 0U;
  cr1 |= res.value << cr1::RES.shift;
  if (in.DiscontinuousConvMode == ENABLE && in.NbrOfDiscConversion >= 1U) {
    cr1 |= cr1::DISCEN.mask() | ((in.NbrOfDiscConversion - 1U) << cr1::DISCNUM.shift);
  }
  a->CR1 = cr1;
  uint32_t cr2 = a->CR2 & ~kCr2Set;
  cr2 |= in.DataAlign == ADC_DATAALIGN_LEFT ? cr2::ALIGN.mask() : 0U;
  cr2 |= in.ContinuousConvMode == ENABLE ? cr2::CONT.mask() : 0U;
  cr2 |= in.DMAContinuousRequests == ENABLE ? cr2::DDS.mask() : 0U;
  cr2 |= in.EOCSelection == ADC_EOC_SINGLE_CONV ? cr2::EOCS.mask() : 0U;
  a->CR2 = cr2;
  hadc->ConverterControl = cr2 & ~cr2::SWSTART.mask();
  a->SQR1 = (a->SQR1 & ~bhal::reg::kSqr1L) | length.sqr1;
  hadc->State = HAL_ADC_STATE_READY;
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef *hadc, ADC_ChannelConfTypeDef *c)
{
  if (hadc == nullptr || c == nullptr) {
    return HAL_ERROR;
  }
  ADC_TypeDef *a = hadc->Instance;
  bhal::reg::Smpr smpr{a->SMPR1, a->SMPR2};
  bhal::reg::Sqr sqr{a->SQR1, a->SQR2, a->SQR3};
  if (!bhal::reg::adc_set_sample_time(smpr, c->Channel, c->SamplingTime) ||
      !bhal::reg::adc_set_rank(sqr, c->Rank, c->Channel)) {
    return HAL_ERROR;
  }
  a->SMPR1 = smpr.smpr1;
  a->SMPR2 = smpr.smpr2;
  a->SQR1 = sqr.sqr1;
  a->SQR2 = sqr.sqr2;
  a->SQR3 = sqr.sqr3;
  return HAL_OK;
}

/* Called again from the complete callback for every sequence: no wait there
 * unless the converter was off. */
extern "C" HAL_StatusTypeDef HAL_ADC_Start_DMA(ADC_HandleTypeDef *hadc, uint32_t *pData, uint32_t Length)
{
  if (hadc == nullptr || pData == nullptr || hadc->DMA_Handle == nullptr) {
    return HAL_ERROR;
  }
  ADC_TypeDef *a = hadc->Instance;
  uint32_t cr2 = hadc->ConverterControl;
  const bool was_on = (cr2 & cr2::ADON.mask()) != 0U;
  if (!was_on) {
    cr2 |= cr2::ADON.mask();
    a->CR2 = cr2;
    bhal::delay_us(kStabilisationUs);
  }
  /* After a complete sequence in single mode the status is clean: the
   * stream read every result (which clears EOC), and an overrun would have
   * blocked its requests before the last one. Nothing converts until the
   * next start. Any other history clears the flags. */
  const bool clean = was_on && (cr2 & cr2::CONT.mask()) == 0U &&
                     (hadc->State & (HAL_ADC_STATE_REG_EOC | HAL_ADC_STATE_REG_OVR | HAL_ADC_STATE_ERROR_DMA)) ==
                         HAL_ADC_STATE_REG_EOC;
  hadc->State = (hadc->State & ~(HAL_ADC_STATE_READY | HAL_ADC_STATE_REG_EOC | HAL_ADC_STATE_REG_OVR)) |
                HAL_ADC_STATE_REG_BUSY;
  hadc->ErrorCode = HAL_ADC_ERROR_NONE;
  DMA_HandleTypeDef *dma = hadc->DMA_Handle;
  dma->XferCpltCallback = BHAL_DmaHook_AdcCplt;
  dma->XferHalfCpltCallback = BHAL_DmaHook_AdcHalf;
  dma->XferErrorCallback = BHAL_DmaHook_AdcError;
  if (!clean) {
    a->SR = ~(sr::EOC.mask() | sr::OVR.mask());
  }
  /* Only this layer writes CR1: it sets OVRIE with ADON here, clears both in
   * HAL_ADC_Stop_DMA and keeps both in HAL_ADC_Init. A converter found on
   * has it set. */
  if (!was_on) {
    const uint32_t cr1 = a->CR1;
    if ((cr1 & cr1::OVRIE.mask()) == 0U) {
      a->CR1 = cr1 | cr1::OVRIE.mask();
    }
  }
  /* Without continuous requests the converter stops asking after the last
   * item; clearing and setting DMA re-arms it for the new stream run. */
  cr2 &= ~cr2::DMA.mask();
  a->CR2 = cr2;
  hadc->ConverterControl = cr2;
  const HAL_StatusTypeDef st =
      bhal::dma_start(dma, register_address(a->DR), bhal::core::bus_address(pData), Length);
  if (st != HAL_OK) {
    hadc->State = (hadc->State & ~HAL_ADC_STATE_REG_BUSY) | HAL_ADC_STATE_ERROR_DMA;
    return st;
  }
  /* DMA set in the same write as the start: requests are open before the
   * first result. */
  hadc->ConverterControl = cr2 | cr2::DMA.mask();
  a->CR2 = cr2 | cr2::DMA.mask() | cr2::SWSTART.mask();
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_ADC_Stop_DMA(ADC_HandleTypeDef *hadc)
{
  if (hadc == nullptr) {
    return HAL_ERROR;
  }
  ADC_TypeDef *a = hadc->Instance;
  hadc->ConverterControl &= ~(cr2::ADON.mask() | cr2::DMA.mask());
  a->CR2 = hadc->ConverterControl;
  a->CR1 = a->CR1 & ~cr1::OVRIE.mask();
  HAL_StatusTypeDef st = HAL_OK;
  if (hadc->DMA_Handle != nullptr) {
    st = HAL_DMA_Abort(hadc->DMA_Handle);
  }
  hadc->State = (hadc->State & ~HAL_ADC_STATE_REG_BUSY) | HAL_ADC_STATE_READY;
  return st;
}

extern "C" void HAL_ADC_IRQHandler(ADC_HandleTypeDef *hadc)
{
  ADC_TypeDef *a = hadc->Instance;
  const uint32_t sr = a->SR;
  const uint32_t cr1 = a->CR1;
  if ((sr & sr::EOC.mask()) != 0U && (cr1 & cr1::EOCIE.mask()) != 0U) {
    a->SR = ~sr::EOC.mask();
    hadc->State = hadc->State | HAL_ADC_STATE_REG_EOC;
    HAL_ADC_ConvCpltCallback(hadc);
  }
  if ((sr & sr::OVR.mask()) != 0U && (cr1 & cr1::OVRIE.mask()) != 0U) {
    /* The sequence is broken: a result was overwritten before it was read. */
    a->SR = ~sr::OVR.mask();
    hadc->State = hadc->State | HAL_ADC_STATE_REG_OVR;
    hadc->ErrorCode = hadc->ErrorCode | HAL_ADC_ERROR_OVR;
    HAL_ADC_ErrorCallback(hadc);
  }
}

extern "C" uint32_t HAL_ADC_GetError(const ADC_HandleTypeDef *hadc) { return hadc->ErrorCode; }

extern "C" void BHAL_DmaHook_AdcCplt(DMA_HandleTypeDef *hdma)
{
  ADC_HandleTypeDef *hadc = owner(hdma);
  hadc->State = (hadc->State & ~HAL_ADC_STATE_REG_BUSY) | HAL_ADC_STATE_REG_EOC | HAL_ADC_STATE_READY;
  HAL_ADC_ConvCpltCallback(hadc);
}

extern "C" void BHAL_DmaHook_AdcHalf(DMA_HandleTypeDef *hdma) { HAL_ADC_ConvHalfCpltCallback(owner(hdma)); }

extern "C" void BHAL_DmaHook_AdcError(DMA_HandleTypeDef *hdma)
{
  ADC_HandleTypeDef *hadc = owner(hdma);
  hadc->State = hadc->State | HAL_ADC_STATE_ERROR_DMA;
  hadc->ErrorCode = hadc->ErrorCode | HAL_ADC_ERROR_DMA;
  HAL_ADC_ErrorCallback(hadc);
}
