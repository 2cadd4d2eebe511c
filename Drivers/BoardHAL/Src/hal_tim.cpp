/* General-purpose timers TIM2 to TIM5: time base, PWM channels, update and
 * compare interrupts. */
#include "target_hal.h"
#include "fields/tim.h"

using namespace stm32f407::tim;
using stm32f407::Field;

namespace {
/* Channel i's bits: channel 0's moved up, as the registers step by
 * channel (shifts of a runtime index stay one instruction). */
constexpr uint32_t cc_bit(Field f0, uint32_t i) { return f0.mask() << i; }
constexpr uint32_t ccer_bits(Field f0, uint32_t i) { return f0.mask() << (ccer::kBitsPerChannel * i); }
constexpr uint32_t kCcFlags = mask_of(sr::CCIF(0), sr::CCIF(1), sr::CCIF(2), sr::CCIF(3));

bool counter32(const TIM_TypeDef *t) { return t == TIM2 || t == TIM5; }

bool is_timer(const TIM_TypeDef *t) { return t == TIM2 || t == TIM3 || t == TIM4 || t == TIM5; }

/* Both the base and the PWM set-up program the time base the same way. */
HAL_StatusTypeDef set_base(TIM_HandleTypeDef *htim)
{
  TIM_TypeDef *t = htim->Instance;
  const TIM_Base_InitTypeDef &in = htim->Init;
  const bhal::reg::Encoded psc = bhal::reg::tim_psc(in.Prescaler);
  const bhal::reg::Encoded arr = bhal::reg::tim_arr(in.Period, counter32(t));
  if (!psc.ok || !arr.ok || in.CounterMode > TIM_COUNTERMODE_DOWN || in.ClockDivision > TIM_CLOCKDIVISION_DIV4) {
    return HAL_ERROR;
  }
  uint32_t cr1 = t->CR1 & ~mask_of(cr1::DIR, cr1::CMS, cr1::CKD, cr1::ARPE);
  cr1 |= in.CounterMode == TIM_COUNTERMODE_DOWN ? cr1::DIR.mask() : 0U;
  cr1 |= in.ClockDivision << cr1::CKD.shift;
  cr1 |= in.AutoReloadPreload == TIM_AUTORELOAD_PRELOAD_ENABLE ? cr1::ARPE.mask() : 0U;
  t->CR1 = cr1;
  t->ARR = arr.value;
  t->PSC = psc.value;
  /* The prescaler only loads at an update: force one now, and drop its flag
   * so the first update interrupt comes a full period after the start. */
  t->EGR = egr::UG.mask();
  t->SR = ~sr::UIF.mask();
  return HAL_OK;
}

HAL_StatusTypeDef init_common(TIM_HandleTypeDef *htim, bool pwm)
{
  if (htim == nullptr || !is_timer(htim->Instance)) {
    return HAL_ERROR;
  }
  if (htim->State == HAL_TIM_STATE_RESET) {
    if (pwm) {
      HAL_TIM_PWM_MspInit(htim);
    } else {
      HAL_TIM_Base_MspInit(htim);
    }
  }
  htim->State = HAL_TIM_STATE_BUSY;
  if (set_base(htim) != HAL_OK) {
    htim->State = HAL_TIM_STATE_ERROR;
    return HAL_ERROR;
  }
  for (uint32_t i = 0; i < 4U; i++) {
    htim->ChannelState[i] = HAL_TIM_CHANNEL_STATE_READY;
  }
  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

/* The counter runs while the base or any channel is started. */
void stop_counter_if_idle(TIM_TypeDef *t)
{
  if ((t->CCER & ccer::kAllEnables) == 0U && (t->DIER & dier::UIE.mask()) == 0U) {
    t->CR1 = t->CR1 & ~cr1::CEN.mask();
  }
}

reg32 &ccmr_of(TIM_TypeDef *t, uint32_t index) { return index < 2U ? t->CCMR1 : t->CCMR2; }
}  // namespace


extern "C" HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim) { return init_common(htim, false); }

extern "C" HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef *htim) { return init_common(htim, true); }

extern "C" HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef *htim)
{
  if (htim == nullptr || htim->State != HAL_TIM_STATE_READY) {
    return HAL_ERROR;
  }
  htim->State = HAL_TIM_STATE_BUSY;
  TIM_TypeDef *t = htim->Instance;
  t->DIER = t->DIER | dier::UIE.mask();
  t->CR1 = t->CR1 | cr1::CEN.mask();
  return HAL_OK;
}

/* Stopping a stopped time base changes nothing. The contract's TIM3 has its
 * base started and its channels started and stopped independently. */
extern "C" HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef *htim)
{
  if (htim == nullptr) {
    return HAL_ERROR;
  }
  TIM_TypeDef *t = htim->Instance;
  t->DIER = t->DIER & ~dier::UIE.mask();
  stop_counter_if_idle(t);
  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef *htim, TIM_ClockConfigTypeDef *s)
{
  if (htim == nullptr || s == nullptr || s->ClockSource != TIM_CLOCKSOURCE_INTERNAL) {
    return HAL_ERROR;
  }
  TIM_TypeDef *t = htim->Instance;
  /* Internal clock: no slave mode, no external clock mode 2. */
  t->SMCR = t->SMCR & ~mask_of(smcr::SMS, smcr::ECE);
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef *htim,
                                                                   TIM_MasterConfigTypeDef *m)
{
  if (htim == nullptr || m == nullptr || m->MasterOutputTrigger > 7U ||
      m->MasterSlaveMode > TIM_MASTERSLAVEMODE_ENABLE) {
    return HAL_ERROR;
  }
  TIM_TypeDef *t = htim->Instance;
  t->CR2 = (t->CR2 & ~cr2::MMS.mask()) | (m->MasterOutputTrigger << cr2::MMS.shift);
  t->SMCR = m->MasterSlaveMode == TIM_MASTERSLAVEMODE_ENABLE ? (t->SMCR | smcr::MSM.mask()) : (t->SMCR & ~smcr::MSM.mask());
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef *htim, TIM_OC_InitTypeDef *oc,
                                                       uint32_t Channel)
{
  if (htim == nullptr || oc == nullptr) {
    return HAL_ERROR;
  }
  const bhal::reg::Encoded index = bhal::reg::tim_channel_index(Channel);
  const bhal::reg::Encoded mode = bhal::reg::tim_ccmr_output(oc->OCMode, oc->OCFastMode == TIM_OCFAST_ENABLE);
  TIM_TypeDef *t = htim->Instance;
  if (!index.ok || !mode.ok || (!counter32(t) && oc->Pulse > 0xFFFFU)) {
    return HAL_ERROR;
  }
  const uint32_t i = index.value;
  /* The channel's output is off while its mode changes. */
  t->CCER = t->CCER & ~ccer_bits(ccer::CCE(0), i);
  reg32 &ccmr = ccmr_of(t, i);
  const uint32_t shift = ccmr::byte_shift(i);
  ccmr = (ccmr & ~(0xFFU << shift)) | (mode.value << shift);
  t->CCR[i] = oc->Pulse;
  const uint32_t polarity = oc->OCPolarity == TIM_OCPOLARITY_LOW ? 1U : 0U;
  t->CCER = (t->CCER & ~ccer_bits(ccer::CCP(0), i)) | (polarity << (ccer::CCP(0).shift + ccer::kBitsPerChannel * i));
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_TIM_PWM_Start_IT(TIM_HandleTypeDef *htim, uint32_t Channel)
{
  const bhal::reg::Encoded index = bhal::reg::tim_channel_index(Channel);
  if (htim == nullptr || !index.ok || htim->ChannelState[index.value] != HAL_TIM_CHANNEL_STATE_READY) {
    return HAL_ERROR;
  }
  const uint32_t i = index.value;
  htim->ChannelState[i] = HAL_TIM_CHANNEL_STATE_BUSY;
  TIM_TypeDef *t = htim->Instance;
  t->DIER = t->DIER | cc_bit(dier::CCIE(0), i);
  t->CCER = t->CCER | ccer_bits(ccer::CCE(0), i);
  t->CR1 = t->CR1 | cr1::CEN.mask();
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_TIM_PWM_Stop_IT(TIM_HandleTypeDef *htim, uint32_t Channel)
{
  const bhal::reg::Encoded index = bhal::reg::tim_channel_index(Channel);
  if (htim == nullptr || !index.ok) {
    return HAL_ERROR;
  }
  const uint32_t i = index.value;
  TIM_TypeDef *t = htim->Instance;
  t->DIER = t->DIER & ~cc_bit(dier::CCIE(0), i);
  t->CCER = t->CCER & ~ccer_bits(ccer::CCE(0), i);
  /* The last running channel halts the counter, whatever the base does. */
  if ((t->CCER & ccer::kAllEnables) == 0U) {
    t->CR1 = t->CR1 & ~cr1::CEN.mask();
  }
  htim->ChannelState[i] = HAL_TIM_CHANNEL_STATE_READY;
  return HAL_OK;
}

extern "C" void HAL_TIM_IRQHandler(TIM_HandleTypeDef *htim)
{
  TIM_TypeDef *t = htim->Instance;
  const uint32_t sr = t->SR;
  const uint32_t dier = t->DIER;
  static const HAL_TIM_ActiveChannel active[4] = {HAL_TIM_ACTIVE_CHANNEL_1, HAL_TIM_ACTIVE_CHANNEL_2,
                                                  HAL_TIM_ACTIVE_CHANNEL_3, HAL_TIM_ACTIVE_CHANNEL_4};
  /* The interrupt enables share their bits with the flags they enable (CCxIE
   * and CCxIF, UIE and UIF, TIE and TIF). Every flag handled here is cleared
   * in one write before the first callback (rc_w0: the others are written
   * 1 and stay), so one raised again meanwhile waits for the next entry. */
  const uint32_t taken = sr & dier & (kCcFlags | sr::UIF.mask() | sr::TIF.mask());
  if (taken == 0U) {
    return;
  }
  t->SR = ~taken;
  for (uint32_t i = 0; i < 4U; i++) {
    if ((taken & cc_bit(sr::CCIF(0), i)) == 0U) {
      continue;
    }
    htim->Channel = active[i];
    HAL_TIM_OC_DelayElapsedCallback(htim);
    HAL_TIM_PWM_PulseFinishedCallback(htim);
    htim->Channel = HAL_TIM_ACTIVE_CHANNEL_CLEARED;
  }
  if ((taken & sr::UIF.mask()) != 0U) {
    HAL_TIM_PeriodElapsedCallback(htim);
  }
}

extern "C" void BHAL_TIM_SetCompare(TIM_HandleTypeDef *htim, uint32_t Channel, uint32_t Compare)
{
  const bhal::reg::Encoded index = bhal::reg::tim_channel_index(Channel);
  if (index.ok) {
    htim->Instance->CCR[index.value] = Compare;
  }
}

extern "C" uint32_t BHAL_TIM_GetCompare(const TIM_HandleTypeDef *htim, uint32_t Channel)
{
  const bhal::reg::Encoded index = bhal::reg::tim_channel_index(Channel);
  return index.ok ? htim->Instance->CCR[index.value] : 0U;
}
