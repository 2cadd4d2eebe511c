/* ADC2: five temperature inputs, one software-started scan per sequence. */
#include "adc.h"

#include "stm32f407_dma2_requests.h"

ADC_HandleTypeDef hadc2;
DMA_HandleTypeDef hdma_adc2;

// HAL_ADC_Init calls HAL_ADC_MspInit below, so clocks, pins and DMA are ready before the ranks are
// written.
void MX_ADC2_Init(void)
{
  hadc2.Instance = ADC2;
  hadc2.Init.ClockPrescaler = ADC_CLOCK_SYNC_PCLK_DIV8;
  hadc2.Init.Resolution = ADC_RESOLUTION_12B;
  hadc2.Init.ScanConvMode = ENABLE;
  hadc2.Init.ContinuousConvMode = DISABLE;
  hadc2.Init.DiscontinuousConvMode = DISABLE;
  hadc2.Init.ExternalTrigConvEdge = ADC_EXTERNALTRIGCONVEDGE_NONE;
  hadc2.Init.ExternalTrigConv = ADC_SOFTWARE_START;
  hadc2.Init.DataAlign = ADC_DATAALIGN_RIGHT;
  hadc2.Init.NbrOfConversion = 5;
  // Together with DMA_NORMAL this ends the requests after one scan; every further scan must be
  // started again.
  hadc2.Init.DMAContinuousRequests = DISABLE;
  hadc2.Init.EOCSelection = ADC_EOC_SINGLE_CONV;
  if (HAL_ADC_Init(&hadc2) != HAL_OK) {
    Error_Handler();
  }
  // On port C the ADC channel is 10 plus the pin number: temp1 on PC0 is channel 10, temp5 on PC4
  // is channel 14. The order here is the order of the results.
  static const uint32_t channels[5] = {ADC_CHANNEL_10, ADC_CHANNEL_11, ADC_CHANNEL_12, ADC_CHANNEL_13,
                                       ADC_CHANNEL_14};
  ADC_ChannelConfTypeDef rank = {};
  for (uint32_t i = 0; i < 5U; i++) {
    rank.Channel = channels[i];
    rank.Rank = i + 1U;
    // 15 sampling plus 12 conversion clocks make 27 per input, 135 ADC clocks per scan.
    rank.SamplingTime = ADC_SAMPLETIME_15CYCLES;
    rank.Offset = 0;
    if (HAL_ADC_ConfigChannel(&hadc2, &rank) != HAL_OK) {
      Error_Handler();
    }
  }
}

extern "C" void HAL_ADC_MspInit(ADC_HandleTypeDef *hadc)
{
  if (hadc->Instance != ADC2) {
    return;
  }
  __HAL_RCC_ADC2_CLK_ENABLE();
  __HAL_RCC_GPIOC_CLK_ENABLE();
  GPIO_InitTypeDef pin = {};
  pin.Pin = temp1_Pin | temp2_Pin | temp3_Pin | temp4_Pin | temp5_Pin;
  pin.Mode = GPIO_MODE_ANALOG;
  pin.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(GPIOC, &pin);

  /* The stream's channel that carries ADC2's requests, from the chip's
   * request map. */
  constexpr unsigned kStream = 3U;
  constexpr uint32_t kChannel = bhal::dma2_channel(bhal::Dma2Request::Adc2, kStream);
  // A stream selects among channels 0 to 7 only, so a stream that cannot carry ADC2 fails the
  // build.
  static_assert(kChannel < 8U, "ADC2's requests reach the stream");
  hdma_adc2.Instance = reinterpret_cast<DMA_Stream_TypeDef *>(BHAL_DMA2_STREAM_BASE(kStream));
  hdma_adc2.Init.Channel = kChannel;
  hdma_adc2.Init.Direction = DMA_PERIPH_TO_MEMORY;
  hdma_adc2.Init.PeriphInc = DMA_PINC_DISABLE;
  // The data register stays put while memory advances, so the five results land in successive
  // halfwords.
  hdma_adc2.Init.MemInc = DMA_MINC_ENABLE;
  hdma_adc2.Init.PeriphDataAlignment = DMA_PDATAALIGN_HALFWORD;
  hdma_adc2.Init.MemDataAlignment = DMA_MDATAALIGN_HALFWORD;
  hdma_adc2.Init.Mode = DMA_NORMAL;
  hdma_adc2.Init.Priority = DMA_PRIORITY_LOW;
  hdma_adc2.Init.FIFOMode = DMA_FIFOMODE_DISABLE;
  if (HAL_DMA_Init(&hdma_adc2) != HAL_OK) {
    Error_Handler();
  }
  // Links both ways: the ADC finds its stream, and the DMA interrupt finds the ADC.
  __HAL_LINKDMA(hadc, DMA_Handle, hdma_adc2);

  HAL_NVIC_SetPriority(ADC_IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(ADC_IRQn);
}
