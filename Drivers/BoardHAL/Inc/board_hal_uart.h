/* Board layer contract: USART1 in asynchronous mode. */
#ifndef BOARD_HAL_UART_H
#define BOARD_HAL_UART_H

#include "board_hal_def.h"
#include "board_hal_dma.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UART_WORDLENGTH_8B 8U
#define UART_WORDLENGTH_9B 9U
#define UART_STOPBITS_1 1U
#define UART_STOPBITS_2 2U
#define UART_PARITY_NONE 0U
#define UART_PARITY_EVEN 1U
#define UART_PARITY_ODD 2U
#define UART_MODE_RX 0x1U
#define UART_MODE_TX 0x2U
#define UART_MODE_TX_RX 0x3U
#define UART_HWCONTROL_NONE 0U
#define UART_OVERSAMPLING_16 16U
#define UART_OVERSAMPLING_8 8U

#define HAL_UART_ERROR_NONE 0x00U
#define HAL_UART_ERROR_PE 0x01U
#define HAL_UART_ERROR_NE 0x02U
#define HAL_UART_ERROR_FE 0x04U
#define HAL_UART_ERROR_ORE 0x08U
#define HAL_UART_ERROR_DMA 0x10U

typedef enum {
  HAL_UART_STATE_RESET = 0x00U,
  HAL_UART_STATE_READY = 0x20U,
  HAL_UART_STATE_BUSY = 0x24U,
  HAL_UART_STATE_BUSY_TX = 0x21U,
  HAL_UART_STATE_BUSY_RX = 0x22U,
  HAL_UART_STATE_ERROR = 0xE0U
} HAL_UART_StateTypeDef;

typedef struct {
  uint32_t BaudRate;
  uint32_t WordLength;
  uint32_t StopBits;
  uint32_t Parity;
  uint32_t Mode;
  uint32_t HwFlowCtl;
  uint32_t OverSampling;
} UART_InitTypeDef;

typedef struct __UART_HandleTypeDef {
  USART_TypeDef *Instance;
  UART_InitTypeDef Init;
  uint8_t *pRxBuffPtr;
  uint16_t RxXferSize;
  volatile uint16_t RxXferCount;
  DMA_HandleTypeDef *hdmatx;
  DMA_HandleTypeDef *hdmarx;
  HAL_LockTypeDef Lock;
  volatile HAL_UART_StateTypeDef gState;
  volatile HAL_UART_StateTypeDef RxState;
  volatile uint32_t ErrorCode;
} UART_HandleTypeDef;

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart);
/* Arms a reception by the linked DMA stream and enables the receive error
 * and idle-line interrupts; HAL_BUSY while a reception is armed. */
HAL_StatusTypeDef HAL_UART_Receive_DMA(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size);
/* On a receive error during a DMA reception: ends the reception (error and
 * idle interrupts and DMA request off, stream aborted), then
 * HAL_UART_ErrorCallback. On an idle line (a character time of quiet after
 * a character) during one: clears IDLE, then BHAL_UART_IdleCallback. */
void HAL_UART_IRQHandler(UART_HandleTypeDef *huart);
/* Ends an armed reception: error interrupt and DMA request off, stream
 * disabled (its counter keeps the items left), the handle ready again. */
HAL_StatusTypeDef HAL_UART_AbortReceive(UART_HandleTypeDef *huart);
/* One read of the data register, value discarded. */
void BHAL_UART_FlushDR(UART_HandleTypeDef *huart);
#define __HAL_UART_FLUSH_DRREGISTER(__HANDLE__) BHAL_UART_FlushDR(__HANDLE__)

void HAL_UART_MspInit(UART_HandleTypeDef *huart);
void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart);
void HAL_UART_RxHalfCpltCallback(UART_HandleTypeDef *huart);
void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart);
void BHAL_UART_IdleCallback(UART_HandleTypeDef *huart);

#ifdef __cplusplus
}
#endif

#endif
