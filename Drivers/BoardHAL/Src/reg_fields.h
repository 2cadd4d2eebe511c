/* Register field encodings of the STM32F407, as pure functions.
 *
 * The board-layer contract carries semantic values (a divider is its divisor,
 * a sample time its cycle count, a CAN segment its number of quanta). These
 * functions turn them into the bits the reference manual defines, and back
 * where the layer derives a rate from a register. They touch no hardware, so
 * the host tests check the very code the image runs. */
#ifndef BHAL_TARGET_REG_FIELDS_H
#define BHAL_TARGET_REG_FIELDS_H

#include <stdint.h>

#include "fields/adc.h"
#include "fields/dma.h"
#include "fields/iwdg.h"
#include "fields/nvic.h"
#include "fields/systick.h"
#include "fields/tim.h"
#include "fields/usart.h"

namespace bhal {
namespace reg {

/* A field value, or the reason there is none: an out-of-range setting must
 * fail the set-up call, never be truncated into some other setting. */
struct Encoded {
  bool ok;
  uint32_t value;
};
constexpr Encoded good(uint32_t v) { return Encoded{true, v}; }
constexpr Encoded bad() { return Encoded{false, 0U}; }

/* ---- RCC: PLL ------------------------------------------------------------ */
constexpr uint32_t kPllcfgrM = 0x3FU;
constexpr uint32_t kPllcfgrN = 0x1FFU << 6;
constexpr uint32_t kPllcfgrP = 0x3U << 16;
constexpr uint32_t kPllcfgrSrcHse = 1U << 22;
constexpr uint32_t kPllcfgrQ = 0xFU << 24;
constexpr uint32_t kPllcfgrFields = kPllcfgrM | kPllcfgrN | kPllcfgrP | kPllcfgrSrcHse | kPllcfgrQ;

/* PLLCFGR fields for M, N, P (divisor 2, 4, 6 or 8), Q and the source
 * (true: HSE). Other bits of the register are reserved and kept by the caller. */
constexpr Encoded pllcfgr_value(uint32_t m, uint32_t n, uint32_t p, uint32_t q, bool src_hse)
{
  if (m < 2U || m > 63U || n < 50U || n > 432U || q < 2U || q > 15U) {
    return bad();
  }
  if (p != 2U && p != 4U && p != 6U && p != 8U) {
    return bad();
  }
  return good(m | (n << 6) | ((p / 2U - 1U) << 16) | (src_hse ? kPllcfgrSrcHse : 0U) | (q << 24));
}

/* The PLL's operating limits (scale 1, 2.7 to 3.6 V): VCO input 1 to 2 MHz,
 * VCO 100 to 432 MHz, system clock at most 168 MHz, the 48 MHz output at most
 * 48 MHz. A PLL outside them may lock and still clock the core wrongly. */
constexpr bool pll_within_limits(uint32_t input_hz, uint32_t m, uint32_t n, uint32_t p, uint32_t q)
{
  if (m == 0U || p == 0U || q == 0U || n > 432U) {
    return false;
  }
  /* 32-bit arithmetic throughout: the chip has no 64-bit divider, and a
   * checked VCO input of 2 MHz at most keeps the product below 2^32. */
  const uint32_t vco_in = input_hz / m;
  if (vco_in < 1000000U || vco_in > 2000000U) {
    return false;
  }
  const uint32_t vco = vco_in * n;
  return vco >= 100000000U && vco <= 432000000U && vco / p <= 168000000U && vco / q <= 48000000U;
}

/* System clock from the PLL as PLLCFGR sets it up. */
constexpr uint32_t pll_p_hz(uint32_t pllcfgr, uint32_t hse_hz, uint32_t hsi_hz)
{
  const uint32_t m = pllcfgr & kPllcfgrM;
  const uint32_t n = (pllcfgr & kPllcfgrN) >> 6;
  const uint32_t p = (((pllcfgr & kPllcfgrP) >> 16) + 1U) * 2U;
  const uint32_t in = (pllcfgr & kPllcfgrSrcHse) != 0U ? hse_hz : hsi_hz;
  /* A VCO input above 2 MHz is outside what the layer sets up. */
  if (m == 0U || in / m > 2000000U) {
    return 0U;
  }
  return in / m * n / p;
}

/* ---- RCC: bus dividers ----------------------------------------------------- */
constexpr uint32_t kCfgrSw = 0x3U;
constexpr uint32_t kCfgrSws = 0x3U << 2;
constexpr uint32_t kCfgrHpre = 0xFU << 4;
constexpr uint32_t kCfgrPpre1 = 0x7U << 10;
constexpr uint32_t kCfgrPpre2 = 0x7U << 13;

/* HPRE: 0xxx undivided, 1000 to 1111 divide by 2, 4, 8, 16, 64, 128, 256, 512
 * (there is no 32). */
constexpr Encoded hpre_bits(uint32_t divisor)
{
  if (divisor == 1U) {
    return good(0x0U);
  }
  for (uint32_t code = 0; code < 8U; code++) {
    /* 2, 4, 8, 16, then 64 to 512: the exponent skips 5. */
    const uint32_t exponent = code < 4U ? code + 1U : code + 2U;
    if (divisor == (1U << exponent)) {
      return good(0x8U | code);
    }
  }
  return bad();
}

/* PPREx: 0xx undivided, 100 to 111 divide by 2, 4, 8, 16. */
constexpr Encoded ppre_bits(uint32_t divisor)
{
  if (divisor == 1U) {
    return good(0x0U);
  }
  for (uint32_t code = 0; code < 4U; code++) {
    if (divisor == (2U << code)) {
      return good(0x4U | code);
    }
  }
  return bad();
}

/* The HPRE, PPRE1 and PPRE2 fields of CFGR for the three divisors. */
constexpr Encoded cfgr_dividers(uint32_t ahb, uint32_t apb1, uint32_t apb2)
{
  const Encoded h = hpre_bits(ahb);
  const Encoded p1 = ppre_bits(apb1);
  const Encoded p2 = ppre_bits(apb2);
  if (!h.ok || !p1.ok || !p2.ok) {
    return bad();
  }
  return good((h.value << 4) | (p1.value << 10) | (p2.value << 13));
}

constexpr uint32_t ahb_divisor(uint32_t cfgr)
{
  const uint32_t h = (cfgr & kCfgrHpre) >> 4;
  if (h < 8U) {
    return 1U;
  }
  const uint32_t code = h - 8U;
  return 1U << (code < 4U ? code + 1U : code + 2U);
}

constexpr uint32_t apb_divisor_of_field(uint32_t field)
{
  return field < 4U ? 1U : (1U << (field - 3U));
}
constexpr uint32_t apb1_divisor(uint32_t cfgr) { return apb_divisor_of_field((cfgr & kCfgrPpre1) >> 10); }
constexpr uint32_t apb2_divisor(uint32_t cfgr) { return apb_divisor_of_field((cfgr & kCfgrPpre2) >> 13); }

/* The timers on a bus run at twice its clock unless the bus is undivided. */
constexpr uint32_t apb_timer_hz(uint32_t pclk_hz, uint32_t apb_div)
{
  return apb_div == 1U ? pclk_hz : 2U * pclk_hz;
}

/* Bus limits at scale 1: AHB 168 MHz, APB1 42 MHz, APB2 84 MHz. */
constexpr bool buses_within_limits(uint32_t hclk, uint32_t pclk1, uint32_t pclk2)
{
  return hclk <= 168000000U && pclk1 <= 42000000U && pclk2 <= 84000000U;
}

/* ---- Flash interface ---------------------------------------------------------- */
constexpr uint32_t kAcrLatency = 0x7U;
constexpr uint32_t kAcrPrften = 1U << 8;
constexpr uint32_t kAcrIcen = 1U << 9;
constexpr uint32_t kAcrDcen = 1U << 10;

/* Wait states the flash needs for a core clock at 2.7 to 3.6 V: one per
 * started 30 MHz. */
constexpr uint32_t flash_latency_needed(uint32_t hclk_hz)
{
  return hclk_hz == 0U ? 0U : (hclk_hz - 1U) / 30000000U;
}

constexpr Encoded flash_acr(uint32_t latency, bool prefetch, bool icache, bool dcache)
{
  if (latency > 7U) {
    return bad();
  }
  return good(latency | (prefetch ? kAcrPrften : 0U) | (icache ? kAcrIcen : 0U) | (dcache ? kAcrDcen : 0U));
}

/* ---- bxCAN ---------------------------------------------------------------------- */
constexpr uint32_t kBtrLbkm = 1U << 30;
constexpr uint32_t kBtrSilm = 1U << 31;

/* BTR for a prescaler (1 to 1024), SJW (1 to 4 quanta), BS1 (1 to 16), BS2
 * (1 to 8) and the contract's mode (bit 0 loop back, bit 1 silent). */
constexpr Encoded can_btr(uint32_t prescaler, uint32_t sjw, uint32_t bs1, uint32_t bs2, uint32_t mode)
{
  if (prescaler < 1U || prescaler > 1024U || sjw < 1U || sjw > 4U || bs1 < 1U || bs1 > 16U || bs2 < 1U ||
      bs2 > 8U || mode > 3U) {
    return bad();
  }
  return good((prescaler - 1U) | ((bs1 - 1U) << 16) | ((bs2 - 1U) << 20) | ((sjw - 1U) << 24) |
              ((mode & 1U) != 0U ? kBtrLbkm : 0U) | ((mode & 2U) != 0U ? kBtrSilm : 0U));
}

constexpr uint32_t can_quanta_per_bit(uint32_t btr)
{
  return 1U + (((btr >> 16) & 0xFU) + 1U) + (((btr >> 20) & 0x7U) + 1U);
}

constexpr uint32_t can_bit_rate(uint32_t pclk1_hz, uint32_t btr)
{
  return pclk1_hz / (((btr & 0x3FFU) + 1U) * can_quanta_per_bit(btr));
}

/* Sample point in tenths of a percent: the end of BS1. */
constexpr uint32_t can_sample_point_permille(uint32_t btr)
{
  const uint32_t before = 1U + ((btr >> 16) & 0xFU) + 1U;
  return (before * 1000U + can_quanta_per_bit(btr) / 2U) / can_quanta_per_bit(btr);
}

struct FilterWords {
  uint32_t fr1;
  uint32_t fr2;
};

/* The two words of a filter bank. 32-bit scale: FR1 the identifier, FR2 the
 * mask (or the second identifier in list mode), each as high:low halves.
 * 16-bit scale: each register holds two 16-bit filters, low half first. */
constexpr FilterWords can_filter_words(uint32_t id_high, uint32_t id_low, uint32_t mask_high, uint32_t mask_low,
                                       bool scale32)
{
  if (scale32) {
    return FilterWords{((id_high & 0xFFFFU) << 16) | (id_low & 0xFFFFU),
                       ((mask_high & 0xFFFFU) << 16) | (mask_low & 0xFFFFU)};
  }
  return FilterWords{((mask_low & 0xFFFFU) << 16) | (id_low & 0xFFFFU),
                     ((mask_high & 0xFFFFU) << 16) | (id_high & 0xFFFFU)};
}

/* The 32-bit filter register layout of an extended identifier (IDE set):
 * what a frame's identifier register holds, less the request bit. */
constexpr uint32_t can_ext_id_word(uint32_t ext_id) { return (ext_id << 3) | 0x4U; }

/* ---- USART ---------------------------------------------------------------------- */
/* BRR for a baud rate: USARTDIV = f / (oversampling x baud), mantissa in bits
 * 15..4, fraction in 1/16 (oversampling 16) or 1/8 (oversampling 8, bit 3
 * clear), rounded to the nearest. */
constexpr Encoded usart_brr(uint32_t pclk_hz, uint32_t baud, uint32_t oversampling)
{
  namespace brr = stm32f407::usart::brr;
  if (baud == 0U || (oversampling != 16U && oversampling != 8U)) {
    return bad();
  }
  /* USARTDIV in units of 1/oversampling, which is f / baud rounded. */
  const uint32_t div = (pclk_hz + baud / 2U) / baud;
  if (oversampling == 16U) {
    if (div < 16U || div > stm32f407::mask_of(brr::DIV_Mantissa, brr::DIV_Fraction)) {
      return bad();
    }
    return good(div);
  }
  if (div < 8U || !brr::DIV_Mantissa.fits(div >> 3)) {
    return bad();
  }
  /* Oversampling by 8: the fraction's top bit stays clear. */
  return good(brr::DIV_Mantissa.of(div >> 3) | (div & 0x7U));
}

/* Baud rate a BRR gives. */
constexpr uint32_t usart_baud(uint32_t pclk_hz, uint32_t brr, bool over8)
{
  const uint32_t div = over8 ? ((stm32f407::usart::brr::DIV_Mantissa.in(brr) << 3) | (brr & 0x7U)) : brr;
  return div == 0U ? 0U : (pclk_hz + div / 2U) / div;
}

/* ---- General-purpose timers --------------------------------------------------- */
/* The contract's Prescaler and Period are the PSC and ARR values; TIM3 and
 * TIM4 count to 16 bits, TIM2 and TIM5 to 32. */
constexpr Encoded tim_psc(uint32_t prescaler)
{
  return stm32f407::tim::psc::PSC.fits(prescaler) ? good(prescaler) : bad();
}

constexpr Encoded tim_arr(uint32_t period, bool counter32)
{
  if (period == 0U) {
    return bad(); /* a zero auto-reload stops the counter */
  }
  return (counter32 || period <= 0xFFFFU) ? good(period) : bad();
}

/* Timer clock cycles between two updates. */
constexpr uint64_t tim_update_cycles(uint32_t psc, uint32_t arr)
{
  return (static_cast<uint64_t>(psc) + 1U) * (static_cast<uint64_t>(arr) + 1U);
}

/* CCMR byte of one channel for an output compare mode (0 to 7), preload on
 * as PWM needs (a new compare takes effect at the next update), and fast
 * mode. */
constexpr Encoded tim_ccmr_output(uint32_t oc_mode, bool fast)
{
  namespace ccmr = stm32f407::tim::ccmr;
  if (!ccmr::OCM.fits(oc_mode)) {
    return bad();
  }
  return good((oc_mode << ccmr::OCM.shift) | ccmr::OCPE.mask() | (fast ? ccmr::OCFE.mask() : 0U));
}

/* Channel 1 to 4 from TIM_CHANNEL_1..4 (0, 4, 8, 12): bits 2 and 3 alone,
 * one test. */
constexpr Encoded tim_channel_index(uint32_t channel)
{
  return (channel & ~0xCU) == 0U ? good(channel >> 2) : bad();
}

/* ---- ADC ------------------------------------------------------------------------ */
constexpr uint16_t kAdcSampleCycles[8] = {3U, 15U, 28U, 56U, 84U, 112U, 144U, 480U};

constexpr Encoded adc_smp_code(uint32_t cycles)
{
  for (uint32_t code = 0; code < 8U; code++) {
    if (kAdcSampleCycles[code] == cycles) {
      return good(code);
    }
  }
  return bad();
}

/* Sample-time registers: SMPR1 holds channels 10 to 18, SMPR2 0 to 9, three
 * bits each. */
struct Smpr {
  uint32_t smpr1;
  uint32_t smpr2;
};

constexpr bool adc_set_sample_time(Smpr &r, uint32_t channel, uint32_t cycles)
{
  const Encoded code = adc_smp_code(cycles);
  if (!code.ok || channel > 18U) {
    return false;
  }
  /* Two registers, each field as wide as the next: the shift computed once
   * in 32 bits, not through a field. */
  namespace smpr = stm32f407::adc::smpr;
  constexpr uint32_t kSmp = (1U << smpr::kBitsPerChannel) - 1U;
  if (channel >= smpr::kSmpr2Channels) {
    const uint32_t shift = smpr::kBitsPerChannel * (channel - smpr::kSmpr2Channels);
    r.smpr1 = (r.smpr1 & ~(kSmp << shift)) | (code.value << shift);
  } else {
    const uint32_t shift = smpr::kBitsPerChannel * channel;
    r.smpr2 = (r.smpr2 & ~(kSmp << shift)) | (code.value << shift);
  }
  return true;
}

/* Regular sequence registers: SQR3 ranks 1 to 6, SQR2 7 to 12, SQR1 13 to 16
 * and the length L (conversions - 1) in bits 23..20. Five bits per rank. */
struct Sqr {
  uint32_t sqr1;
  uint32_t sqr2;
  uint32_t sqr3;
};

constexpr uint32_t kSqr1L = stm32f407::adc::sqr1::L.mask();

constexpr bool adc_set_rank(Sqr &r, uint32_t rank, uint32_t channel)
{
  if (rank < 1U || rank > 16U || channel > 18U) {
    return false;
  }
  namespace sqr = stm32f407::adc::sqr;
  constexpr uint32_t kSq = (1U << sqr::kBitsPerRank) - 1U;
  constexpr uint32_t kPer = sqr::kRanksPerRegister;
  if (rank <= kPer) {
    const uint32_t shift = sqr::kBitsPerRank * (rank - 1U);
    r.sqr3 = (r.sqr3 & ~(kSq << shift)) | (channel << shift);
  } else if (rank <= 2U * kPer) {
    const uint32_t shift = sqr::kBitsPerRank * (rank - 1U - kPer);
    r.sqr2 = (r.sqr2 & ~(kSq << shift)) | (channel << shift);
  } else {
    const uint32_t shift = sqr::kBitsPerRank * (rank - 1U - 2U * kPer);
    r.sqr1 = (r.sqr1 & ~(kSq << shift)) | (channel << shift);
  }
  return true;
}

constexpr bool adc_set_length(Sqr &r, uint32_t conversions)
{
  if (conversions < 1U || conversions > 16U) {
    return false;
  }
  r.sqr1 = (r.sqr1 & ~kSqr1L) | ((conversions - 1U) << stm32f407::adc::sqr1::L.shift);
  return true;
}

/* ADCPRE of the common control register: PCLK2 divided by 2, 4, 6 or 8. */
constexpr Encoded adc_adcpre(uint32_t divisor)
{
  return (divisor >= 2U && divisor <= 8U && (divisor & 1U) == 0U) ? good(divisor / 2U - 1U) : bad();
}

/* RES of CR1: 12, 10, 8 or 6 bits. */
constexpr Encoded adc_res(uint32_t bits)
{
  switch (bits) {
    case 12U: return good(0U);
    case 10U: return good(1U);
    case 8U: return good(2U);
    case 6U: return good(3U);
    default: return bad();
  }
}

/* Converter clock limit at 2.4 to 3.6 V. */
constexpr bool adc_clock_within_limits(uint32_t adc_hz) { return adc_hz <= 36000000U; }

/* ---- Independent watchdog ----------------------------------------------------- */
/* PR: divide the LSI by 4 << PR. */
constexpr Encoded iwdg_pr(uint32_t divisor)
{
  for (uint32_t code = 0; code <= 6U; code++) {
    if ((4U << code) == divisor) {
      return good(code);
    }
  }
  return bad();
}

constexpr Encoded iwdg_rlr(uint32_t reload) { return stm32f407::iwdg::rlr::RL.fits(reload) ? good(reload) : bad(); }

/* LSI cycles from a reload to the reset: the counter runs from RLR down to 0
 * and resets on the next count. */
constexpr uint32_t iwdg_timeout_lsi_cycles(uint32_t pr_code, uint32_t rlr) { return (4U << pr_code) * (rlr + 1U); }

/* ---- RTC ------------------------------------------------------------------------ */
/* PRER: synchronous divider - 1 in bits 14..0, asynchronous divider - 1 in
 * bits 22..16; the contract gives the register values (127 and 255). */
constexpr Encoded rtc_prer(uint32_t async_prediv, uint32_t sync_prediv)
{
  if (async_prediv > 0x7FU || sync_prediv > 0x7FFFU) {
    return bad();
  }
  return good((async_prediv << 16) | sync_prediv);
}

constexpr uint32_t rtc_clock_cycles_per_second(uint32_t prer)
{
  return (((prer >> 16) & 0x7FU) + 1U) * ((prer & 0x7FFFU) + 1U);
}

constexpr bool bcd_valid(uint32_t v, uint32_t max)
{
  return (v & 0xFU) <= 9U && (v >> 4) <= 9U && ((v >> 4) * 10U + (v & 0xFU)) <= max;
}

constexpr uint32_t to_bcd(uint32_t v) { return ((v / 10U) << 4) | (v % 10U); }
constexpr uint32_t from_bcd(uint32_t v) { return (v >> 4) * 10U + (v & 0xFU); }

/* TR from BCD hours, minutes, seconds (24-hour format). */
constexpr Encoded rtc_tr(uint32_t hours, uint32_t minutes, uint32_t seconds)
{
  if (!bcd_valid(hours, 23U) || !bcd_valid(minutes, 59U) || !bcd_valid(seconds, 59U)) {
    return bad();
  }
  return good((hours << 16) | (minutes << 8) | seconds);
}

/* DR from BCD year, month, date and the weekday (1 Monday to 7 Sunday). */
constexpr Encoded rtc_dr(uint32_t year, uint32_t month, uint32_t date, uint32_t weekday)
{
  if (!bcd_valid(year, 99U) || !bcd_valid(month, 12U) || month == 0U || !bcd_valid(date, 31U) || date == 0U ||
      weekday < 1U || weekday > 7U) {
    return bad();
  }
  return good((year << 16) | (weekday << 13) | (month << 8) | date);
}

/* ---- DMA ------------------------------------------------------------------------ */
constexpr uint32_t dma_size_code(uint32_t bytes)
{
  return bytes == 1U ? 0U : bytes == 2U ? 1U : bytes == 4U ? 2U : 3U;
}

/* SxCR without EN and the interrupt enables: channel, direction, increments,
 * sizes (bytes), circular mode, priority, bursts (beats 1, 4, 8, 16). */
constexpr Encoded dma_sxcr(uint32_t channel, uint32_t direction, bool pinc, bool minc, uint32_t psize,
                           uint32_t msize, bool circular, uint32_t priority)
{
  namespace sxcr = stm32f407::dma::sxcr;
  if (!sxcr::CHSEL.fits(channel) || direction > sxcr::kDirMemToMem || dma_size_code(psize) > 2U ||
      dma_size_code(msize) > 2U || !sxcr::PL.fits(priority)) {
    return bad();
  }
  /* Memory to memory cannot be circular. */
  if (direction == sxcr::kDirMemToMem && circular) {
    return bad();
  }
  return good((channel << sxcr::CHSEL.shift) | (priority << sxcr::PL.shift) | (dma_size_code(msize) << sxcr::MSIZE.shift) |
              (dma_size_code(psize) << sxcr::PSIZE.shift) | (minc ? sxcr::MINC.mask() : 0U) |
              (pinc ? sxcr::PINC.mask() : 0U) | (circular ? sxcr::CIRC.mask() : 0U) | (direction << sxcr::DIR.shift));
}

/* ---- NVIC and SysTick --------------------------------------------------------- */
/* The STM32F4 implements four priority bits, the top of each byte. */
constexpr uint32_t kNvicPrioBits = stm32f407::nvic::ipr::kPrioBits;

/* AIRCR PRIGROUP for a number of preemption bits (4: no sub-priority). */
constexpr uint32_t nvic_prigroup(uint32_t preempt_bits)
{
  return preempt_bits >= 4U ? 3U : 7U - preempt_bits;
}

/* The priority byte for a preemption and sub-priority under a PRIGROUP. */
constexpr uint8_t nvic_priority_byte(uint32_t prigroup, uint32_t preempt, uint32_t sub)
{
  const uint32_t pg = prigroup & 7U;
  /* PRIGROUP p puts the sub-priority in bits p..0 of the byte; only the top
   * four bits exist. */
  const uint32_t sub_bits = pg + 1U > 8U - kNvicPrioBits ? pg + 1U - (8U - kNvicPrioBits) : 0U;
  const uint32_t preempt_bits = kNvicPrioBits - sub_bits;
  const uint32_t v = ((preempt & ((1U << preempt_bits) - 1U)) << sub_bits) | (sub & ((1U << sub_bits) - 1U));
  return static_cast<uint8_t>((v << (8U - kNvicPrioBits)) & 0xFFU);
}

/* SysTick reload for a tick rate from the core clock: 24 bits. */
constexpr Encoded systick_load(uint32_t hclk_hz, uint32_t tick_hz)
{
  if (tick_hz == 0U || hclk_hz / tick_hz == 0U || !stm32f407::systick::load::RELOAD.fits(hclk_hz / tick_hz - 1U)) {
    return bad();
  }
  return good(hclk_hz / tick_hz - 1U);
}

}  // namespace reg
}  // namespace bhal

#endif
