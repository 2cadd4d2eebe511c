/* Board layer contract: DMA2 streams. */
#ifndef BOARD_HAL_DMA_H
#define BOARD_HAL_DMA_H

#include "board_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DMA_CHANNEL_0 0U
#define DMA_CHANNEL_1 1U
#define DMA_CHANNEL_2 2U
#define DMA_CHANNEL_3 3U
#define DMA_CHANNEL_4 4U
#define DMA_CHANNEL_5 5U
#define DMA_CHANNEL_6 6U
#define DMA_CHANNEL_7 7U
#define DMA_PERIPH_TO_MEMORY 0U
#define DMA_MEMORY_TO_PERIPH 1U
#define DMA_MEMORY_TO_MEMORY 2U
#define DMA_PINC_DISABLE 0U
#define DMA_PINC_ENABLE 1U
#define DMA_MINC_DISABLE 0U
#define DMA_MINC_ENABLE 1U
/* Data widths: value = bytes. */
#define DMA_PDATAALIGN_BYTE 1U
#define DMA_PDATAALIGN_HALFWORD 2U
#define DMA_PDATAALIGN_WORD 4U
#define DMA_MDATAALIGN_BYTE 1U
#define DMA_MDATAALIGN_HALFWORD 2U
#define DMA_MDATAALIGN_WORD 4U
#define DMA_NORMAL 0U
#define DMA_CIRCULAR 1U
#define DMA_PRIORITY_LOW 0U
#define DMA_PRIORITY_MEDIUM 1U
#define DMA_PRIORITY_HIGH 2U
#define DMA_PRIORITY_VERY_HIGH 3U
#define DMA_FIFOMODE_DISABLE 0U
#define DMA_FIFOMODE_ENABLE 1U

#define HAL_DMA_ERROR_NONE 0x00U
#define HAL_DMA_ERROR_TE 0x01U
#define HAL_DMA_ERROR_FE 0x02U
#define HAL_DMA_ERROR_DME 0x04U
#define HAL_DMA_ERROR_TIMEOUT 0x20U

typedef enum {
  HAL_DMA_STATE_RESET = 0x00U,
  HAL_DMA_STATE_READY = 0x01U,
  HAL_DMA_STATE_BUSY = 0x02U,
  HAL_DMA_STATE_TIMEOUT = 0x03U,
  HAL_DMA_STATE_ERROR = 0x04U,
  HAL_DMA_STATE_ABORT = 0x05U
} HAL_DMA_StateTypeDef;

typedef struct {
  uint32_t Channel;
  uint32_t Direction;
  uint32_t PeriphInc;
  uint32_t MemInc;
  uint32_t PeriphDataAlignment;
  uint32_t MemDataAlignment;
  uint32_t Mode;
  uint32_t Priority;
  uint32_t FIFOMode;
  uint32_t FIFOThreshold;
  uint32_t MemBurst;
  uint32_t PeriphBurst;
} DMA_InitTypeDef;

typedef struct __DMA_HandleTypeDef {
  DMA_Stream_TypeDef *Instance;
  DMA_InitTypeDef Init;
  HAL_LockTypeDef Lock;
  volatile HAL_DMA_StateTypeDef State;
  void *Parent;
  void (*XferCpltCallback)(struct __DMA_HandleTypeDef *hdma);
  void (*XferHalfCpltCallback)(struct __DMA_HandleTypeDef *hdma);
  void (*XferErrorCallback)(struct __DMA_HandleTypeDef *hdma);
  void (*XferAbortCallback)(struct __DMA_HandleTypeDef *hdma);
  volatile uint32_t ErrorCode;
  /* The layer's own: the stream's CR as the layer last wrote it, EN aside.
   * Only the layer writes CR, and the hardware changes nothing in it but
   * EN, so the interrupt and the next start need not read it back. */
  uint32_t StreamConfig;
  /* The addresses the stream holds, as the last start that the stream took
   * wrote them; ~0 while unknown. They keep their values while it is off.
   * A restart into the same buffer (the converter's, every sequence) then
   * skips two stores to the stream: on the chip that costs 24 B of flash
   * (15 432 B without), on the host it saves two model writes per
   * sequence on the simulator's hottest path. */
  uint32_t StreamPeriph;
  uint32_t StreamMemory;
  /* Where the stream's flags sit, from HAL_DMA_Init: in the high pair of
   * flag registers or the low, and the bit of the first. */
  uint8_t StreamFlagsHigh;
  uint8_t StreamFlagShift;
} DMA_HandleTypeDef;

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef *hdma);
HAL_StatusTypeDef HAL_DMA_Start_IT(DMA_HandleTypeDef *hdma, uint32_t SrcAddress, uint32_t DstAddress,
                                   uint32_t DataLength);
HAL_StatusTypeDef HAL_DMA_Abort(DMA_HandleTypeDef *hdma);
/* Half, complete and error events of the stream call the handle's hooks. */
void HAL_DMA_IRQHandler(DMA_HandleTypeDef *hdma);
HAL_DMA_StateTypeDef HAL_DMA_GetState(const DMA_HandleTypeDef *hdma);
/* Items left to transfer (the stream's NDTR). */
uint32_t BHAL_DMA_GetCounter(const DMA_HandleTypeDef *hdma);
#define __HAL_DMA_GET_COUNTER(__HANDLE__) BHAL_DMA_GetCounter(__HANDLE__)

#ifdef __cplusplus
}
#endif

#endif
