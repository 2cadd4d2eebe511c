/* Board layer contract: ADC2 with DMA. */
#ifndef BOARD_HAL_ADC_H
#define BOARD_HAL_ADC_H

#include "board_hal_def.h"
#include "board_hal_dma.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Value = divisor of PCLK2. */
#define ADC_CLOCK_SYNC_PCLK_DIV2 2U
#define ADC_CLOCK_SYNC_PCLK_DIV4 4U
#define ADC_CLOCK_SYNC_PCLK_DIV6 6U
#define ADC_CLOCK_SYNC_PCLK_DIV8 8U
/* Value = bits. */
#define ADC_RESOLUTION_12B 12U
#define ADC_RESOLUTION_10B 10U
#define ADC_RESOLUTION_8B 8U
#define ADC_RESOLUTION_6B 6U
#define ADC_DATAALIGN_RIGHT 0U
#define ADC_DATAALIGN_LEFT 1U
#define ADC_EXTERNALTRIGCONVEDGE_NONE 0U
#define ADC_SOFTWARE_START 0xFFU
#define ADC_EOC_SEQ_CONV 0U
#define ADC_EOC_SINGLE_CONV 1U
#define ADC_CHANNEL_10 10U
#define ADC_CHANNEL_11 11U
#define ADC_CHANNEL_12 12U
#define ADC_CHANNEL_13 13U
#define ADC_CHANNEL_14 14U
/* Value = sampling cycles. */
#define ADC_SAMPLETIME_3CYCLES 3U
#define ADC_SAMPLETIME_15CYCLES 15U
#define ADC_SAMPLETIME_28CYCLES 28U
#define ADC_SAMPLETIME_56CYCLES 56U
#define ADC_SAMPLETIME_84CYCLES 84U
#define ADC_SAMPLETIME_112CYCLES 112U
#define ADC_SAMPLETIME_144CYCLES 144U
#define ADC_SAMPLETIME_480CYCLES 480U

#define HAL_ADC_ERROR_NONE 0x00U
#define HAL_ADC_ERROR_INTERNAL 0x01U
#define HAL_ADC_ERROR_OVR 0x02U
#define HAL_ADC_ERROR_DMA 0x04U

#define HAL_ADC_STATE_RESET 0x00000000U
#define HAL_ADC_STATE_READY 0x00000001U
#define HAL_ADC_STATE_BUSY_INTERNAL 0x00000002U
#define HAL_ADC_STATE_ERROR_INTERNAL 0x00000010U
#define HAL_ADC_STATE_ERROR_DMA 0x00000040U
#define HAL_ADC_STATE_REG_BUSY 0x00000100U
#define HAL_ADC_STATE_REG_EOC 0x00000200U
#define HAL_ADC_STATE_REG_OVR 0x00000400U

typedef struct {
  uint32_t ClockPrescaler;
  uint32_t Resolution;
  uint32_t DataAlign;
  FunctionalState ScanConvMode;
  uint32_t EOCSelection;
  FunctionalState ContinuousConvMode;
  uint32_t NbrOfConversion;
  FunctionalState DiscontinuousConvMode;
  uint32_t NbrOfDiscConversion;
  uint32_t ExternalTrigConv;
  uint32_t ExternalTrigConvEdge;
  FunctionalState DMAContinuousRequests;
} ADC_InitTypeDef;

typedef struct {
  uint32_t Channel;
  uint32_t Rank;
  uint32_t SamplingTime;
  uint32_t Offset;
} ADC_ChannelConfTypeDef;

typedef struct {
  ADC_TypeDef *Instance;
  ADC_InitTypeDef Init;
  DMA_HandleTypeDef *DMA_Handle;
  HAL_LockTypeDef Lock;
  volatile uint32_t State;
  volatile uint32_t ErrorCode;
  /* The layer's own: CR2 as the layer last wrote it, the start bits aside.
   * Only the layer writes CR2, and the hardware changes nothing in it but
   * the start bits, so a start need not read it back. */
  uint32_t ConverterControl;
} ADC_HandleTypeDef;

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef *hadc);
HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef *hadc, ADC_ChannelConfTypeDef *sConfig);
/* Arms the linked stream for Length transfers into pData, enables its half,
 * complete and error interrupts and the converter's overrun interrupt, and
 * starts a sequence by software. */
HAL_StatusTypeDef HAL_ADC_Start_DMA(ADC_HandleTypeDef *hadc, uint32_t *pData, uint32_t Length);
HAL_StatusTypeDef HAL_ADC_Stop_DMA(ADC_HandleTypeDef *hadc);
void HAL_ADC_IRQHandler(ADC_HandleTypeDef *hadc);
uint32_t HAL_ADC_GetError(const ADC_HandleTypeDef *hadc);

void HAL_ADC_MspInit(ADC_HandleTypeDef *hadc);
void HAL_ADC_ConvCpltCallback(ADC_HandleTypeDef *hadc);
void HAL_ADC_ConvHalfCpltCallback(ADC_HandleTypeDef *hadc);
void HAL_ADC_ErrorCallback(ADC_HandleTypeDef *hadc);

#ifdef __cplusplus
}
#endif

#endif
