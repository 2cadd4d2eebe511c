// The DMA, USART and ADC models and their board-layer operations, driven by
// small programs on the firmware's fiber that use the board's own set-up
// routines, or by the models alone.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "adc.h"
#include "core/bus.h"
#include "core/kernel.h"
#include "core/ops.h"
#include "dma.h"
#include "gpio.h"
#include "main.h"
#include "models/adc.h"
#include "models/dma.h"
#include "models/gpio.h"
#include "models/rcc.h"
#include "models/usart.h"
#include "stm32f407_dma2_requests.h"
#include "usart.h"
#include "world/analog.h"
#include "world/serial_line.h"

void SystemClock_Config(void);  // the board's clock tree (main module)

namespace {

using sim::Time;

struct Irq {
  Time t;
  int irqn;
};
std::vector<Irq> g_irqs;
const std::array<sim::Kernel::Handler, sim::kVectorCount> *g_board_table = nullptr;
std::array<sim::Kernel::Handler, sim::kVectorCount> g_table{};

// Each recorded line logs its entry, then runs the board's handler.
template <int IRQN>
void recorded() {
  g_irqs.push_back({sim::kernel().now(), IRQN});
  sim::Kernel::Handler h = (*g_board_table)[static_cast<size_t>(sim::vector_of(IRQN))];
  if (h != nullptr) h();
}

void (*g_program)() = nullptr;
void entry() {
  if (g_program != nullptr) g_program();
  for (;;) sim::kernel().idle();
}

// Waits on the fiber, letting time pass.
void wait_until(Time t) {
  while (sim::kernel().now() < t) sim::kernel().idle();
}

// Clock tree, pins, DMA and USART1 as the board sets them up.
void serial_setup() {
  (void)HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();
  MX_DMA_Init();
  MX_USART1_UART_Init();
}

class Models : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::clear_faults();
    sim::Kernel &k = sim::kernel();
    if (g_board_table == nullptr) g_board_table = k.vector_table();
    g_table = *g_board_table;
    g_table[static_cast<size_t>(sim::vector_of(USART1_IRQn))] = &recorded<USART1_IRQn>;
    g_table[static_cast<size_t>(sim::vector_of(ADC_IRQn))] = &recorded<ADC_IRQn>;
    g_table[static_cast<size_t>(sim::vector_of(DMA2_Stream2_IRQn))] = &recorded<DMA2_Stream2_IRQn>;
    g_table[static_cast<size_t>(sim::vector_of(DMA2_Stream3_IRQn))] = &recorded<DMA2_Stream3_IRQn>;
    g_table[static_cast<size_t>(sim::vector_of(DMA2_Stream7_IRQn))] = &recorded<DMA2_Stream7_IRQn>;
    k.set_vector_table(&g_table, k.default_handler());
    k.set_entry(&entry);
    g_irqs.clear();
  }
  void TearDown() override {
    g_program = nullptr;
    sim::clear_faults();
  }
  void boot(void (*program)()) {
    g_program = program;
    sim::kernel().power_on();
  }
  static void run_until(Time t) { sim::kernel().run_until(t); }
  static Time now() { return sim::kernel().now(); }
  static std::vector<Time> irq_times(int irqn) {
    std::vector<Time> out;
    for (const Irq &i : g_irqs) {
      if (i.irqn == irqn) out.push_back(i.t);
    }
    return out;
  }
  static void send(std::initializer_list<uint8_t> bytes) {
    const std::vector<uint8_t> v(bytes);
    sim::monitor_line().send(v.data(), v.size());
  }
};

// 9600 baud, 8N1: ten bits of 5000 PCLK2 cycles at 48 MHz.
constexpr Time kChar = 50000;
constexpr Time kArmed = sim::ms(200);

HAL_StatusTypeDef g_first = HAL_ERROR, g_second = HAL_ERROR, g_after_abort = HAL_ERROR;
uint32_t g_left_after_abort = 0;

void armed_reception() {
  serial_setup();
  wait_until(kArmed);
  (void)HAL_UART_Receive_DMA(&huart1, ImdRx, 8);
}

TEST_F(Models, CharacterLandsOneFrameAfterItStarts) {
  boot(&armed_reception);
  run_until(kArmed + sim::ms(1));
  EXPECT_EQ(sim::rcc().pclk2_hz(), 48000000U);
  EXPECT_EQ(sim::usart1().brr(), 5000U);
  const Time t0 = now();
  send({0x42});
  run_until(t0 + kChar - 1);
  EXPECT_EQ(sim::dma2().counter(2), 8U);
  EXPECT_EQ(ImdRx[0], 0U);
  run_until(t0 + kChar);
  EXPECT_EQ(sim::dma2().counter(2), 7U);
  EXPECT_EQ(ImdRx[0], 0x42U);
  // 1.0417 ms a character, back to back.
  EXPECT_EQ(sim::monitor_line().char_time(), kChar);
  EXPECT_NEAR(sim::to_seconds(kChar), 1.0417e-3, 1e-7);
}

TEST_F(Models, CircularReceptionRaisesHalfAndCompleteEveryRound) {
  boot(&armed_reception);
  run_until(kArmed + sim::ms(1));
  const Time t0 = now();
  const uint8_t bytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  sim::monitor_line().send(bytes, sizeof bytes);
  run_until(t0 + 10 * kChar);
  EXPECT_EQ(sim::dma2().counter(2), 6U);  // counts down and reloads at each round
  run_until(t0 + 16 * kChar + 1);
  const std::vector<Time> want = {t0 + 4 * kChar, t0 + 8 * kChar, t0 + 12 * kChar, t0 + 16 * kChar};
  EXPECT_EQ(irq_times(DMA2_Stream2_IRQn), want);
  EXPECT_EQ(sim::dma2().counter(2), 8U);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ImdRx[i], 8 + i) << i;
  for (int i = 8; i < 12; ++i) EXPECT_EQ(ImdRx[i], 0U) << i;
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX);
  EXPECT_TRUE(irq_times(USART1_IRQn).empty());
}

void busy_then_abort() {
  serial_setup();
  wait_until(kArmed);
  g_first = HAL_UART_Receive_DMA(&huart1, ImdRx, 8);
  g_second = HAL_UART_Receive_DMA(&huart1, ImdRx, 8);
  wait_until(kArmed + sim::ms(10));  // three characters arrive meanwhile
  (void)HAL_UART_AbortReceive(&huart1);
  g_left_after_abort = __HAL_DMA_GET_COUNTER(&hdma_usart1_rx);
  g_after_abort = HAL_UART_Receive_DMA(&huart1, ImdRx, 8);
}

TEST_F(Models, ReceiveAnswersBusyWhileArmedAndAbortKeepsTheCount) {
  g_first = g_second = g_after_abort = HAL_ERROR;
  boot(&busy_then_abort);
  run_until(kArmed + sim::ms(1));
  send({0xA1, 0xA2, 0xA3});
  run_until(kArmed + sim::ms(20));
  EXPECT_EQ(g_first, HAL_OK);
  EXPECT_EQ(g_second, HAL_BUSY);
  EXPECT_EQ(g_left_after_abort, 5U);
  EXPECT_EQ(g_after_abort, HAL_OK);
  // A stopped stream reports nothing: no interrupt came from the abort.
  EXPECT_TRUE(irq_times(DMA2_Stream2_IRQn).empty());
}

void abort_only() {
  serial_setup();
  wait_until(kArmed);
  (void)HAL_UART_Receive_DMA(&huart1, ImdRx, 8);
  (void)HAL_UART_AbortReceive(&huart1);
}

TEST_F(Models, UnreadCharacterOverrunsAndRaisesNothingWithoutTheErrorInterrupt) {
  boot(&abort_only);
  run_until(kArmed + sim::ms(1));
  send({0x11, 0x22, 0x33});
  sim::monitor_line().send_fault(sim::SerialFault::Framing);
  run_until(kArmed + sim::ms(10));
  sim::Usart &u = sim::usart1();
  EXPECT_NE(u.sr() & sim::Usart::ORE, 0U);
  EXPECT_NE(u.sr() & sim::Usart::RXNE, 0U);
  EXPECT_EQ(u.overruns(), 3U);
  // The first character stays in DR; the later ones are lost.
  EXPECT_EQ(u.read_dr(), 0x11U);
  EXPECT_TRUE(irq_times(USART1_IRQn).empty());
  EXPECT_EQ(sim::dma2().counter(2), 8U);
}

// A faulty character during a DMA reception: the error interrupt ends the
// reception, and the board's error callback arms it again at once.
TEST_F(Models, ReceiveErrorEndsTheReceptionAndTheCallbackRearms) {
  for (sim::SerialFault f : {sim::SerialFault::Framing, sim::SerialFault::Noise}) {
    SCOPED_TRACE(f == sim::SerialFault::Framing ? "framing" : "noise");
    g_irqs.clear();
    boot(&armed_reception);
    run_until(kArmed + sim::ms(1));
    const Time t0 = now();
    send({0x01, 0x02});
    sim::monitor_line().send_fault(f, 0x5A);
    send({0x0A, 0x0B});
    run_until(t0 + 3 * kChar);
    EXPECT_EQ(irq_times(USART1_IRQn), std::vector<Time>{t0 + 3 * kChar});
    EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX);
    EXPECT_EQ(huart1.ErrorCode, HAL_UART_ERROR_NONE);
    EXPECT_EQ(sim::dma2().counter(2), 8U);  // a fresh round
    run_until(t0 + 5 * kChar);
    EXPECT_EQ(ImdRx[0], 0x0AU);
    EXPECT_EQ(ImdRx[1], 0x0BU);
    EXPECT_EQ(sim::usart1().sr() & sim::Usart::kErrors, 0U);
  }
}

// The receiver samples at its own rate; a line off by more than it
// tolerates arrives as framing errors.
TEST_F(Models, WrongBaudSettingShowsUpAsFramingErrors) {
  struct Case {
    uint32_t baud;
    uint32_t oversampling;
    uint32_t brr;  // as the set-up computes it from PCLK2
    bool errors;
  };
  const Case cases[] = {
      {9600, UART_OVERSAMPLING_16, 5000, false},
      {9400, UART_OVERSAMPLING_16, 5106, false},  // 2.1 % slow: tolerated
      {9000, UART_OVERSAMPLING_16, 5333, true},
      {19200, UART_OVERSAMPLING_16, 2500, true},
      // By 8: the divider in eighths, its fraction in bits 2..0 (5000 = 625 << 3).
      {9600, UART_OVERSAMPLING_8, (625U << 4) | 0U, false},
      {4800, UART_OVERSAMPLING_8, (1250U << 4) | 0U, true},
  };
  static Case s_case;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.baud << " by " << c.oversampling);
    s_case = c;
    g_irqs.clear();
    boot([] {
      (void)HAL_Init();
      SystemClock_Config();
      MX_GPIO_Init();
      MX_DMA_Init();
      MX_USART1_UART_Init();
      huart1.Init.BaudRate = s_case.baud;
      huart1.Init.OverSampling = s_case.oversampling;
      (void)HAL_UART_Init(&huart1);
      wait_until(kArmed);
      (void)HAL_UART_Receive_DMA(&huart1, ImdRx, 8);
    });
    for (int i = 1; i <= 5; ++i) sim::analog().set_code(i, static_cast<uint16_t>(1000 + i));
    sim::analog().set_noise(8, 42);
    run_until(kArmed + sim::ms(1));
    EXPECT_EQ(sim::usart1().brr(), c.brr);
    const Time sent = now();
    send({0x10, 0x20, 0x30, 0x40});
    run_until(kArmed + sim::ms(10));
    // Errors interrupt at their characters; a clean line only once it has
    // been idle for a character time after the last one.
    bool early = false;
    for (const Time t : irq_times(USART1_IRQn)) early = early || t < sent + 5 * kChar;
    EXPECT_EQ(early, c.errors);
    EXPECT_FALSE(irq_times(USART1_IRQn).empty());
    // Each faulty character ends the round it landed in: none reaches byte 1.
    EXPECT_EQ(ImdRx[1], c.errors ? 0x00U : 0x20U);
  }
}

TEST_F(Models, TransmitStreamIsSetUpAndNeverStarted) {
  boot(&armed_reception);
  run_until(kArmed + sim::ms(1));
  send({1, 2, 3, 4, 5, 6, 7, 8, 9});
  run_until(kArmed + sim::ms(20));
  const sim::Dma::Config &c = sim::dma2().config(7);
  EXPECT_TRUE(c.mem_to_periph);
  EXPECT_FALSE(c.circular);
  EXPECT_EQ(c.channel, hdma_usart1_tx.Init.Channel);  // its value: BoardStreamsAreSetToTheChannelsOfTheirRequests
  EXPECT_FALSE(sim::dma2().enabled(7));
  EXPECT_EQ(hdma_usart1_tx.State, HAL_DMA_STATE_READY);
  EXPECT_TRUE(irq_times(DMA2_Stream7_IRQn).empty());
  const sim::Dma::Config &r = sim::dma2().config(2);
  EXPECT_TRUE(r.circular);
  EXPECT_FALSE(r.mem_to_periph);
  EXPECT_EQ(r.msize, 1U);
}

// Without the DMA2 clock the stream registers ignore their writes: EN reads
// back 0, so the start fails and nothing is ever delivered.
TEST_F(Models, StreamWithoutItsClockNeverDelivers) {
  g_first = HAL_OK;
  boot([] {
    (void)HAL_Init();
    SystemClock_Config();
    MX_GPIO_Init();
    MX_USART1_UART_Init();  // before MX_DMA_Init: no DMA2 clock yet
    wait_until(kArmed);
    g_first = HAL_UART_Receive_DMA(&huart1, ImdRx, 8);
  });
  run_until(kArmed + sim::ms(1));
  send({1, 2, 3, 4, 5, 6, 7, 8});
  run_until(kArmed + sim::ms(20));
  EXPECT_EQ(g_first, HAL_ERROR);
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_READY);
  EXPECT_FALSE(sim::dma2().enabled(2));
  EXPECT_EQ(ImdRx[0], 0U);
  EXPECT_TRUE(irq_times(DMA2_Stream2_IRQn).empty());
}

// --- ADC2 -----------------------------------------------------------------

// The board's converter set-up with another prescaler and sampling time.
uint32_t g_prescaler = ADC_CLOCK_SYNC_PCLK_DIV8;
uint32_t g_sampling = ADC_SAMPLETIME_15CYCLES;
// Among the firmware's data: the memory the DMA reaches.
__attribute__((section("fw_data"))) uint16_t g_buffer[10] = {};
Time g_t0 = 0;

// Models alone, no firmware set-up: the stream and the converter clocked,
// the inputs 1001..1005 on PC0..PC4, which reach the converter only in
// analogue mode.
void clock_converter_and_inputs() {
  sim::rcc().gate(BHAL_CLK_DMA2, true);
  sim::rcc().gate(BHAL_CLK_ADC2, true);
  sim::rcc().gate(BHAL_CLK_GPIOC, true);
  sim::gpio().configure(2, 0x1FU, sim::Gpio::Analog, 0, 0, 0);
  for (int i = 1; i <= 5; ++i) sim::analog().set_code(i, static_cast<uint16_t>(1000 + i));
}

// Models alone: stream 3 as the converter's (channel 1, half-words into
// g_buffer, cleared first), started for `items`.
bool arm_converter_stream(uint32_t items, bool circular = false) {
  sim::Dma::Config c;
  c.channel = 1;
  c.msize = 2;
  c.circular = circular;
  sim::dma2().configure(3, c);
  std::memset(g_buffer, 0, sizeof g_buffer);
  return sim::dma2().enable(3, g_buffer, items, sim::Dma::TCIE);
}

// A scan of five ranks at PCLK2 / 8.
sim::Adc::Setup five_rank_scan() {
  sim::Adc::Setup s;
  s.prescaler = 8;
  s.scan = true;
  s.length = 5;
  return s;
}

// The five ranks on channels 10 to 14 (the board's inputs), requests kept
// after each last transfer, into a circular stream of five: ready for starts.
void scan_channels_10_to_14_into_a_circular_stream() {
  ASSERT_TRUE(arm_converter_stream(5, true));
  sim::Adc &a = sim::adc2();
  sim::Adc::Setup s = five_rank_scan();
  s.dds = true;
  a.setup(s);
  for (uint32_t r = 1; r <= 5; ++r) a.set_rank(r, 9 + r);
  a.set_on(true);
  a.set_dma(true);
}

void adc_setup() {
  (void)HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();
  MX_DMA_Init();
  MX_ADC2_Init();
  hadc2.Init.ClockPrescaler = g_prescaler;
  (void)HAL_ADC_Init(&hadc2);
  ADC_ChannelConfTypeDef rank = {};
  for (uint32_t i = 0; i < 5U; i++) {
    rank.Channel = ADC_CHANNEL_10 + i;
    rank.Rank = i + 1U;
    rank.SamplingTime = g_sampling;
    (void)HAL_ADC_ConfigChannel(&hadc2, &rank);
  }
  wait_until(kArmed);
}

TEST_F(Models, SequenceTimingFollowsPrescalerAndSamplingTime) {
  struct Case {
    uint32_t prescaler, sampling;
    Time rank;  // units of 1/48 MHz
  };
  // PCLK2 48 MHz: (sampling + 12) cycles of PCLK2 / prescaler.
  for (const Case c : {Case{8, 15, 27 * 8}, Case{4, 15, 27 * 4}, Case{8, 28, 40 * 8}, Case{2, 3, 15 * 2}}) {
    SCOPED_TRACE(testing::Message() << c.prescaler << "/" << c.sampling);
    g_prescaler = c.prescaler;
    g_sampling = c.sampling;
    g_irqs.clear();
    // The board's own start: each completion restarts the next sequence.
    // The start returns at its software start, after the converter's
    // stabilisation time from ADON.
    boot([] {
      adc_setup();
      (void)HAL_ADC_Start_DMA(&hadc2, (uint32_t *)(uintptr_t)adcValues, ADC_BUFFER_SIZE);
      g_t0 = sim::kernel().now();
    });
    run_until(kArmed + sim::ms(2) + 20 * c.rank);
    const Time t0 = g_t0;
    const std::vector<Time> got = irq_times(DMA2_Stream3_IRQn);
    ASSERT_GE(got.size(), 6U);
    // Half after the third result, complete after the fifth, and the next
    // sequence starts at the completion.
    const std::vector<Time> want = {t0 + 3 * c.rank,  t0 + 5 * c.rank,  t0 + 8 * c.rank,
                                    t0 + 10 * c.rank, t0 + 13 * c.rank, t0 + 15 * c.rank};
    EXPECT_EQ(std::vector<Time>(got.begin(), got.begin() + 6), want);
    EXPECT_TRUE(irq_times(ADC_IRQn).empty());
  }
  g_prescaler = ADC_CLOCK_SYNC_PCLK_DIV8;
  g_sampling = ADC_SAMPLETIME_15CYCLES;
}

TEST_F(Models, OneStartScansTheRanksOnceAndTheCounterFollows) {
  // Ten transfers armed for a five-rank scan: one start fills half of them.
  std::memset(g_buffer, 0, sizeof g_buffer);
  g_t0 = 0;
  boot([] {
    adc_setup();
    (void)HAL_ADC_Start_DMA(&hadc2, reinterpret_cast<uint32_t *>(g_buffer), 10);
    g_t0 = sim::kernel().now();
  });
  for (int i = 1; i <= 5; ++i) sim::analog().set_code(i, static_cast<uint16_t>(100 * i));
  constexpr Time kRank = 216;
  while (g_t0 == 0) run_until(now() + 50);
  const Time t0 = g_t0;
  // Reads mid-sequence see the results in so far, one read after another,
  // and a result completing at the very instant of the read is in.
  const struct {
    Time at;
    uint32_t left;
  } reads[] = {{2 * kRank + kRank / 2, 8U}, {3 * kRank - 1, 8U}, {3 * kRank, 7U}, {3 * kRank, 7U},
               {4 * kRank + 1, 6U}};
  for (const auto &r : reads) {
    run_until(t0 + r.at);
    EXPECT_EQ(sim::dma2().counter(3), r.left) << "at rank time " << r.at;
  }
  run_until(kArmed + sim::ms(5));
  EXPECT_EQ(sim::adc2().conversions(), 5U);
  EXPECT_EQ(sim::dma2().counter(3), 5U);
  const uint16_t want[10] = {100, 200, 300, 400, 500, 0, 0, 0, 0, 0};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(g_buffer[i], want[i]) << i;
  // The half point of ten transfers came with the fifth result.
  EXPECT_EQ(irq_times(DMA2_Stream3_IRQn), std::vector<Time>{t0 + 5 * kRank});
  EXPECT_TRUE(irq_times(ADC_IRQn).empty());
}

// Models alone: a normal-mode stream shorter than the scan. After its last
// transfer the converter requests nothing more, so the next result stays
// unread and the one after it overruns.
TEST_F(Models, NoRequestAfterTheLastTransferThenOverrun) {
  boot(nullptr);
  run_until(sim::ms(1));
  clock_converter_and_inputs();
  sim::Dma &d = sim::dma2();
  ASSERT_TRUE(arm_converter_stream(3));
  sim::Adc &a = sim::adc2();
  sim::Adc::Setup s = five_rank_scan();
  s.eocs = true;
  a.setup(s);
  for (uint32_t r = 1; r <= 5; ++r) {
    a.set_rank(r, 9 + r);
    a.set_sample_time(9 + r, 15);
  }
  a.set_on(true);
  a.set_dma(true);
  const Time t0 = now();
  a.software_start();
  // PCLK2 is still the 16 MHz HSI here: 27 cycles of 2 MHz.
  const Time rank = 27 * 24;
  EXPECT_EQ(a.rank_time(1), rank);
  run_until(t0 + 4 * rank);
  EXPECT_EQ(a.sr() & (sim::Adc::EOC | sim::Adc::OVR), sim::Adc::EOC);
  EXPECT_EQ(d.counter(3), 0U);
  EXPECT_NE(d.flags(3) & sim::Dma::TCIF, 0U);
  run_until(t0 + 5 * rank);
  EXPECT_NE(a.sr() & sim::Adc::OVR, 0U);
  EXPECT_EQ(g_buffer[0], 1001U);
  EXPECT_EQ(g_buffer[2], 1003U);
  EXPECT_EQ(g_buffer[3], 0U);
  EXPECT_EQ(a.read_dr(), 1004U);  // the overrunning result was lost
}

// Models alone: the half-transfer interrupt enabled while the scan runs is
// raised at the half point, not when the converter's earlier plan next looks.
TEST_F(Models, HalfInterruptEnabledMidScanComesAtTheHalfPoint) {
  boot(nullptr);
  run_until(sim::ms(1));
  sim::rcc().gate(BHAL_CLK_DMA2, true);
  sim::rcc().gate(BHAL_CLK_ADC2, true);
  sim::Dma &d = sim::dma2();
  ASSERT_TRUE(arm_converter_stream(4));
  sim::Adc &a = sim::adc2();
  a.setup(five_rank_scan());
  a.set_on(true);
  a.set_dma(true);
  const Time t0 = now();
  a.software_start();
  const Time rank = a.rank_time(1);
  run_until(t0 + rank / 2);  // before the first result: nothing to catch up with
  d.set_irq_enables(3, sim::Dma::TCIE | sim::Dma::HTIE);
  run_until(t0 + 2 * rank - 1);
  EXPECT_FALSE(sim::kernel().pending(sim::Dma::irqn(3)));
  run_until(t0 + 2 * rank);
  EXPECT_TRUE(sim::kernel().pending(sim::Dma::irqn(3)));
}

// Models alone: results follow every change that alters them, whether it
// comes before a scan or between two results of one: an input's level, a
// ripple, noise, the resolution, the alignment, a rank's channel, a pin
// leaving analogue mode.
TEST_F(Models, ResultsFollowEveryChangeOfTheInputsAndTheCoding) {
  struct Case {
    const char *name;
    void (*change)();
    bool mid_scan;  // after the second result of the scan
    std::array<uint16_t, 5> want;
    std::array<uint16_t, 5> next;  // the scan after
    uint16_t spread;  // noise: each result within +-spread of want, not all equal, and new each scan
  };
  const Case cases[] = {
      {"level", [] { sim::analog().set_code(3, 77); }, false, {1001, 1002, 77, 1004, 1005}, {1001, 1002, 77, 1004, 1005}, 0},
      {"level mid-scan", [] { sim::analog().set_code(1, 66); sim::analog().set_code(5, 55); }, true,
       {1001, 1002, 1003, 1004, 55}, {66, 1002, 1003, 1004, 55}, 0},
      {"ripple", [] { const uint16_t r[] = {7, 9}; sim::analog().set_cycle(4, r, 2); }, true,
       {1001, 1002, 1003, 7, 1005}, {1001, 1002, 1003, 9, 1005}, 0},
      {"noise", [] { sim::analog().set_noise(3, 7); }, false, {1001, 1002, 1003, 1004, 1005},
       {1001, 1002, 1003, 1004, 1005}, 3},
      {"resolution", [] {
         sim::Adc::Setup s = sim::adc2().current_setup();
         s.resolution = 10;
         sim::adc2().setup(s);
       }, false, {250, 250, 250, 251, 251}, {250, 250, 250, 251, 251}, 0},
      {"alignment mid-scan", [] {
         sim::Adc::Setup s = sim::adc2().current_setup();
         s.left_align = true;
         sim::adc2().setup(s);
       }, true, {1001, 1002, 1003 << 4, 1004 << 4, 1005 << 4}, {1001 << 4, 1002 << 4, 1003 << 4, 1004 << 4, 1005 << 4}, 0},
      {"channel", [] { sim::adc2().set_rank(5, 11); }, false, {1001, 1002, 1003, 1004, 1002},
       {1001, 1002, 1003, 1004, 1002}, 0},
      {"pin mode", [] { sim::gpio().configure(2, 0x10U, sim::Gpio::Input, 0, 0, 0); }, true,
       {1001, 1002, 1003, 1004, 0}, {1001, 1002, 1003, 1004, 0}, 0},
      {"pin mode with noise", [] {
         sim::analog().set_noise(3, 7);
         sim::gpio().configure(2, 0x10U, sim::Gpio::Input, 0, 0, 0);
       }, true, {1001, 1002, 1003, 1004, 0}, {1001, 1002, 1003, 1004, 0}, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    boot(nullptr);
    run_until(sim::ms(1));
    clock_converter_and_inputs();
    sim::Dma &d = sim::dma2();
    ASSERT_NO_FATAL_FAILURE(scan_channels_10_to_14_into_a_circular_stream());
    sim::Adc &a = sim::adc2();
    const Time rank = a.rank_time(1);
    // A first scan at the starting levels.
    a.software_start();
    run_until(now() + 6 * rank);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(g_buffer[i], 1001 + i) << i;
    std::memset(g_buffer, 0, sizeof g_buffer);
    const Time t0 = now();
    a.software_start();
    if (c.mid_scan) {
      run_until(t0 + 2 * rank);
      ASSERT_EQ(d.counter(3), 3U);  // the first two results are in
    }
    c.change();
    run_until(t0 + 6 * rank);
    bool varied = false;
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_LE(g_buffer[i], c.want[i] + c.spread) << i;
      EXPECT_GE(g_buffer[i] + c.spread, c.want[i]) << i;
      varied = varied || g_buffer[i] != c.want[i];
    }
    EXPECT_EQ(varied, c.spread != 0);
    uint16_t before[5];
    std::memcpy(before, g_buffer, sizeof before);
    a.software_start();
    run_until(now() + 6 * rank);
    bool changed = false;
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_LE(g_buffer[i], c.next[i] + c.spread) << "next scan " << i;
      EXPECT_GE(g_buffer[i] + c.spread, c.next[i]) << "next scan " << i;
      changed = changed || g_buffer[i] != before[i];
    }
    // A fresh draw for every conversion.
    if (c.spread != 0) {
      EXPECT_TRUE(changed);
    }
  }
}

// The noise is a fixed series for a seed, whether the inputs are sampled one
// at a time or the converter takes them a block at a time; near the ends of
// the range it clips. The codes are splitmix64 draws of the seed, scaled to
// +-amplitude, worked out by hand.
TEST_F(Models, NoiseIsTheSameSeriesOneSampleOrABlockAtATime) {
  struct Case {
    const char *name;
    bool converter;  // else AnalogInputs::sample(), input 1..5 in turn
    std::array<uint16_t, 5> levels;
    uint32_t amplitude;
    uint64_t seed;
    std::array<uint16_t, 10> want;  // two scans
  };
  const Case cases[] = {
      {"samples", false, {1001, 1002, 1003, 1004, 1005}, 8, 42,
       {1005, 996, 999, 1001, 997, 1007, 997, 1008, 1001, 1007}},
      {"converter", true, {1001, 1002, 1003, 1004, 1005}, 8, 42,
       {1005, 996, 999, 1001, 997, 1007, 997, 1008, 1001, 1007}},
      {"samples clipped", false, {0, 4095, 50, 4050, 2000}, 100, 5, {0, 4095, 0, 3969, 1937, 0, 4095, 52, 4035, 2021}},
      {"converter clipped", true, {0, 4095, 50, 4050, 2000}, 100, 5, {0, 4095, 0, 3969, 1937, 0, 4095, 52, 4035, 2021}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    boot(nullptr);
    run_until(sim::ms(1));
    clock_converter_and_inputs();
    for (int i = 1; i <= 5; ++i) sim::analog().set_code(i, c.levels[i - 1]);
    sim::analog().set_noise(c.amplitude, c.seed);
    std::array<uint16_t, 10> got{};
    if (!c.converter) {
      for (size_t i = 0; i < got.size(); ++i) got[i] = sim::analog().sample(static_cast<int>(i % 5) + 1);
    } else {
      ASSERT_NO_FATAL_FAILURE(scan_channels_10_to_14_into_a_circular_stream());
      sim::Adc &a = sim::adc2();
      const Time rank = a.rank_time(1);
      for (size_t scan = 0; scan < 2; ++scan) {
        a.software_start();
        run_until(now() + 6 * rank);
        std::memcpy(&got[5 * scan], g_buffer, 5 * sizeof g_buffer[0]);
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

// Models alone: with noise on, each conversion takes the next draw of the
// series in the order the converter completes them, and a rank without an
// input or with its pin out of analogue mode takes none, whichever way the
// results reach memory: a block at a time into half-words, another
// resolution or alignment, words, a read of the stream mid-block,
// continuous scans, a stream shorter than the scan. DR holds the last
// result, and the series goes on from the draws the conversions took.
TEST_F(Models, NoisyConversionsTakeTheSeriesInTheirOrderOnEveryPath) {
  struct Case {
    const char *name;
    void (*change)();  // after the set-up, before the first start
    uint32_t items;  // of the stream; circular unless `short_stream`
    bool short_stream;  // normal mode, requests closed after its last item
    bool words;  // 32-bit items
    bool mid_block_read;  // the counter read between a scan's second and third results
    bool rearm;  // the stream started again before each start after the first, DMA left as it is
    uint32_t starts;  // software starts, one scan each (continuous: one start)
    uint32_t conversions;  // in all
    uint32_t landed;  // results in memory
    uint32_t dr;  // the conversion whose result DR holds at the end
  };
  const Case cases[] = {
      {"blocks", [] {}, 10, false, false, false, false, 2, 10, 10, 9},
      {"rank without an input", [] { sim::adc2().set_rank(3, 0); }, 10, false, false, false, false, 2, 10, 10, 9},
      {"pin out of analogue mode", [] { sim::gpio().configure(2, 0x10U, sim::Gpio::Input, 0, 0, 0); }, 10, false,
       false, false, false, 2, 10, 10, 9},
      {"10-bit", [] {
         sim::Adc::Setup s = sim::adc2().current_setup();
         s.resolution = 10;
         sim::adc2().setup(s);
       }, 10, false, false, false, false, 2, 10, 10, 9},
      {"left-aligned", [] {
         sim::Adc::Setup s = sim::adc2().current_setup();
         s.left_align = true;
         sim::adc2().setup(s);
       }, 10, false, false, false, false, 2, 10, 10, 9},
      {"words", [] {}, 5, false, true, false, false, 1, 5, 5, 4},
      {"read mid-block", [] {}, 10, false, false, true, false, 2, 10, 10, 9},
      {"continuous", [] {
         sim::Adc::Setup s = sim::adc2().current_setup();
         s.continuous = true;
         sim::adc2().setup(s);
       }, 10, false, false, false, false, 1, 10, 10, 9},
      {"short stream", [] {}, 3, true, false, false, false, 1, 5, 3, 3},
      // Requests closed by the first scan's last item: the second scan's
      // first result stays in DR, and the one after it overruns.
      {"closed after the last item", [] {}, 5, true, false, false, true, 2, 7, 5, 5},
  };
  constexpr uint32_t kAmplitude = 8;
  constexpr uint64_t kSeed = 42;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    boot(nullptr);
    run_until(sim::ms(1));
    clock_converter_and_inputs();
    sim::Dma::Config dc;
    dc.channel = 1;
    dc.msize = c.words ? 4 : 2;
    dc.circular = !c.short_stream;
    sim::dma2().configure(3, dc);
    std::memset(g_buffer, 0, sizeof g_buffer);
    ASSERT_TRUE(sim::dma2().enable(3, g_buffer, c.items, sim::Dma::TCIE));
    sim::Adc &a = sim::adc2();
    sim::Adc::Setup s = five_rank_scan();
    s.dds = !c.short_stream;
    a.setup(s);
    for (uint32_t r = 1; r <= 5; ++r) a.set_rank(r, 9 + r);
    a.set_on(true);
    a.set_dma(true);
    c.change();
    sim::analog().set_noise(kAmplitude, kSeed);
    const Time rank = a.rank_time(1);
    for (uint32_t n = 0; n < c.starts; ++n) {
      if (n != 0U && c.rearm) {
        ASSERT_TRUE(sim::dma2().enable(3, g_buffer, c.items, sim::Dma::TCIE));
      }
      const Time t0 = now();
      a.software_start();
      if (c.mid_block_read) {
        run_until(t0 + 2 * rank + rank / 2);
        EXPECT_EQ(sim::dma2().counter(3), c.items - 5 * n - 2);
      }
      run_until(t0 + (a.current_setup().continuous ? 10 : 5) * rank + rank / 2);
    }
    EXPECT_EQ(a.conversions(), c.conversions);
    std::array<uint32_t, 10> got{};
    for (uint32_t k = 0; k < c.landed; ++k) {
      if (c.words) {
        std::memcpy(&got[k], reinterpret_cast<const unsigned char *>(g_buffer) + 4U * k, 4);
      } else {
        got[k] = g_buffer[k];
      }
    }
    const uint32_t dr = a.read_dr();
    const uint16_t next = sim::analog().sample(1);
    // The series drawn again, one conversion after another.
    const uint32_t res = a.current_setup().resolution;
    const uint32_t shift_left = a.current_setup().left_align ? 16U - res : 0U;
    std::array<uint32_t, 10> want{};
    uint32_t last = 0;
    sim::analog().set_noise(kAmplitude, kSeed);
    for (uint32_t k = 0; k < c.conversions; ++k) {
      const uint32_t channel = a.rank_channel(k % 5U + 1U);
      const int input = channel >= 10U && channel <= 14U ? static_cast<int>(channel) - 9 : 0;
      const uint32_t code = input != 0 && sim::gpio().analog(2, input - 1) ? sim::analog().sample(input) : 0U;
      const uint32_t result = (code >> (12U - res)) << shift_left;
      if (k < c.landed) want[k] = result;
      if (k == c.dr) last = result;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(dr, last);
    EXPECT_EQ(next, sim::analog().sample(1));
  }
}

// The board's own set-ups put each stream on the channel that carries the
// request of the peripheral it serves.
TEST_F(Models, BoardStreamsAreSetToTheChannelsOfTheirRequests) {
  boot([] {
    serial_setup();
    MX_ADC2_Init();
  });
  run_until(sim::ms(5));
  EXPECT_EQ(hdma_usart1_rx.Instance, DMA2_Stream2);
  EXPECT_EQ(hdma_usart1_tx.Instance, DMA2_Stream7);
  EXPECT_EQ(hdma_adc2.Instance, DMA2_Stream3);
  const sim::Dma &d = sim::dma2();
  EXPECT_TRUE(bhal::dma2_routes(bhal::Dma2Request::Usart1Rx, 2, d.config(2).channel)) << d.config(2).channel;
  EXPECT_TRUE(bhal::dma2_routes(bhal::Dma2Request::Usart1Tx, 7, d.config(7).channel)) << d.config(7).channel;
  EXPECT_TRUE(bhal::dma2_routes(bhal::Dma2Request::Adc2, 3, d.config(3).channel)) << d.config(3).channel;
}

// The board's acquisition and reception with their stream put on each
// channel in turn: on every channel but the request's, the stream is armed
// and moves nothing, as on the chip. The converter's first result stays
// unread and the next overruns, so no sequence ever completes; the monitor's
// bytes never reach ImdRx and the unread one overruns. The inputs are noisy,
// as on the busy board, so that the converter's fastest path is the one
// asked.
uint32_t g_channel = 0;
TEST_F(Models, BoardStreamsOnAnyOtherChannelGiveNoData) {
  const uint32_t adc2 = bhal::dma2_channel(bhal::Dma2Request::Adc2, 3);
  const uint32_t rx = bhal::dma2_channel(bhal::Dma2Request::Usart1Rx, 2);
  for (uint32_t c = 0; c < 8U; ++c) {
    SCOPED_TRACE(testing::Message() << "channel " << c);
    g_channel = c;
    g_irqs.clear();
    boot([] {
      adc_setup();
      MX_USART1_UART_Init();
      hdma_adc2.Init.Channel = g_channel;
      hdma_usart1_rx.Init.Channel = g_channel;
      (void)HAL_DMA_Init(&hdma_adc2);
      (void)HAL_DMA_Init(&hdma_usart1_rx);
      (void)HAL_ADC_Start_DMA(&hadc2, (uint32_t *)(uintptr_t)adcValues, ADC_BUFFER_SIZE);
      (void)HAL_UART_Receive_DMA(&huart1, ImdRx, 8);
    });
    for (int i = 1; i <= 5; ++i) sim::analog().set_code(i, static_cast<uint16_t>(1000 + i));
    sim::analog().set_noise(8, 42);
    run_until(kArmed + sim::ms(1));
    send({0xA5, 0x5A, 0x08, 1, 2, 3, 4, 5});
    run_until(kArmed + sim::ms(12));
    EXPECT_EQ(sim::dma2().config(3).channel, c);
    EXPECT_EQ(sim::dma2().config(2).channel, c);
    const bool adc_served = c == adc2;
    EXPECT_EQ(sim::adc2().sequences() > 100U, adc_served) << sim::adc2().sequences();
    EXPECT_EQ(adcValues[0] != 0U && adcValues[4] != 0U, adc_served);
    EXPECT_EQ(irq_times(DMA2_Stream3_IRQn).empty(), !adc_served);
    // The overrun's interrupt, the converter's only sign.
    EXPECT_EQ(irq_times(ADC_IRQn).empty(), adc_served);
    const bool rx_served = c == rx;
    EXPECT_EQ(ImdRx[0], rx_served ? 0xA5U : 0U);
    EXPECT_EQ(ImdRx[7], rx_served ? 5U : 0U);
    EXPECT_EQ(irq_times(DMA2_Stream2_IRQn).size(), rx_served ? 2U : 0U);
    EXPECT_EQ(sim::usart1().overruns() != 0U, !rx_served);
  }
  sim::analog().set_noise(0, 0);
}

// Models alone: a read of a flag register catches up every fed stream of its
// four that has a result due, whichever of them told its due time last; a
// flag clear catches up only the streams whose bits it writes.
TEST_F(Models, FlagRegisterCatchesUpEveryFedStreamOfItsFour) {
  boot(nullptr);
  run_until(sim::ms(1));
  sim::rcc().gate(BHAL_CLK_DMA2, true);
  sim::Dma &d = sim::dma2();
  static int calls;
  calls = 0;
  // A second feeder beside the converter's stream 3, for this test only.
  struct Unwire {
    ~Unwire() { sim::dma2().set_feeder(0, bhal::Dma2Request::Count, nullptr, nullptr); }
  } unwire;
  d.set_feeder(0, bhal::Dma2Request::Count, [](void *, bool) { ++calls; }, nullptr);
  const Time t = now();
  d.set_feeder_due(0, t + 100);
  d.set_feeder_due(3, sim::kNever);  // the idle converter tells after it
  const uint32_t lisr = BHAL_DMA2_BASE;
  const uint32_t lifcr = BHAL_DMA2_BASE + 8U;
  uint32_t v = 0;
  run_until(t + 99);
  ASSERT_TRUE(sim::bus_read(lisr, 4, &v));
  EXPECT_EQ(calls, 0);
  run_until(t + 100);
  ASSERT_TRUE(sim::bus_read(lisr, 4, &v));
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(sim::bus_write(lifcr, sim::Dma::kAllFlags << 6, 4));  // stream 1's flags
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(sim::bus_write(lifcr, sim::Dma::kAllFlags, 4));  // stream 0's
  EXPECT_EQ(calls, 2);
}

}  // namespace

// A start clears the stream's flags itself: a block's flags left standing by
// any path would otherwise be taken for the new block's at once.
TEST_F(Models, StartClearsWhatAnEarlierBlockLeftInTheFlags) {
  g_t0 = 0;
  boot([] {
    adc_setup();
    HAL_NVIC_DisableIRQ(DMA2_Stream3_IRQn);
    (void)HAL_ADC_Start_DMA(&hadc2, reinterpret_cast<uint32_t *>(g_buffer), 5);
    wait_until(sim::kernel().now() + sim::ms(1));  // done; half and complete stand, never handled
    hdma_adc2.State = HAL_DMA_STATE_READY;
    (void)HAL_ADC_Start_DMA(&hadc2, reinterpret_cast<uint32_t *>(g_buffer), 5);
    g_t0 = sim::kernel().now();
    HAL_NVIC_EnableIRQ(DMA2_Stream3_IRQn);
  });
  constexpr Time kRank = 216;
  run_until(kArmed + sim::ms(5));
  ASSERT_NE(g_t0, 0);
  const std::vector<Time> got = irq_times(DMA2_Stream3_IRQn);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), g_t0 + 3 * kRank);
}
