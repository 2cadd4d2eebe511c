// The register values the chip's board layer writes for the firmware's
// settings, computed by the same functions the image runs. Expected values
// are worked out by hand from the reference manual's field layouts.
#include <gtest/gtest.h>

#include <cstdint>

#include "reg_fields.h"
#include "stm32f407_regs.h"  // its offset assertions hold on this host too

namespace r = bhal::reg;

namespace {

constexpr uint32_t kHse = 12000000U;
constexpr uint32_t kHsi = 16000000U;

// ---- PLL ---------------------------------------------------------------------

TEST(TargetPll, FirmwareSettingsFromHse) {
  // M=6 bits 5..0, N=96 bits 14..6, P=2 -> 00 in bits 17..16, HSE bit 22,
  // Q=4 bits 27..24.
  const r::Encoded e = r::pllcfgr_value(6, 96, 2, 4, true);
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(e.value, 0x04401806U);
  EXPECT_TRUE(r::pll_within_limits(kHse, 6, 96, 2, 4));
  // Reserved bit 29 is set out of reset and kept; it must not disturb the read-back.
  EXPECT_EQ(r::pll_p_hz(e.value | (1U << 29), kHse, kHsi), 96000000U);
  // The same fields from the HSI would feed the VCO 2.67 MHz, beyond what the
  // layer sets up: read back as no clock rather than as a wrong one.
  EXPECT_EQ(r::pll_p_hz(e.value & ~r::kPllcfgrSrcHse, kHse, kHsi), 0U);
  EXPECT_EQ(r::pll_p_hz(r::pllcfgr_value(8, 96, 2, 4, false).value, kHse, kHsi), 96000000U);
}

TEST(TargetPll, PDivisorCodes) {
  const struct {
    uint32_t p, code;
  } rows[] = {{2, 0}, {4, 1}, {6, 2}, {8, 3}};
  for (const auto &row : rows) {
    const r::Encoded e = r::pllcfgr_value(6, 96, row.p, 4, true);
    ASSERT_TRUE(e.ok) << row.p;
    EXPECT_EQ((e.value >> 16) & 3U, row.code) << row.p;
    EXPECT_EQ(r::pll_p_hz(e.value, kHse, kHsi), 192000000U / row.p) << row.p;
  }
}

TEST(TargetPll, FieldsOutOfRangeAreRefused) {
  const struct {
    uint32_t m, n, p, q;
  } rows[] = {{1, 96, 2, 4}, {64, 96, 2, 4}, {6, 49, 2, 4}, {6, 433, 2, 4},
              {6, 96, 3, 4}, {6, 96, 0, 4},  {6, 96, 2, 1},  {6, 96, 2, 16}};
  for (const auto &row : rows) {
    EXPECT_FALSE(r::pllcfgr_value(row.m, row.n, row.p, row.q, true).ok)
        << row.m << " " << row.n << " " << row.p << " " << row.q;
  }
}

TEST(TargetPll, OperatingLimits) {
  const struct {
    uint32_t m, n, p, q;
    bool ok;
    const char *why;
  } rows[] = {
      {6, 96, 2, 4, true, "the board's settings"},
      {4, 64, 2, 4, false, "VCO input 3 MHz"},
      {13, 96, 2, 4, false, "VCO input below 1 MHz"},
      {6, 40, 2, 2, false, "VCO 80 MHz"},
      {6, 200, 2, 9, false, "system clock 200 MHz"},
      {6, 96, 2, 2, false, "48 MHz output at 96 MHz"},
      {6, 168, 2, 7, true, "168 MHz, 48 MHz output"},
  };
  for (const auto &row : rows) {
    EXPECT_EQ(r::pll_within_limits(kHse, row.m, row.n, row.p, row.q), row.ok) << row.why;
  }
}

// ---- Bus dividers and flash --------------------------------------------------

TEST(TargetClocks, FirmwareDividers) {
  // AHB /2: HPRE 1000; APB1 /2: PPRE1 100; APB2 /1: PPRE2 000.
  const r::Encoded e = r::cfgr_dividers(2, 2, 1);
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(e.value, (0x8U << 4) | (0x4U << 10));
  EXPECT_EQ(r::ahb_divisor(e.value), 2U);
  EXPECT_EQ(r::apb1_divisor(e.value), 2U);
  EXPECT_EQ(r::apb2_divisor(e.value), 1U);
  // 96 MHz system clock: HCLK 48, PCLK1 24, APB1 timers 48, PCLK2 48.
  const uint32_t hclk = 96000000U / r::ahb_divisor(e.value);
  const uint32_t pclk1 = hclk / r::apb1_divisor(e.value);
  EXPECT_EQ(r::apb_timer_hz(pclk1, r::apb1_divisor(e.value)), 48000000U);
  EXPECT_EQ(r::apb_timer_hz(hclk / r::apb2_divisor(e.value), r::apb2_divisor(e.value)), 48000000U);
  EXPECT_TRUE(r::buses_within_limits(hclk, pclk1, hclk));
  EXPECT_FALSE(r::buses_within_limits(96000000U, 48000000U, 96000000U));
}

TEST(TargetClocks, EveryDivisorRoundTrips) {
  for (uint32_t d : {1U, 2U, 4U, 8U, 16U, 64U, 128U, 256U, 512U}) {
    const r::Encoded e = r::hpre_bits(d);
    ASSERT_TRUE(e.ok) << d;
    EXPECT_EQ(r::ahb_divisor(e.value << 4), d);
  }
  for (uint32_t d : {1U, 2U, 4U, 8U, 16U}) {
    const r::Encoded e = r::ppre_bits(d);
    ASSERT_TRUE(e.ok) << d;
    EXPECT_EQ(r::apb1_divisor(e.value << 10), d);
    EXPECT_EQ(r::apb2_divisor(e.value << 13), d);
  }
  // The AHB prescaler has no 32; neither bus divides by 3 or 0.
  for (uint32_t d : {0U, 3U, 32U, 1024U}) EXPECT_FALSE(r::hpre_bits(d).ok) << d;
  for (uint32_t d : {0U, 3U, 32U}) EXPECT_FALSE(r::ppre_bits(d).ok) << d;
  EXPECT_FALSE(r::cfgr_dividers(2, 3, 1).ok);
}

TEST(TargetClocks, FlashLatency) {
  const struct {
    uint32_t hclk, ws;
  } rows[] = {{16000000U, 0}, {30000000U, 0}, {30000001U, 1}, {48000000U, 1},
              {60000000U, 1}, {60000001U, 2}, {168000000U, 5}};
  for (const auto &row : rows) EXPECT_EQ(r::flash_latency_needed(row.hclk), row.ws) << row.hclk;
  // One wait state, prefetch and both caches.
  const r::Encoded acr = r::flash_acr(1, true, true, true);
  ASSERT_TRUE(acr.ok);
  EXPECT_EQ(acr.value, 0x701U);
  EXPECT_FALSE(r::flash_acr(8, false, false, false).ok);
}

// ---- bxCAN -------------------------------------------------------------------

TEST(TargetCan, BitTimingOfBothControllers) {
  const struct {
    const char *name;
    uint32_t bs1, bs2, btr, permille;
  } rows[] = {
      // BRP 15, TS1 7, TS2 2: 1 + 8 + 3 quanta, sampled after 9 of 12.
      {"CAN1", 8, 3, 0x0027000FU, 750},
      // TS1 9, TS2 0: 1 + 10 + 1 quanta, sampled after 11 of 12.
      {"CAN2", 10, 1, 0x0009000FU, 917},
  };
  for (const auto &row : rows) {
    const r::Encoded e = r::can_btr(16, 1, row.bs1, row.bs2, 0);
    ASSERT_TRUE(e.ok) << row.name;
    EXPECT_EQ(e.value, row.btr) << row.name;
    EXPECT_EQ(r::can_bit_rate(24000000U, e.value), 125000U) << row.name;
    EXPECT_EQ(r::can_sample_point_permille(e.value), row.permille) << row.name;
  }
}

TEST(TargetCan, ModesAndLimits) {
  EXPECT_EQ(r::can_btr(1, 4, 16, 8, 3).value, 0xC37F0000U);  // LBKM, SILM, every field at its top
  EXPECT_EQ(r::can_btr(1024, 1, 1, 1, 1).value, 0x400003FFU);
  const struct {
    uint32_t presc, sjw, bs1, bs2, mode;
  } bad[] = {{0, 1, 8, 3, 0},  {1025, 1, 8, 3, 0}, {16, 0, 8, 3, 0}, {16, 5, 8, 3, 0},
             {16, 1, 0, 3, 0}, {16, 1, 17, 3, 0},  {16, 1, 8, 9, 0}, {16, 1, 8, 3, 4}};
  for (const auto &b : bad) {
    EXPECT_FALSE(r::can_btr(b.presc, b.sjw, b.bs1, b.bs2, b.mode).ok)
        << b.presc << " " << b.sjw << " " << b.bs1 << " " << b.bs2 << " " << b.mode;
  }
}

// A received frame's identifier register passes a 32-bit mask filter when it
// agrees with FR1 wherever FR2 has a one.
bool passes(uint32_t rir, const r::FilterWords &w) { return ((rir ^ w.fr1) & w.fr2 & ~1U) == 0U; }

TEST(TargetCan, FilterBankWords) {
  // CAN1, bank 0: identifier and mask 0, so every frame passes.
  const r::FilterWords any = r::can_filter_words(0, 0, 0, 0, true);
  EXPECT_EQ(any.fr1, 0U);
  EXPECT_EQ(any.fr2, 0U);
  EXPECT_TRUE(passes(r::can_ext_id_word(0x1ABCDEF0U), any));
  EXPECT_TRUE(passes(0x123U << 21, any));

  // CAN2, bank 14, as the firmware fills it: the command frame's extended
  // identifier with IDE, and the 29-bit all-ones mask without the shift.
  const uint32_t id_word = (0x0A105695U << 3) | 0x4U;
  const r::FilterWords cmd =
      r::can_filter_words(id_word >> 16, id_word & 0xFFFFU, 0x1FFFU, 0xFFFFU, true);
  EXPECT_EQ(cmd.fr1, 0x5082B4ACU);
  EXPECT_EQ(cmd.fr2, 0x1FFFFFFFU);
  EXPECT_EQ(r::can_ext_id_word(0x0A105695U), cmd.fr1);
  EXPECT_TRUE(passes(r::can_ext_id_word(0x0A105695U), cmd));
  EXPECT_FALSE(passes(r::can_ext_id_word(0x0A105696U), cmd));
  EXPECT_FALSE(passes(r::can_ext_id_word(0x0A100100U), cmd));
  EXPECT_FALSE(passes(0x0A105695U << 3, cmd));  // same bits as a standard frame: IDE differs
  // That mask leaves identifier bits 28..26 uncompared.
  EXPECT_TRUE(passes(r::can_ext_id_word(0x0A105695U | (7U << 26)), cmd));

  // 16-bit scale: two filters per register, low half first.
  const r::FilterWords half = r::can_filter_words(0x1111, 0x2222, 0x3333, 0x4444, false);
  EXPECT_EQ(half.fr1, 0x44442222U);
  EXPECT_EQ(half.fr2, 0x33331111U);
}

// ---- USART -------------------------------------------------------------------

TEST(TargetUsart, BaudRateRegister) {
  // 48 MHz / (16 x 9600) = 312.5: mantissa 312, fraction 8/16.
  const r::Encoded e16 = r::usart_brr(48000000U, 9600, 16);
  ASSERT_TRUE(e16.ok);
  EXPECT_EQ(e16.value, (312U << 4) | 8U);
  EXPECT_EQ(r::usart_baud(48000000U, e16.value, false), 9600U);
  // Oversampling by 8: 625 exactly, fraction 0, bit 3 clear.
  const r::Encoded e8 = r::usart_brr(48000000U, 9600, 8);
  ASSERT_TRUE(e8.ok);
  EXPECT_EQ(e8.value, 625U << 4);
  EXPECT_EQ(r::usart_baud(48000000U, e8.value, true), 9600U);
  // Rounded to the nearest sixteenth: 24 MHz at 115200 is 13.02.
  EXPECT_EQ(r::usart_brr(24000000U, 115200, 16).value, 208U);
  // Oversampling 8 keeps bit 3 clear even when the fraction rounds high.
  EXPECT_EQ(r::usart_brr(48000000U, 115200, 8).value & 0x8U, 0U);
}

TEST(TargetUsart, ImpossibleRatesAreRefused) {
  EXPECT_FALSE(r::usart_brr(48000000U, 0, 16).ok);
  EXPECT_FALSE(r::usart_brr(48000000U, 9600, 4).ok);
  EXPECT_FALSE(r::usart_brr(1000000U, 115200, 16).ok);  // divider below 1
  EXPECT_FALSE(r::usart_brr(84000000U, 1000, 16).ok);   // mantissa beyond 12 bits
}

// ---- Timers ------------------------------------------------------------------

TEST(TargetTimers, PrescalersAndPeriods) {
  const struct {
    const char *name;
    uint32_t psc, arr;
    bool counter32;
    uint64_t cycles;  // timer clock cycles per update at 48 MHz
  } rows[] = {
      {"TIM2 fans, 14851.5 Hz", 31, 100, true, 3232},
      {"TIM3 lights, 8.082 ms", 3840, 100, false, 387941},
      {"TIM4 lights", 3840, 100, false, 387941},
      {"TIM5 periodic tick, 66.754 ms", 1000, 3200, true, 3204201},
  };
  for (const auto &row : rows) {
    const r::Encoded psc = r::tim_psc(row.psc);
    const r::Encoded arr = r::tim_arr(row.arr, row.counter32);
    ASSERT_TRUE(psc.ok && arr.ok) << row.name;
    EXPECT_EQ(psc.value, row.psc) << row.name;
    EXPECT_EQ(arr.value, row.arr) << row.name;
    EXPECT_EQ(r::tim_update_cycles(psc.value, arr.value), row.cycles) << row.name;
  }
  EXPECT_NEAR(static_cast<double>(r::tim_update_cycles(1000, 3200)) / 48e6, 0.066754, 1e-6);
  EXPECT_FALSE(r::tim_psc(0x10000).ok);
  EXPECT_FALSE(r::tim_arr(0x10000, false).ok);  // TIM3 and TIM4 count to 16 bits
  EXPECT_TRUE(r::tim_arr(0x10000, true).ok);
  EXPECT_FALSE(r::tim_arr(0, true).ok);  // a zero reload never updates
}

TEST(TargetTimers, ChannelsAndPwmMode) {
  const struct {
    uint32_t channel;
    bool ok;
    uint32_t index;
  } rows[] = {{0, true, 0}, {4, true, 1}, {8, true, 2}, {12, true, 3}, {2, false, 0}, {16, false, 0}};
  for (const auto &row : rows) {
    const r::Encoded e = r::tim_channel_index(row.channel);
    EXPECT_EQ(e.ok, row.ok) << row.channel;
    if (row.ok) {
      EXPECT_EQ(e.value, row.index) << row.channel;
    }
  }
  // PWM mode 1 (OCxM 110) with the compare preloaded (OCxPE).
  EXPECT_EQ(r::tim_ccmr_output(6, false).value, 0x68U);
  EXPECT_EQ(r::tim_ccmr_output(7, true).value, 0x7CU);
  EXPECT_FALSE(r::tim_ccmr_output(8, false).ok);
}

// ---- ADC ---------------------------------------------------------------------

TEST(TargetAdc, FiveRanksOfTheTemperatureScan) {
  bhal::reg::Smpr smpr{0, 0};
  bhal::reg::Sqr sqr{0, 0, 0};
  ASSERT_TRUE(r::adc_set_length(sqr, 5));
  for (uint32_t rank = 1; rank <= 5; rank++) {
    const uint32_t channel = 9 + rank;
    ASSERT_TRUE(r::adc_set_sample_time(smpr, channel, 15)) << rank;
    ASSERT_TRUE(r::adc_set_rank(sqr, rank, channel)) << rank;
  }
  // Channels 10..14 at 15 cycles (code 001) in SMPR1's first five fields.
  EXPECT_EQ(smpr.smpr1, 0x1249U);
  EXPECT_EQ(smpr.smpr2, 0U);
  // Ranks 1..5 = channels 10..14, five bits each; L = 4 (five conversions).
  EXPECT_EQ(sqr.sqr3, 10U | (11U << 5) | (12U << 10) | (13U << 15) | (14U << 20));
  EXPECT_EQ(sqr.sqr3, 0x00E6B16AU);
  EXPECT_EQ(sqr.sqr2, 0U);
  EXPECT_EQ(sqr.sqr1, 0x00400000U);
}

TEST(TargetAdc, SampleTimesRanksAndClock) {
  const uint32_t cycles[] = {3, 15, 28, 56, 84, 112, 144, 480};
  for (uint32_t code = 0; code < 8; code++) {
    const r::Encoded e = r::adc_smp_code(cycles[code]);
    ASSERT_TRUE(e.ok) << cycles[code];
    EXPECT_EQ(e.value, code);
  }
  EXPECT_FALSE(r::adc_smp_code(4).ok);

  // A rank in SQR2 or SQR1 does not disturb the length or other ranks.
  bhal::reg::Sqr sqr{0x00400000U, 0, 0};
  ASSERT_TRUE(r::adc_set_rank(sqr, 7, 18));
  ASSERT_TRUE(r::adc_set_rank(sqr, 16, 3));
  EXPECT_EQ(sqr.sqr2, 18U);
  EXPECT_EQ(sqr.sqr1, 0x00400000U | (3U << 15));
  EXPECT_FALSE(r::adc_set_rank(sqr, 0, 1));
  EXPECT_FALSE(r::adc_set_rank(sqr, 17, 1));
  EXPECT_FALSE(r::adc_set_rank(sqr, 1, 19));
  bhal::reg::Smpr smpr{0, 0};
  ASSERT_TRUE(r::adc_set_sample_time(smpr, 9, 480));
  EXPECT_EQ(smpr.smpr2, 7U << 27);
  EXPECT_FALSE(r::adc_set_sample_time(smpr, 19, 3));

  // PCLK2 / 8 = 6 MHz: ADCPRE 11.
  EXPECT_EQ(r::adc_adcpre(8).value, 3U);
  EXPECT_EQ(r::adc_adcpre(2).value, 0U);
  EXPECT_FALSE(r::adc_adcpre(3).ok);
  EXPECT_TRUE(r::adc_clock_within_limits(48000000U / 8));
  EXPECT_FALSE(r::adc_clock_within_limits(84000000U / 2));
  EXPECT_EQ(r::adc_res(12).value, 0U);
  EXPECT_FALSE(r::adc_res(16).ok);
}

// ---- Watchdog and calendar ---------------------------------------------------

TEST(TargetWatchdog, PrescalerAndReload) {
  const r::Encoded pr = r::iwdg_pr(256);
  const r::Encoded rlr = r::iwdg_rlr(4095);
  ASSERT_TRUE(pr.ok && rlr.ok);
  EXPECT_EQ(pr.value, 6U);
  EXPECT_EQ(rlr.value, 0xFFFU);
  // 4096 x 256 LSI cycles: 32.768 s at the nominal 32 kHz.
  EXPECT_EQ(r::iwdg_timeout_lsi_cycles(pr.value, rlr.value), 1048576U);
  EXPECT_DOUBLE_EQ(r::iwdg_timeout_lsi_cycles(pr.value, rlr.value) / 32000.0, 32.768);
  const uint32_t divisors[] = {4, 8, 16, 32, 64, 128, 256};
  for (uint32_t code = 0; code < 7; code++) EXPECT_EQ(r::iwdg_pr(divisors[code]).value, code);
  for (uint32_t d : {0U, 2U, 48U, 512U}) EXPECT_FALSE(r::iwdg_pr(d).ok) << d;
  EXPECT_FALSE(r::iwdg_rlr(4096).ok);
}

TEST(TargetCalendar, PrescalerTimeAndDate) {
  const r::Encoded prer = r::rtc_prer(127, 255);
  ASSERT_TRUE(prer.ok);
  EXPECT_EQ(prer.value, 0x007F00FFU);
  // One calendar second per 32768 LSI cycles: 1.024 s at 32 kHz.
  EXPECT_EQ(r::rtc_clock_cycles_per_second(prer.value), 32768U);
  EXPECT_FALSE(r::rtc_prer(128, 255).ok);
  EXPECT_FALSE(r::rtc_prer(127, 0x8000).ok);

  EXPECT_EQ(r::rtc_tr(0, 0, 0).value, 0U);
  EXPECT_EQ(r::rtc_tr(0x23, 0x59, 0x58).value, 0x00235958U);
  // Monday 1 January of year 00: weekday 1 in bits 15..13, month 1, date 1.
  const r::Encoded dr = r::rtc_dr(0x00, 0x01, 0x01, 1);
  ASSERT_TRUE(dr.ok);
  EXPECT_EQ(dr.value, 0x00002101U);
  EXPECT_FALSE(r::rtc_tr(0x24, 0, 0).ok);
  EXPECT_FALSE(r::rtc_tr(0, 0x5A, 0).ok);
  EXPECT_FALSE(r::rtc_dr(0, 0x13, 1, 1).ok);
  EXPECT_FALSE(r::rtc_dr(0, 1, 0, 1).ok);
  EXPECT_FALSE(r::rtc_dr(0, 1, 1, 0).ok);
  EXPECT_EQ(r::to_bcd(59), 0x59U);
  EXPECT_EQ(r::from_bcd(0x59), 59U);
}

// ---- DMA, NVIC, SysTick ------------------------------------------------------

TEST(TargetDma, StreamFlagsAndControl) {
  const uint32_t shifts[8] = {0, 6, 16, 22, 0, 6, 16, 22};
  for (uint32_t s = 0; s < 8; s++) EXPECT_EQ(stm32f407::dma::isr::stream_shift(s), shifts[s]) << s;
  // Serial reception: channel 4, peripheral to memory, memory increment,
  // bytes, circular, low priority.
  EXPECT_EQ(r::dma_sxcr(4, 0, false, true, 1, 1, true, 0).value, 0x08000500U);
  // Converter: channel 1, half-words both sides, memory increment, normal.
  EXPECT_EQ(r::dma_sxcr(1, 0, false, true, 2, 2, false, 0).value, 0x02002C00U);
  EXPECT_FALSE(r::dma_sxcr(0, 2, true, true, 4, 4, true, 0).ok);  // memory to memory cannot circle
  EXPECT_FALSE(r::dma_sxcr(8, 0, false, true, 1, 1, false, 0).ok);
  EXPECT_FALSE(r::dma_sxcr(0, 0, false, true, 3, 1, false, 0).ok);
}

TEST(TargetCortex, PriorityEncodingAndTick) {
  // Four preemption bits: PRIGROUP 3, priority in the byte's top nibble.
  EXPECT_EQ(r::nvic_prigroup(4), 3U);
  EXPECT_EQ(r::nvic_prigroup(2), 5U);
  EXPECT_EQ(r::nvic_priority_byte(3, 15, 0), 0xF0U);
  EXPECT_EQ(r::nvic_priority_byte(3, 0, 0), 0x00U);
  EXPECT_EQ(r::nvic_priority_byte(3, 5, 3), 0x50U);  // no sub-priority bits to take the 3
  EXPECT_EQ(r::nvic_priority_byte(5, 1, 1), 0x50U);  // two preemption, two sub-priority bits
  EXPECT_EQ(r::nvic_priority_byte(7, 0, 9), 0x90U);  // all sub-priority
  // 1 ms tick: 48 000 core cycles after the clock set-up, 16 000 before.
  EXPECT_EQ(r::systick_load(48000000U, 1000).value, 47999U);
  EXPECT_EQ(r::systick_load(16000000U, 1000).value, 15999U);
  EXPECT_FALSE(r::systick_load(168000000U, 1).ok);  // beyond 24 bits
  EXPECT_FALSE(r::systick_load(48000000U, 0).ok);
}

}  // namespace
