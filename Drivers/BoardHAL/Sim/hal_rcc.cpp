// Clock tree operations over the RCC model.
#include "models/rcc.h"
#include "sim_hal.h"

// Starts and stops the oscillators, switches the system clock, sets the bus dividers and reports
// the resulting frequencies, all on the one model returned by sim::rcc(). Bring-up has an order:
// HAL_RCC_OscConfig makes a source ready, then HAL_RCC_ClockConfig switches to it, and refuses a
// source that is not ready. The RTC selection likewise needs the LSI started first. An injected
// failure makes a status-returning operation leave with HAL_ERROR before it touches the model.
BHAL_SITE(HAL_RCC_OscConfig);
BHAL_SITE(HAL_RCC_ClockConfig);
BHAL_SITE(HAL_RCCEx_PeriphCLKConfig);
BHAL_SITE(BHAL_RCC_ClockEnable);
BHAL_SITE(BHAL_RCC_ClockDisable);
BHAL_SITE(BHAL_PWR_VoltageScaling);

uint32_t uwTickPrioForRcc(void);

namespace {
// The HAL's own limits for each oscillator to become ready.
constexpr uint32_t kHseTimeoutMs = 100;
constexpr uint32_t kLsiTimeoutMs = 2;
constexpr uint32_t kPllTimeoutMs = 2;
constexpr uint32_t kSwitchTimeoutMs = 5000;

// Any selector other than HSE or PLLCLK falls back to HSI, so an unknown value is not reported as
// an error.
sim::Rcc::Source source_of(uint32_t sel) {
  switch (sel) {
    case RCC_SYSCLKSOURCE_HSE:
      return sim::Rcc::Source::HSE;
    case RCC_SYSCLKSOURCE_PLLCLK:
      return sim::Rcc::Source::PLL;
    default:
      return sim::Rcc::Source::HSI;
  }
}

// Checks each factor's range only, not the frequencies that result. For example 8, 336, 2, 7
// passes, while p = 3 fails because p must be 2, 4, 6 or 8.
bool valid_pll(uint32_t m, uint32_t n, uint32_t p, uint32_t q) {
  return m >= 2 && m <= 63 && n >= 50 && n <= 432 && (p == 2 || p == 4 || p == 6 || p == 8) && q >= 2 && q <= 15;
}
}  // namespace

// Oscillators are handled before the PLL, so one call can start the HSE and then run the PLL from
// it. Steps done before an error or timeout are not rolled back.
extern "C" HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *osc) {
  BHAL_ENTER_STATUS(HAL_RCC_OscConfig);
  sim::Rcc &r = sim::rcc();
  if (osc == nullptr) return HAL_ERROR;
  if ((osc->OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0U) {
    const bool on = osc->HSEState != RCC_HSE_OFF;
    // The running system clock cannot lose its source.
    if (!on && (r.sysclk_source() == sim::Rcc::Source::HSE)) return HAL_ERROR;
    r.set_hse(on);
    // wait_for gives up once more than the limit has elapsed, here at tick 101, and then checks
    // readiness one last time.
    if (on && !bhal::wait_for([&] { return r.hse_ready(); }, kHseTimeoutMs)) return HAL_TIMEOUT;
  }
  if ((osc->OscillatorType & RCC_OSCILLATORTYPE_LSI) != 0U) {
    const bool on = osc->LSIState != RCC_LSI_OFF;
    r.set_lsi(on);
    if (on && !bhal::wait_for([&] { return r.lsi_ready(); }, kLsiTimeoutMs)) return HAL_TIMEOUT;
  }
  if (osc->PLL.PLLState != RCC_PLL_NONE) {
    // A PLL that drives the system clock is left alone, even for a request to turn it off. The
    // caller must switch to another source first.
    if (r.sysclk_source() == sim::Rcc::Source::PLL) return HAL_ERROR;
    // The PLL is stopped before its factors are checked and written, so refused factors leave it
    // off.
    r.set_pll(false);
    if (osc->PLL.PLLState == RCC_PLL_ON) {
      if (!valid_pll(osc->PLL.PLLM, osc->PLL.PLLN, osc->PLL.PLLP, osc->PLL.PLLQ)) return HAL_ERROR;
      r.configure_pll(osc->PLL.PLLSource == RCC_PLLSOURCE_HSE ? sim::Rcc::Source::HSE : sim::Rcc::Source::HSI,
                      osc->PLL.PLLM, osc->PLL.PLLN, osc->PLL.PLLP, osc->PLL.PLLQ);
      r.set_pll(true);
      if (!bhal::wait_for([&] { return r.pll_ready(); }, kPllTimeoutMs)) return HAL_TIMEOUT;
    }
  }
  return HAL_OK;
}

// Flash wait states go up before the switch and down only after it, so they cover the faster of
// the two clocks throughout. Going from 5 to 0, for instance, keeps 5 until the new source is
// confirmed.
extern "C" HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *clk, uint32_t FLatency) {
  BHAL_ENTER_STATUS(HAL_RCC_ClockConfig);
  sim::Rcc &r = sim::rcc();
  if (clk == nullptr) return HAL_ERROR;
  // Raise the wait states before the clock rises.
  if (FLatency > r.flash_latency()) r.set_flash_latency(FLatency);
  uint32_t ahb = 1;
  if ((clk->ClockType & RCC_CLOCKTYPE_HCLK) != 0U) ahb = clk->AHBCLKDivider;
  if ((clk->ClockType & RCC_CLOCKTYPE_SYSCLK) != 0U) {
    const sim::Rcc::Source src = source_of(clk->SYSCLKSource);
    const bool ready = src == sim::Rcc::Source::HSI   ? r.hsi_ready()
                       : src == sim::Rcc::Source::HSE ? r.hse_ready()
                                                      : r.pll_ready();
    if (!ready) return HAL_ERROR;
    // APB dividers at their maximum while the clock switches, as the HAL does.
    r.set_dividers(ahb, 16, 16);
    r.select_sysclk(src);
    // The switch counts as done only when the model reads back the requested source. On a timeout
    // the APB dividers stay at 16.
    if (!bhal::wait_for([&] { return r.sysclk_source() == src; }, kSwitchTimeoutMs)) return HAL_TIMEOUT;
  }
  if (FLatency < r.flash_latency()) r.set_flash_latency(FLatency);
  // A bus not named in ClockType gets divider 1 here, not the divider it had before.
  const uint32_t d1 = (clk->ClockType & RCC_CLOCKTYPE_PCLK1) != 0U ? clk->APB1CLKDivider : 1U;
  const uint32_t d2 = (clk->ClockType & RCC_CLOCKTYPE_PCLK2) != 0U ? clk->APB2CLKDivider : 1U;
  r.set_dividers(ahb, d1, d2);
  // Updated before HAL_InitTick, so the tick is set up with the new frequency already published.
  // The status of that call becomes the result.
  SystemCoreClock = static_cast<uint32_t>(r.hclk_hz());
  return HAL_InitTick(uwTickPrioForRcc());
}

// Only the RTC selection is acted on; other selection bits are ignored and still give HAL_OK.
extern "C" HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *p) {
  BHAL_ENTER_STATUS(HAL_RCCEx_PeriphCLKConfig);
  if (p == nullptr) return HAL_ERROR;
  if ((p->PeriphClockSelection & RCC_PERIPHCLK_RTC) != 0U) {
    sim::Rcc &r = sim::rcc();
    // Selecting the LSI needs it running.
    if (p->RTCClockSelection == RCC_RTCCLKSOURCE_LSI && !r.lsi_ready()) return HAL_TIMEOUT;
    r.set_rtc_source(p->RTCClockSelection);
  }
  return HAL_OK;
}

// The four frequency getters ask the model on each call, so they follow a clock change without any
// cached value to refresh.
extern "C" uint32_t HAL_RCC_GetSysClockFreq(void) { return static_cast<uint32_t>(sim::rcc().sysclk_hz()); }
extern "C" uint32_t HAL_RCC_GetHCLKFreq(void) { return static_cast<uint32_t>(sim::rcc().hclk_hz()); }
extern "C" uint32_t HAL_RCC_GetPCLK1Freq(void) { return static_cast<uint32_t>(sim::rcc().pclk1_hz()); }
extern "C" uint32_t HAL_RCC_GetPCLK2Freq(void) { return static_cast<uint32_t>(sim::rcc().pclk2_hz()); }

extern "C" void BHAL_RCC_ClockEnable(BHAL_ClockGate gate) {
  // BHAL_ENTER discards the injected-failure result, so the gate changes regardless.
  BHAL_ENTER(BHAL_RCC_ClockEnable);
  sim::rcc().gate(gate, true);
}

extern "C" void BHAL_RCC_ClockDisable(BHAL_ClockGate gate) {
  BHAL_ENTER(BHAL_RCC_ClockDisable);
  sim::rcc().gate(gate, false);
}

extern "C" uint32_t BHAL_RCC_IsClockEnabled(BHAL_ClockGate gate) { return sim::rcc().gated_on(gate) ? 1U : 0U; }

extern "C" void BHAL_PWR_VoltageScaling(uint32_t scale) {
  BHAL_ENTER(BHAL_PWR_VoltageScaling);
  sim::rcc().set_voltage_scale(scale);
}
