// Where the chip's layer does what the hardware makes it do: a receive error
// of any kind ends a DMA reception, a clock tree with too few flash wait
// states is refused, and a time-out inside a handler that the tick cannot
// preempt still ends, counted in SysTick cycles. Programs on the firmware's
// fiber with the board's own set-up routines.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "can.h"
#include "core/kernel.h"
#include "core/ops.h"
#include "dma.h"
#include "gpio.h"
#include "main.h"
#include "models/bxcan.h"
#include "models/dma.h"
#include "models/flash.h"
#include "models/rcc.h"
#include "usart.h"
#include "vector_table.h"
#include "world/serial_line.h"

void SystemClock_Config(void);  // the board's clock tree (main module)

namespace {

using brenlo_test::VectorTable;
using sim::Time;

void (*g_program)() = nullptr;
void entry() {
  if (g_program != nullptr) g_program();
  for (;;) sim::kernel().idle();
}

void wait_until(Time t) {
  while (sim::kernel().now() < t) sim::kernel().idle();
}

class OneLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::clear_faults();
    vectors_.take_over();
    sim::kernel().set_entry(&entry);
  }
  void TearDown() override {
    sim::Bxcan::hold_mode_acks(false);
    vectors_.give_back();
    g_program = nullptr;
    sim::clear_faults();
  }
  static void boot(void (*program)()) {
    g_program = program;
    sim::kernel().power_on();
  }
  static void run_until(Time t) { sim::kernel().run_until(t); }
  static Time now() { return sim::kernel().now(); }

  VectorTable vectors_;
};

// --- A receive error ends the reception, whatever its kind -----------------

// 9600 baud, 8N1, PCLK2 48 MHz.
constexpr Time kChar = 50000;
constexpr Time kArmed = sim::ms(200);

// A reception of the test's own, so that the board's error callback (which
// re-arms only the board's reception) leaves it as the error left it.
UART_HandleTypeDef g_uart;
__attribute__((section("fw_data"))) uint8_t g_rx[8] = {};  // the DMA reaches the firmware's memory
struct Seen {
  uint32_t rx_state;
  uint32_t error_code;
  bool stream_on;
};
std::vector<Seen> g_seen;

void own_uart_irq() {
  HAL_UART_IRQHandler(&g_uart);
  g_seen.push_back({static_cast<uint32_t>(g_uart.RxState), g_uart.ErrorCode, sim::dma2().enabled(2)});
}

bool g_requests = true;

// Received by the stream, or character by character (DMAR cleared and RXNEIE
// set while the reception is armed: without DMAR, EIE raises nothing and the
// error shows with RXNE): either way the error ends the reception.
TEST_F(OneLayer, ReceiveErrorOfEveryKindEndsTheReception) {
  struct Case {
    const char *name;
    sim::SerialFault fault;
    uint32_t code;
    bool requests;
  };
  const Case cases[] = {{"noise", sim::SerialFault::Noise, HAL_UART_ERROR_NE, true},
                        {"framing", sim::SerialFault::Framing, HAL_UART_ERROR_FE, true},
                        {"noise, no requests", sim::SerialFault::Noise, HAL_UART_ERROR_NE, false},
                        {"framing, no requests", sim::SerialFault::Framing, HAL_UART_ERROR_FE, false}};
  vectors_.set(USART1_IRQn, &own_uart_irq);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_seen.clear();
    g_requests = c.requests;
    boot([] {
      (void)HAL_Init();
      SystemClock_Config();
      MX_GPIO_Init();
      MX_DMA_Init();
      g_uart = UART_HandleTypeDef{};
      g_uart.Instance = USART1;
      g_uart.Init.BaudRate = 9600;
      g_uart.Init.WordLength = UART_WORDLENGTH_8B;
      g_uart.Init.StopBits = UART_STOPBITS_1;
      g_uart.Init.Parity = UART_PARITY_NONE;
      g_uart.Init.Mode = UART_MODE_TX_RX;
      g_uart.Init.HwFlowCtl = UART_HWCONTROL_NONE;
      g_uart.Init.OverSampling = UART_OVERSAMPLING_16;
      (void)HAL_UART_Init(&g_uart);
      wait_until(kArmed);
      std::memset(g_rx, 0, sizeof g_rx);
      (void)HAL_UART_Receive_DMA(&g_uart, g_rx, sizeof g_rx);
      if (!g_requests) {
        g_uart.Instance->CR3 = g_uart.Instance->CR3 & ~(1U << 6);  // DMAR
        g_uart.Instance->CR1 = g_uart.Instance->CR1 | (1U << 5);   // RXNEIE
      }
    });
    run_until(kArmed + sim::ms(1));
    ASSERT_EQ(g_uart.RxState, HAL_UART_STATE_BUSY_RX);
    const Time t0 = now();
    const uint8_t before[2] = {0x01, 0x02};
    const uint8_t after[2] = {0x0A, 0x0B};
    // Character by character every good one raises its own interrupt: there
    // the faulty one comes first.
    if (c.requests) sim::monitor_line().send(before, sizeof before);
    sim::monitor_line().send_fault(c.fault, 0x5A);
    sim::monitor_line().send(after, sizeof after);
    run_until(t0 + 6 * kChar);
    EXPECT_EQ(g_seen.size(), 1U);
    if (g_seen.empty()) continue;
    EXPECT_EQ(g_seen[0].rx_state, static_cast<uint32_t>(HAL_UART_STATE_READY));
    EXPECT_EQ(g_seen[0].error_code, c.code);
    EXPECT_FALSE(g_seen[0].stream_on);
    // With requests the faulty character is still moved with its flag;
    // nothing after it arrives, and the stopped stream kept its count.
    const uint8_t moved[8] = {0x01, 0x02, 0x5A, 0, 0, 0, 0, 0};
    const uint8_t none[8] = {};
    const uint8_t *want = c.requests ? moved : none;
    for (size_t i = 0; i < sizeof g_rx; ++i) EXPECT_EQ(g_rx[i], want[i]) << i;
    EXPECT_EQ(sim::dma2().counter(2), c.requests ? 5U : 8U);
    EXPECT_EQ(g_uart.RxState, HAL_UART_STATE_READY);
  }
}

// --- Too few flash wait states -------------------------------------------

HAL_StatusTypeDef g_too_few = HAL_OK, g_enough = HAL_ERROR;
uint64_t g_hclk_after_refusal = 0;
uint32_t g_latency_after_refusal = 0xFF;

uint32_t flash_latency() {
  uint32_t acr = 0;
  (void)sim::bus_read(BHAL_FLASH_R_BASE, 4, &acr);
  return acr & 0xFU;
}

// 48 MHz needs one wait state at 3.3 V; none is refused before anything
// changes, and the board's own latency is then accepted.
TEST_F(OneLayer, ClockTreeWithTooFewFlashWaitStatesIsRefused) {
  g_too_few = HAL_OK;
  g_enough = HAL_ERROR;
  boot([] {
    (void)HAL_Init();
    RCC_OscInitTypeDef osc = {};
    osc.OscillatorType = RCC_OSCILLATORTYPE_HSE;
    osc.HSEState = RCC_HSE_ON;
    osc.PLL.PLLState = RCC_PLL_ON;
    osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
    osc.PLL.PLLM = 6;
    osc.PLL.PLLN = 96;
    osc.PLL.PLLP = RCC_PLLP_DIV2;
    osc.PLL.PLLQ = 4;
    (void)HAL_RCC_OscConfig(&osc);
    RCC_ClkInitTypeDef clk = {};
    clk.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV2;
    clk.APB1CLKDivider = RCC_HCLK_DIV2;
    clk.APB2CLKDivider = RCC_HCLK_DIV1;
    g_too_few = HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_0);
    g_hclk_after_refusal = sim::rcc().hclk_hz();
    g_latency_after_refusal = flash_latency();
    g_enough = HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_1);
  });
  run_until(sim::ms(50));
  EXPECT_EQ(g_too_few, HAL_ERROR);
  EXPECT_EQ(g_hclk_after_refusal, 16000000U);  // still the internal oscillator
  EXPECT_EQ(g_latency_after_refusal, 0U);
  EXPECT_EQ(g_enough, HAL_OK);
  EXPECT_EQ(sim::rcc().hclk_hz(), 48000000U);
  EXPECT_EQ(flash_latency(), 1U);
}

// --- A time-out in a handler the tick cannot preempt ----------------------

HAL_StatusTypeDef g_start = HAL_OK;
Time g_entered = 0, g_left = 0;
uint32_t g_ticks_during = 0xFFFFFFFFU;
uint32_t g_can_error = 0;

void start_can_in_handler() {
  const uint32_t tick = HAL_GetTick();
  g_entered = sim::kernel().now();
  sim::Bxcan::hold_mode_acks(true);  // INAK never clears
  g_start = HAL_CAN_Start(&hcan1);
  sim::Bxcan::hold_mode_acks(false);
  g_left = sim::kernel().now();
  g_ticks_during = HAL_GetTick() - tick;
  g_can_error = hcan1.ErrorCode;
}

TEST_F(OneLayer, TimeOutInAPriorityZeroHandlerIsCountedInSysTickCycles) {
  g_start = HAL_OK;
  g_entered = g_left = 0;
  vectors_.set(SPI1_IRQn, &start_can_in_handler);
  boot([] {
    (void)HAL_Init();
    SystemClock_Config();
    MX_GPIO_Init();
    MX_CAN1_Init();
    HAL_NVIC_SetPriority(SPI1_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(SPI1_IRQn);
    sim::kernel().set_pending(SPI1_IRQn);
  });
  run_until(sim::ms(200));
  ASSERT_NE(g_left, 0) << "the start never returned";
  EXPECT_EQ(g_start, HAL_ERROR);
  EXPECT_NE(g_can_error & HAL_CAN_ERROR_TIMEOUT, 0U);
  // The tick (priority 15) never ran meanwhile: the layer counted the
  // counter's own cycles, 10 ms of them.
  EXPECT_EQ(g_ticks_during, 0U);
  EXPECT_GE(g_left - g_entered, sim::ms(10));
  EXPECT_LE(g_left - g_entered, sim::ms(10) + sim::us(100));
}

}  // namespace
