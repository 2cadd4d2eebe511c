// What the board layer's converter and stream starts keep instead of reading
// back: the stream's addresses and configuration, and the converter's
// set-up. A start must still land where it is told, with the set-up it was
// given, after the stream moved to another buffer or another handle ran it.
#include <gtest/gtest.h>

#include <cstring>

#include "adc.h"
#include "board_hal.h"
#include "can_layer_setup.h"
#include "core/kernel.h"
#include "dma.h"
#include "gpio.h"
#include "stm32f407.h"
#include "vector_table.h"
#include "world/analog.h"

namespace {

using brenlo_test::board_entry;
using brenlo_test::on_board;
using brenlo_test::VectorTable;

// In the firmware's memory, where the stream can reach it.
__attribute__((section("fw_data"))) uint16_t g_first[5] = {};
__attribute__((section("fw_data"))) uint16_t g_second[5] = {};

void stream3() { HAL_DMA_IRQHandler(&hdma_adc2); }
void keep_block(DMA_HandleTypeDef *) {}

constexpr uint16_t kCodes[5] = {100, 700, 1300, 1900, 2500};

class LayerStarts : public ::testing::Test {
 protected:
  void SetUp() override {
    vectors_.take_over();
    vectors_.set(DMA2_Stream3_IRQn, &stream3);
    fresh_board();
  }
  void TearDown() override { vectors_.give_back(); }

  // Power on, the converter and its stream set up as the firmware does.
  static void fresh_board() {
    sim::Kernel &k = sim::kernel();
    k.set_entry(&board_entry);
    k.power_on();
    k.run_until(sim::ms(5));
    for (int i = 1; i <= 5; ++i) sim::analog().set_code(i, kCodes[i - 1]);
    std::memset(g_first, 0, sizeof g_first);
    std::memset(g_second, 0, sizeof g_second);
    on_board([] {
      MX_GPIO_Init();
      MX_DMA_Init();
      MX_ADC2_Init();
    });
  }

  // One sequence into `buffer`, its block taken and nothing started again.
  static void one_sequence(uint16_t *buffer) {
    on_board([buffer] {
      ASSERT_EQ(HAL_ADC_Start_DMA(&hadc2, reinterpret_cast<uint32_t *>(buffer), 5), HAL_OK);
      hdma_adc2.XferCpltCallback = &keep_block;
    });
    sim::kernel().run_until(sim::kernel().now() + sim::ms(2));
    ASSERT_EQ(HAL_DMA_GetState(&hdma_adc2), HAL_DMA_STATE_READY);
  }

  static void expect_codes(const uint16_t *buffer, unsigned shift) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(buffer[i], kCodes[i] << shift) << "rank " << i + 1;
  }

  VectorTable vectors_;
};

TEST_F(LayerStarts, BlockLandsInTheBufferOfItsStart) {
  struct Case {
    const char *name;
    bool other_handle;  // another handle ran the stream, then this one was set up again
    bool other_buffer;
  };
  const Case cases[] = {
      {"the same buffer again", false, false},
      {"another buffer", false, true},
      {"the same buffer after another handle ran the stream", true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh_board();
    one_sequence(g_first);
    expect_codes(g_first, 0);
    std::memset(g_first, 0, sizeof g_first);
    if (c.other_handle) {
      on_board([] {
        DMA_HandleTypeDef other = hdma_adc2;
        other.State = HAL_DMA_STATE_RESET;
        ASSERT_EQ(HAL_DMA_Init(&other), HAL_OK);
        ASSERT_EQ(HAL_DMA_Start_IT(&other, bhal::core::bus_address(&hadc2.Instance->DR), bhal::core::bus_address(g_second), 5),
                  HAL_OK);
        ASSERT_EQ(HAL_DMA_Abort(&other), HAL_OK);
        ASSERT_EQ(HAL_DMA_Init(&hdma_adc2), HAL_OK);
      });
    }
    uint16_t *const target = c.other_buffer ? g_second : g_first;
    one_sequence(target);
    expect_codes(target, 0);
    if (c.other_buffer || c.other_handle) {
      for (uint16_t v : c.other_buffer ? g_first : g_second) EXPECT_EQ(v, 0U) << "the other buffer was written";
    }
  }
}

// A converter set up for left-aligned results keeps that through a start,
// the first one (which switches it on) and the next.
TEST_F(LayerStarts, StartKeepsTheConverterSetUp) {
  on_board([] {
    hadc2.Init.DataAlign = ADC_DATAALIGN_LEFT;
    ASSERT_EQ(HAL_ADC_Init(&hadc2), HAL_OK);
  });
  one_sequence(g_first);
  expect_codes(g_first, 4);
  one_sequence(g_second);
  expect_codes(g_second, 4);
}

}  // namespace
