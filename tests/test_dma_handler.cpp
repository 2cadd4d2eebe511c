// The board layer's DMA stream handler at the end of a normal-mode block:
// whether or not the complete hook starts the stream again, no flag of the
// finished block is left to hold the line.
#include <gtest/gtest.h>

#include "adc.h"
#include "board_hal.h"
#include "can_layer_setup.h"
#include "core/kernel.h"
#include "dma.h"
#include "gpio.h"
#include "models/dma.h"
#include "stm32f407_dma2_requests.h"
#include "vector_table.h"

namespace {

using brenlo_test::board_entry;
using brenlo_test::on_board;
using brenlo_test::VectorTable;

constexpr int kStream = 3;  // ADC2's stream on DMA2
int g_entries = 0;
int g_hooks = 0;
// In the firmware's memory, where the stream can reach it.
__attribute__((section("fw_data"))) uint16_t g_buffer[5] = {};

void stream3() {
  ++g_entries;
  HAL_DMA_IRQHandler(&hdma_adc2);
}

// Takes the block and starts nothing. A second call means the finished
// block's flags still stood when the handler returned: the line is shut so
// the test can end.
void complete_without_restart(DMA_HandleTypeDef *) {
  if (++g_hooks > 1) HAL_NVIC_DisableIRQ(DMA2_Stream3_IRQn);
}

TEST(DmaHandler, BlockNotStartedAgainLeavesNoFlag) {
  VectorTable vectors;
  vectors.take_over();
  vectors.set(DMA2_Stream3_IRQn, &stream3);
  sim::Kernel &k = sim::kernel();
  k.set_entry(&board_entry);
  k.power_on();
  k.run_until(sim::ms(5));
  g_entries = g_hooks = 0;
  on_board([] {
    MX_GPIO_Init();
    MX_DMA_Init();
    MX_ADC2_Init();
    ASSERT_EQ(HAL_ADC_Start_DMA(&hadc2, reinterpret_cast<uint32_t *>(g_buffer), 5), HAL_OK);
    hdma_adc2.XferCpltCallback = &complete_without_restart;
  });
  k.run_until(k.now() + sim::ms(2));
  EXPECT_EQ(g_hooks, 1);
  EXPECT_EQ(g_entries, 2);  // half and complete
  EXPECT_EQ(sim::dma2().flags(kStream), 0U);
  EXPECT_EQ(HAL_DMA_GetState(&hdma_adc2), HAL_DMA_STATE_READY);
  vectors.give_back();
}

// Each of the eight streams, set up by HAL_DMA_Init, finds its own flags:
// half, complete and a bus error reach their hooks, and the handler leaves
// none standing.
int g_half = 0;
int g_complete = 0;
int g_error = 0;
void count_half(DMA_HandleTypeDef *) { ++g_half; }
void count_complete(DMA_HandleTypeDef *) { ++g_complete; }
void count_error(DMA_HandleTypeDef *) { ++g_error; }

TEST(DmaHandler, EveryStreamFindsItsOwnFlags) {
  sim::Kernel &k = sim::kernel();
  k.set_entry(&board_entry);
  k.power_on();
  k.run_until(sim::ms(5));
  on_board([] { __HAL_RCC_DMA2_CLK_ENABLE(); });
  for (int n = 0; n < sim::Dma::kStreams; ++n) {
    SCOPED_TRACE(n);
    static DMA_HandleTypeDef h;
    h = DMA_HandleTypeDef{};
    h.Instance = reinterpret_cast<DMA_Stream_TypeDef *>(BHAL_DMA2_STREAM_BASE(n));
    // A stream a model feeds takes items on its request's channel only; the
    // others take the bench's on any.
    h.Init.Channel = n == 2 ? bhal::dma2_channel(bhal::Dma2Request::Usart1Rx, 2)
                     : n == 3 ? bhal::dma2_channel(bhal::Dma2Request::Adc2, 3)
                              : DMA_CHANNEL_0;
    h.Init.Direction = DMA_PERIPH_TO_MEMORY;
    h.Init.MemInc = DMA_MINC_ENABLE;
    h.Init.PeriphDataAlignment = DMA_PDATAALIGN_HALFWORD;
    h.Init.MemDataAlignment = DMA_MDATAALIGN_HALFWORD;
    h.Init.Mode = DMA_NORMAL;
    g_half = g_complete = g_error = 0;
    on_board([] {
      ASSERT_EQ(HAL_DMA_Init(&h), HAL_OK);
      h.XferHalfCpltCallback = &count_half;
      h.XferCpltCallback = &count_complete;
      h.XferErrorCallback = &count_error;
    });
    struct Step {
      const char *name;
      bool start;      // the stream started first
      bool bus_error;  // on its next item
      uint32_t flag;   // what the two items raise
      int half, complete, error;
      HAL_DMA_StateTypeDef state;
    };
    const Step steps[] = {
        {"half", true, false, sim::Dma::HTIF, 1, 0, 0, HAL_DMA_STATE_BUSY},
        {"complete", false, false, sim::Dma::TCIF, 1, 1, 0, HAL_DMA_STATE_READY},
        {"bus error", true, true, sim::Dma::TEIF, 1, 1, 1, HAL_DMA_STATE_READY},
    };
    for (const Step &st : steps) {
      SCOPED_TRACE(st.name);
      if (st.start) {
        on_board([] {
          ASSERT_EQ(HAL_DMA_Start_IT(&h, BHAL_ADC2_BASE + 0x4CU, bhal::core::bus_address(g_buffer), 4), HAL_OK);
        });
      }
      if (st.bus_error) sim::dma2().transfer_error(n);
      for (int item = 0; item < 2; ++item) sim::dma2().transfer(n, 1);
      ASSERT_EQ(sim::dma2().flags(n), st.flag);
      on_board([] { HAL_DMA_IRQHandler(&h); });
      EXPECT_EQ(g_half, st.half);
      EXPECT_EQ(g_complete, st.complete);
      EXPECT_EQ(g_error, st.error);
      EXPECT_EQ(sim::dma2().flags(n), 0U);
      EXPECT_EQ(HAL_DMA_GetState(&h), st.state);
    }
    EXPECT_EQ(h.ErrorCode, HAL_DMA_ERROR_TE);
    EXPECT_FALSE(sim::dma2().enabled(n));
  }
}

}  // namespace
