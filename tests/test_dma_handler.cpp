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

}  // namespace
