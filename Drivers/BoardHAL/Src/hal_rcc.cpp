/* Clock tree, power, flash wait states and peripheral clock gates. */
#include "target_hal.h"

uint32_t bhal_tick_priority(void);

namespace {
constexpr uint32_t kCrHsion = 1U << 0;
constexpr uint32_t kCrHsirdy = 1U << 1;
constexpr uint32_t kCrHseon = 1U << 16;
constexpr uint32_t kCrHserdy = 1U << 17;
constexpr uint32_t kCrHsebyp = 1U << 18;
constexpr uint32_t kCrPllon = 1U << 24;
constexpr uint32_t kCrPllrdy = 1U << 25;
constexpr uint32_t kCsrLsion = 1U << 0;
constexpr uint32_t kCsrLsirdy = 1U << 1;
constexpr uint32_t kBdcrRtcsel = 0x3U << 8;
constexpr uint32_t kBdcrRtcen = 1U << 15;
constexpr uint32_t kBdcrBdrst = 1U << 16;
constexpr uint32_t kPwrCrDbp = 1U << 8;
constexpr uint32_t kPwrCrVos = 1U << 14;

constexpr uint32_t kSwHsi = 0U;
constexpr uint32_t kSwHse = 1U;
constexpr uint32_t kSwPll = 2U;

/* How long each oscillator may take to become ready (and the PLL to stop),
 * with margin over the data sheet's start-up times: a crystal needs up to
 * 2 ms, the LSI and the PLL well under a millisecond. */
constexpr uint32_t kHseTimeoutMs = 100U;
constexpr uint32_t kLsiTimeoutMs = 2U;
constexpr uint32_t kPllTimeoutMs = 2U;
constexpr uint32_t kSwitchTimeoutMs = 5000U;

uint32_t sysclk_source()
{
  return (bhal::rcc().CFGR & bhal::reg::kCfgrSws) >> 2;
}

/* The PLL's input is the HSE and the PLL clocks the system. */
bool hse_feeds_system()
{
  const uint32_t src = sysclk_source();
  return src == kSwHse || (src == kSwPll && (bhal::rcc().PLLCFGR & bhal::reg::kPllcfgrSrcHse) != 0U);
}

struct Gate {
  reg32 *enr;
  uint32_t bit;
};

/* The chip's gate of each contract gate, in the order of BHAL_ClockGate. */
constexpr uint32_t kGates[BHAL_CLK_COUNT] = {
    BHAL_GATE_GPIOA, BHAL_GATE_GPIOB, BHAL_GATE_GPIOC, BHAL_GATE_GPIOD,  BHAL_GATE_GPIOE, BHAL_GATE_GPIOH,
    BHAL_GATE_DMA2,  BHAL_GATE_TIM2,  BHAL_GATE_TIM3,  BHAL_GATE_TIM4,   BHAL_GATE_TIM5,  BHAL_GATE_CAN1,
    BHAL_GATE_CAN2,  BHAL_GATE_PWR,   BHAL_GATE_USART1, BHAL_GATE_ADC2,  BHAL_GATE_SYSCFG, BHAL_GATE_RTC,
};
static_assert(BHAL_CLK_COUNT == 18, "one row per clock gate");

Gate gate_of(BHAL_ClockGate gate)
{
  if (static_cast<uint32_t>(gate) >= static_cast<uint32_t>(BHAL_CLK_COUNT)) {
    return {nullptr, 0U};
  }
  const uint32_t g = kGates[gate];
  reg32 *const enr = reinterpret_cast<reg32 *>(BHAL_RCC_BASE + BHAL_GATE_OFFSET(g));
  return {enr, 1U << BHAL_GATE_BIT(g)};
}
}  // namespace

extern "C" uint32_t HAL_RCC_GetSysClockFreq(void)
{
  switch (sysclk_source()) {
    case kSwHse: return HSE_VALUE;
    case kSwPll: return bhal::reg::pll_p_hz(bhal::rcc().PLLCFGR, HSE_VALUE, HSI_VALUE);
    default: return HSI_VALUE;
  }
}

extern "C" uint32_t HAL_RCC_GetHCLKFreq(void)
{
  return HAL_RCC_GetSysClockFreq() / bhal::reg::ahb_divisor(bhal::rcc().CFGR);
}

extern "C" uint32_t HAL_RCC_GetPCLK1Freq(void)
{
  return HAL_RCC_GetHCLKFreq() / bhal::reg::apb1_divisor(bhal::rcc().CFGR);
}

extern "C" uint32_t HAL_RCC_GetPCLK2Freq(void)
{
  return HAL_RCC_GetHCLKFreq() / bhal::reg::apb2_divisor(bhal::rcc().CFGR);
}

uint32_t bhal::pclk1_hz() { return HAL_RCC_GetPCLK1Freq(); }
uint32_t bhal::pclk2_hz() { return HAL_RCC_GetPCLK2Freq(); }

extern "C" HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *osc)
{
  if (osc == nullptr) {
    return HAL_ERROR;
  }
  bhal::RCC_TypeDef &r = bhal::rcc();
  if ((osc->OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0U) {
    if (hse_feeds_system()) {
      /* The running system clock cannot be re-configured under itself. */
      if (osc->HSEState == RCC_HSE_OFF) {
        return HAL_ERROR;
      }
    } else {
      r.CR = r.CR & ~(kCrHseon | kCrHsebyp);
      if (!bhal::wait_bits(r.CR, kCrHserdy, 0U, kHseTimeoutMs)) {
        return HAL_TIMEOUT;
      }
      if (osc->HSEState == RCC_HSE_BYPASS) {
        r.CR = r.CR | kCrHsebyp;
      }
      if (osc->HSEState != RCC_HSE_OFF) {
        r.CR = r.CR | kCrHseon;
        if (!bhal::wait_bits(r.CR, kCrHserdy, kCrHserdy, kHseTimeoutMs)) {
          return HAL_TIMEOUT;
        }
      }
    }
  }
  if ((osc->OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0U) {
    if (osc->HSIState == RCC_HSI_OFF) {
      if (sysclk_source() == kSwHsi ||
          (sysclk_source() == kSwPll && (r.PLLCFGR & bhal::reg::kPllcfgrSrcHse) == 0U)) {
        return HAL_ERROR;
      }
      r.CR = r.CR & ~kCrHsion;
    } else {
      r.CR = r.CR | kCrHsion;
      if (!bhal::wait_bits(r.CR, kCrHsirdy, kCrHsirdy, kPllTimeoutMs)) {
        return HAL_TIMEOUT;
      }
    }
  }
  if ((osc->OscillatorType & RCC_OSCILLATORTYPE_LSI) != 0U) {
    if (osc->LSIState == RCC_LSI_OFF) {
      r.CSR = r.CSR & ~kCsrLsion;
    } else {
      r.CSR = r.CSR | kCsrLsion;
      if (!bhal::wait_bits(r.CSR, kCsrLsirdy, kCsrLsirdy, kLsiTimeoutMs)) {
        return HAL_TIMEOUT;
      }
    }
  }
  if (osc->PLL.PLLState != RCC_PLL_NONE) {
    if (sysclk_source() == kSwPll) {
      return HAL_ERROR;
    }
    const bool from_hse = osc->PLL.PLLSource == RCC_PLLSOURCE_HSE;
    bhal::reg::Encoded fields = bhal::reg::bad();
    if (osc->PLL.PLLState == RCC_PLL_ON) {
      fields = bhal::reg::pllcfgr_value(osc->PLL.PLLM, osc->PLL.PLLN, osc->PLL.PLLP, osc->PLL.PLLQ, from_hse);
      if (!fields.ok || !bhal::reg::pll_within_limits(from_hse ? HSE_VALUE : HSI_VALUE, osc->PLL.PLLM,
                                                      osc->PLL.PLLN, osc->PLL.PLLP, osc->PLL.PLLQ)) {
        return HAL_ERROR;
      }
    }
    r.CR = r.CR & ~kCrPllon;
    if (!bhal::wait_bits(r.CR, kCrPllrdy, 0U, kPllTimeoutMs)) {
      return HAL_TIMEOUT;
    }
    if (osc->PLL.PLLState == RCC_PLL_ON) {
      /* Reserved bits keep their reset values. */
      r.PLLCFGR = (r.PLLCFGR & ~bhal::reg::kPllcfgrFields) | fields.value;
      r.CR = r.CR | kCrPllon;
      if (!bhal::wait_bits(r.CR, kCrPllrdy, kCrPllrdy, kPllTimeoutMs)) {
        return HAL_TIMEOUT;
      }
    }
  }
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *clk, uint32_t FLatency)
{
  if (clk == nullptr || FLatency > FLASH_LATENCY_5) {
    return HAL_ERROR;
  }
  bhal::RCC_TypeDef &r = bhal::rcc();
  const uint32_t cfgr = r.CFGR;
  const uint32_t ahb = (clk->ClockType & RCC_CLOCKTYPE_HCLK) != 0U ? clk->AHBCLKDivider : bhal::reg::ahb_divisor(cfgr);
  const uint32_t apb1 =
      (clk->ClockType & RCC_CLOCKTYPE_PCLK1) != 0U ? clk->APB1CLKDivider : bhal::reg::apb1_divisor(cfgr);
  const uint32_t apb2 =
      (clk->ClockType & RCC_CLOCKTYPE_PCLK2) != 0U ? clk->APB2CLKDivider : bhal::reg::apb2_divisor(cfgr);
  const bhal::reg::Encoded dividers = bhal::reg::cfgr_dividers(ahb, apb1, apb2);
  if (!dividers.ok) {
    return HAL_ERROR;
  }

  uint32_t sw = sysclk_source();
  if ((clk->ClockType & RCC_CLOCKTYPE_SYSCLK) != 0U) {
    switch (clk->SYSCLKSource) {
      case RCC_SYSCLKSOURCE_HSI: sw = kSwHsi; break;
      case RCC_SYSCLKSOURCE_HSE: sw = kSwHse; break;
      case RCC_SYSCLKSOURCE_PLLCLK: sw = kSwPll; break;
      default: return HAL_ERROR;
    }
  }
  const uint32_t sysclk = sw == kSwHse   ? HSE_VALUE
                          : sw == kSwPll ? bhal::reg::pll_p_hz(r.PLLCFGR, HSE_VALUE, HSI_VALUE)
                                         : HSI_VALUE;
  const uint32_t hclk = sysclk / ahb;
  /* Too few wait states and the core reads the flash wrong; buses over
   * the data sheet's limits run the peripherals unreliably. Neither is set up. */
  if (FLatency < bhal::reg::flash_latency_needed(hclk) ||
      !bhal::reg::buses_within_limits(hclk, hclk / apb1, hclk / apb2)) {
    return HAL_ERROR;
  }

  /* More wait states before the clock rises. */
  const uint32_t latency = bhal::flash().ACR & bhal::reg::kAcrLatency;
  if (FLatency > latency) {
    bhal::flash().ACR = (bhal::flash().ACR & ~bhal::reg::kAcrLatency) | FLatency;
    if ((bhal::flash().ACR & bhal::reg::kAcrLatency) != FLatency) {
      return HAL_ERROR;
    }
  }
  if ((clk->ClockType & RCC_CLOCKTYPE_HCLK) != 0U) {
    /* The APB buses at their slowest while HCLK changes, so neither exceeds
     * its limit in between. */
    r.CFGR = r.CFGR | bhal::reg::kCfgrPpre1 | bhal::reg::kCfgrPpre2;
    r.CFGR = (r.CFGR & ~bhal::reg::kCfgrHpre) | (dividers.value & bhal::reg::kCfgrHpre);
  }
  if ((clk->ClockType & RCC_CLOCKTYPE_SYSCLK) != 0U) {
    const uint32_t ready = sw == kSwHse ? kCrHserdy : sw == kSwPll ? kCrPllrdy : kCrHsirdy;
    if ((r.CR & ready) == 0U) {
      return HAL_ERROR;
    }
    r.CFGR = (r.CFGR & ~bhal::reg::kCfgrSw) | sw;
    if (!bhal::wait_bits(r.CFGR, bhal::reg::kCfgrSws, sw << 2, kSwitchTimeoutMs)) {
      return HAL_TIMEOUT;
    }
  }
  if (FLatency < latency) {
    bhal::flash().ACR = (bhal::flash().ACR & ~bhal::reg::kAcrLatency) | FLatency;
    if ((bhal::flash().ACR & bhal::reg::kAcrLatency) != FLatency) {
      return HAL_ERROR;
    }
  }
  r.CFGR = (r.CFGR & ~(bhal::reg::kCfgrPpre1 | bhal::reg::kCfgrPpre2)) |
           (dividers.value & (bhal::reg::kCfgrPpre1 | bhal::reg::kCfgrPpre2));

  SystemCoreClock = HAL_RCC_GetHCLKFreq();
  return HAL_InitTick(bhal_tick_priority());
}

extern "C" HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *p)
{
  if (p == nullptr) {
    return HAL_ERROR;
  }
  if ((p->PeriphClockSelection & RCC_PERIPHCLK_RTC) == 0U) {
    return HAL_OK;
  }
  uint32_t sel;
  switch (p->RTCClockSelection) {
    case RCC_RTCCLKSOURCE_NONE: sel = 0U; break;
    case RCC_RTCCLKSOURCE_LSE: sel = 1U; break;
    case RCC_RTCCLKSOURCE_LSI: sel = 2U; break;
    default: return HAL_ERROR;
  }
  bhal::RCC_TypeDef &r = bhal::rcc();
  /* The selected oscillator must run, or the calendar never counts. */
  if (sel == 2U && (r.CSR & kCsrLsirdy) == 0U) {
    return HAL_TIMEOUT;
  }
  /* The backup domain is write-protected out of reset. */
  BHAL_RCC_ClockEnable(BHAL_CLK_PWR);
  bhal::pwr().CR = bhal::pwr().CR | kPwrCrDbp;
  if (!bhal::wait_bits(bhal::pwr().CR, kPwrCrDbp, kPwrCrDbp, kLsiTimeoutMs)) {
    return HAL_TIMEOUT;
  }
  /* The source can only change after a backup domain reset, which also stops
   * the calendar; it is set up again right after. */
  const uint32_t current = (r.BDCR & kBdcrRtcsel) >> 8;
  if (current != 0U && current != sel) {
    const uint32_t keep = r.BDCR & ~kBdcrRtcsel;
    r.BDCR = r.BDCR | kBdcrBdrst;
    r.BDCR = r.BDCR & ~kBdcrBdrst;
    r.BDCR = keep & ~kBdcrRtcen; /* off until the caller enables it */
  }
  r.BDCR = (r.BDCR & ~kBdcrRtcsel) | (sel << 8);
  return HAL_OK;
}

extern "C" void BHAL_RCC_ClockEnable(BHAL_ClockGate gate)
{
  const Gate g = gate_of(gate);
  if (g.enr == nullptr) {
    return;
  }
  *g.enr = *g.enr | g.bit;
  /* Read back: the peripheral is clocked two bus cycles after the write. */
  bhal::read_discard(*g.enr);
}

extern "C" void BHAL_RCC_ClockDisable(BHAL_ClockGate gate)
{
  const Gate g = gate_of(gate);
  if (g.enr == nullptr) {
    return;
  }
  *g.enr = *g.enr & ~g.bit;
}

extern "C" uint32_t BHAL_RCC_IsClockEnabled(BHAL_ClockGate gate)
{
  const Gate g = gate_of(gate);
  return (g.enr != nullptr && (*g.enr & g.bit) != 0U) ? 1U : 0U;
}

extern "C" void BHAL_PWR_VoltageScaling(uint32_t scale)
{
  /* VOS set: scale 1 (up to 168 MHz); clear: scale 2. */
  if (scale == PWR_REGULATOR_VOLTAGE_SCALE1) {
    bhal::pwr().CR = bhal::pwr().CR | kPwrCrVos;
  } else {
    bhal::pwr().CR = bhal::pwr().CR & ~kPwrCrVos;
  }
  bhal::read_discard(bhal::pwr().CR);
}
