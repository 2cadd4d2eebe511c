// Timer operations over the timer model, with a HAL's handle states: a
// channel that runs is BUSY and cannot be started again; a timer whose last
// channel stops has its counter halted.
#include "models/tim.h"
#include "sim_hal.h"

BHAL_SITE(HAL_TIM_Base_Init);
BHAL_SITE(HAL_TIM_Base_Start_IT);
BHAL_SITE(HAL_TIM_Base_Stop_IT);
BHAL_SITE(HAL_TIM_ConfigClockSource);
BHAL_SITE(HAL_TIM_PWM_Init);
BHAL_SITE(HAL_TIM_PWM_ConfigChannel);
BHAL_SITE(HAL_TIMEx_MasterConfigSynchronization);
BHAL_SITE(HAL_TIM_PWM_Start_IT);
BHAL_SITE(HAL_TIM_PWM_Stop_IT);
BHAL_SITE(HAL_TIM_IRQHandler);
BHAL_SITE(BHAL_TIM_SetCompare);
BHAL_SITE(BHAL_TIM_GetCompare);

namespace {

sim::Timer *model(const TIM_HandleTypeDef *htim) { return htim == nullptr ? nullptr : sim::timer_at(htim->Instance); }

// TIM_CHANNEL_1..4 are 0, 4, 8, 12; -1 for anything else.
int channel_index(uint32_t channel) {
  return (channel & 3U) == 0U && channel <= TIM_CHANNEL_4 ? static_cast<int>(channel >> 2) : -1;
}

void set_all_channel_states(TIM_HandleTypeDef *htim, HAL_TIM_ChannelStateTypeDef s) {
  for (volatile HAL_TIM_ChannelStateTypeDef &c : htim->ChannelState) c = s;
}

// Counting modes other than up, and clock dividers, are not modelled; refusing
// them beats counting wrongly without a word.
bool base_config_supported(const TIM_Base_InitTypeDef &init) {
  return init.CounterMode == TIM_COUNTERMODE_UP &&
         (init.ClockDivision == TIM_CLOCKDIVISION_DIV1 || init.ClockDivision == TIM_CLOCKDIVISION_DIV2 ||
          init.ClockDivision == TIM_CLOCKDIVISION_DIV4) &&
         (init.AutoReloadPreload == TIM_AUTORELOAD_PRELOAD_DISABLE ||
          init.AutoReloadPreload == TIM_AUTORELOAD_PRELOAD_ENABLE);
}

// Period and prescaler, then an update generation so that the prescaler
// applies from the first count; the flag it raises is cleared, so starting
// the update interrupt later finds nothing pending.
void base_set_config(sim::Timer &t, const TIM_Base_InitTypeDef &init) {
  t.set_arpe(init.AutoReloadPreload == TIM_AUTORELOAD_PRELOAD_ENABLE);
  t.write_arr(init.Period);
  t.write_psc(init.Prescaler);
  t.generate_update();
  t.clear_flags(sim::Timer::kUif);
}

// Clears CEN only when no channel is enabled any more.
void disable_counter_if_idle(sim::Timer &t) {
  if (t.enabled_channels() == 0U) t.set_counter_enabled(false);
}

bool lock(TIM_HandleTypeDef *htim) {
  if (htim->Lock == HAL_LOCKED) return false;
  htim->Lock = HAL_LOCKED;
  return true;
}
void unlock(TIM_HandleTypeDef *htim) { htim->Lock = HAL_UNLOCKED; }

}  // namespace

extern "C" HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim) {
  BHAL_ENTER_STATUS(HAL_TIM_Base_Init);
  sim::Timer *t = model(htim);
  if (t == nullptr || !base_config_supported(htim->Init)) return HAL_ERROR;
  if (htim->State == HAL_TIM_STATE_RESET) {
    htim->Lock = HAL_UNLOCKED;
    HAL_TIM_Base_MspInit(htim);
  }
  htim->State = HAL_TIM_STATE_BUSY;
  base_set_config(*t, htim->Init);
  set_all_channel_states(htim, HAL_TIM_CHANNEL_STATE_READY);
  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef *htim) {
  BHAL_ENTER_STATUS(HAL_TIM_PWM_Init);
  sim::Timer *t = model(htim);
  if (t == nullptr || !base_config_supported(htim->Init)) return HAL_ERROR;
  if (htim->State == HAL_TIM_STATE_RESET) {
    htim->Lock = HAL_UNLOCKED;
    HAL_TIM_PWM_MspInit(htim);
  }
  htim->State = HAL_TIM_STATE_BUSY;
  base_set_config(*t, htim->Init);
  set_all_channel_states(htim, HAL_TIM_CHANNEL_STATE_READY);
  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef *htim,
                                                       TIM_ClockConfigTypeDef *sClockSourceConfig) {
  BHAL_ENTER_STATUS(HAL_TIM_ConfigClockSource);
  if (model(htim) == nullptr || sClockSourceConfig == nullptr) return HAL_ERROR;
  if (!lock(htim)) return HAL_BUSY;
  htim->State = HAL_TIM_STATE_BUSY;
  // Only the internal clock is modelled: slave mode off, counter on CK_INT.
  const HAL_StatusTypeDef status =
      sClockSourceConfig->ClockSource == TIM_CLOCKSOURCE_INTERNAL ? HAL_OK : HAL_ERROR;
  htim->State = HAL_TIM_STATE_READY;
  unlock(htim);
  return status;
}

extern "C" HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef *htim,
                                                                   TIM_MasterConfigTypeDef *sMasterConfig) {
  BHAL_ENTER_STATUS(HAL_TIMEx_MasterConfigSynchronization);
  if (model(htim) == nullptr || sMasterConfig == nullptr) return HAL_ERROR;
  if (!lock(htim)) return HAL_BUSY;
  htim->State = HAL_TIM_STATE_BUSY;
  // The trigger output feeds no other timer on this board.
  const HAL_StatusTypeDef status = sMasterConfig->MasterSlaveMode == TIM_MASTERSLAVEMODE_DISABLE ||
                                           sMasterConfig->MasterSlaveMode == TIM_MASTERSLAVEMODE_ENABLE
                                       ? HAL_OK
                                       : HAL_ERROR;
  htim->State = HAL_TIM_STATE_READY;
  unlock(htim);
  return status;
}

extern "C" HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef *htim, TIM_OC_InitTypeDef *sConfig,
                                                       uint32_t Channel) {
  BHAL_ENTER_STATUS(HAL_TIM_PWM_ConfigChannel);
  sim::Timer *t = model(htim);
  const int ch = channel_index(Channel);
  if (t == nullptr || sConfig == nullptr || ch < 0) return HAL_ERROR;
  if (sConfig->OCMode != TIM_OCMODE_PWM1 && sConfig->OCMode != TIM_OCMODE_PWM2) return HAL_ERROR;
  if (!lock(htim)) return HAL_BUSY;
  // The channel is switched off while its mode changes; the pulse goes
  // straight to the compare register, preload is enabled only after it.
  t->set_channel_enabled(ch, false);
  t->set_oc_mode(ch, sConfig->OCMode, sConfig->OCPolarity == TIM_OCPOLARITY_LOW);
  t->write_ccr(ch, sConfig->Pulse);
  t->set_oc_preload(ch, true);
  unlock(htim);
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef *htim) {
  BHAL_ENTER_STATUS(HAL_TIM_Base_Start_IT);
  sim::Timer *t = model(htim);
  if (t == nullptr || htim->State != HAL_TIM_STATE_READY) return HAL_ERROR;
  htim->State = HAL_TIM_STATE_BUSY;
  t->set_dier(t->dier() | sim::Timer::kUie);
  t->set_counter_enabled(true);
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef *htim) {
  BHAL_ENTER_STATUS(HAL_TIM_Base_Stop_IT);
  sim::Timer *t = model(htim);
  if (t == nullptr) return HAL_ERROR;
  t->set_dier(t->dier() & ~sim::Timer::kUie);
  disable_counter_if_idle(*t);
  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_TIM_PWM_Start_IT(TIM_HandleTypeDef *htim, uint32_t Channel) {
  BHAL_ENTER_STATUS(HAL_TIM_PWM_Start_IT);
  sim::Timer *t = model(htim);
  const int ch = channel_index(Channel);
  if (t == nullptr || ch < 0) return HAL_ERROR;
  // A running channel is refused and left exactly as it is.
  if (htim->ChannelState[ch] != HAL_TIM_CHANNEL_STATE_READY) return HAL_ERROR;
  htim->ChannelState[ch] = HAL_TIM_CHANNEL_STATE_BUSY;
  t->set_dier(t->dier() | sim::Timer::kCcie(ch));
  t->set_channel_enabled(ch, true);
  t->set_counter_enabled(true);
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_TIM_PWM_Stop_IT(TIM_HandleTypeDef *htim, uint32_t Channel) {
  BHAL_ENTER_STATUS(HAL_TIM_PWM_Stop_IT);
  sim::Timer *t = model(htim);
  const int ch = channel_index(Channel);
  if (t == nullptr || ch < 0) return HAL_ERROR;
  t->set_dier(t->dier() & ~sim::Timer::kCcie(ch));
  t->set_channel_enabled(ch, false);
  disable_counter_if_idle(*t);
  htim->ChannelState[ch] = HAL_TIM_CHANNEL_STATE_READY;
  return HAL_OK;
}

// Compare flags first, channel by channel, then the update: each flag whose
// interrupt is enabled is cleared before its callback runs.
extern "C" void HAL_TIM_IRQHandler(TIM_HandleTypeDef *htim) {
  BHAL_ENTER(HAL_TIM_IRQHandler);
  sim::Timer *t = model(htim);
  if (t == nullptr) return;
  const uint32_t sr = t->sr();
  const uint32_t dier = t->dier();
  const uint32_t cc = sr & dier & ~sim::Timer::kUif;
  if (cc != 0U) {
    static const HAL_TIM_ActiveChannel kActive[4] = {HAL_TIM_ACTIVE_CHANNEL_1, HAL_TIM_ACTIVE_CHANNEL_2,
                                                     HAL_TIM_ACTIVE_CHANNEL_3, HAL_TIM_ACTIVE_CHANNEL_4};
    for (int ch = 0; ch < 4; ++ch) {
      if ((cc & sim::Timer::kCcif(ch)) == 0U) continue;
      t->clear_flags(sim::Timer::kCcif(ch));
      htim->Channel = kActive[ch];
      HAL_TIM_OC_DelayElapsedCallback(htim);
      HAL_TIM_PWM_PulseFinishedCallback(htim);
      htim->Channel = HAL_TIM_ACTIVE_CHANNEL_CLEARED;
    }
  }
  if ((sr & dier & sim::Timer::kUif) != 0U) {
    t->clear_flags(sim::Timer::kUif);
    HAL_TIM_PeriodElapsedCallback(htim);
  }
}

extern "C" void BHAL_TIM_SetCompare(TIM_HandleTypeDef *htim, uint32_t Channel, uint32_t Compare) {
  BHAL_ENTER(BHAL_TIM_SetCompare);
  sim::Timer *t = model(htim);
  const int ch = channel_index(Channel);
  if (t == nullptr || ch < 0) return;
  t->write_ccr(ch, Compare);
}

extern "C" uint32_t BHAL_TIM_GetCompare(const TIM_HandleTypeDef *htim, uint32_t Channel) {
  BHAL_QUERY(BHAL_TIM_GetCompare);
  const sim::Timer *t = model(htim);
  const int ch = channel_index(Channel);
  if (t == nullptr || ch < 0) return 0;
  return t->ccr(ch);
}
