/* Board layer contract: bxCAN controllers. */
#ifndef BOARD_HAL_CAN_H
#define BOARD_HAL_CAN_H

#include "board_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CAN_MODE_NORMAL 0U
#define CAN_MODE_LOOPBACK 1U
#define CAN_MODE_SILENT 2U
#define CAN_MODE_SILENT_LOOPBACK 3U

/* Bit timing: value = number of time quanta. */
#define CAN_SJW_1TQ 1U
#define CAN_SJW_2TQ 2U
#define CAN_SJW_3TQ 3U
#define CAN_SJW_4TQ 4U
#define CAN_BS1_1TQ 1U
#define CAN_BS1_2TQ 2U
#define CAN_BS1_3TQ 3U
#define CAN_BS1_4TQ 4U
#define CAN_BS1_5TQ 5U
#define CAN_BS1_6TQ 6U
#define CAN_BS1_7TQ 7U
#define CAN_BS1_8TQ 8U
#define CAN_BS1_9TQ 9U
#define CAN_BS1_10TQ 10U
#define CAN_BS1_11TQ 11U
#define CAN_BS1_12TQ 12U
#define CAN_BS1_13TQ 13U
#define CAN_BS1_14TQ 14U
#define CAN_BS1_15TQ 15U
#define CAN_BS1_16TQ 16U
#define CAN_BS2_1TQ 1U
#define CAN_BS2_2TQ 2U
#define CAN_BS2_3TQ 3U
#define CAN_BS2_4TQ 4U
#define CAN_BS2_5TQ 5U
#define CAN_BS2_6TQ 6U
#define CAN_BS2_7TQ 7U
#define CAN_BS2_8TQ 8U

#define CAN_ID_STD 0x00U
#define CAN_ID_EXT 0x04U
#define CAN_RTR_DATA 0x00U
#define CAN_RTR_REMOTE 0x02U

#define CAN_FILTERMODE_IDMASK 0U
#define CAN_FILTERMODE_IDLIST 1U
#define CAN_FILTERSCALE_16BIT 0U
#define CAN_FILTERSCALE_32BIT 1U
#define CAN_FILTER_FIFO0 0U
#define CAN_FILTER_FIFO1 1U
#define CAN_FILTER_DISABLE 0U
#define CAN_FILTER_ENABLE 1U
#define CAN_RX_FIFO0 0U
#define CAN_RX_FIFO1 1U

#define CAN_TX_MAILBOX0 0x1U
#define CAN_TX_MAILBOX1 0x2U
#define CAN_TX_MAILBOX2 0x4U

/* Notification sources: the controller's interrupt enable bits. */
#define CAN_IT_TX_MAILBOX_EMPTY 0x00000001U
#define CAN_IT_RX_FIFO0_MSG_PENDING 0x00000002U
#define CAN_IT_RX_FIFO0_FULL 0x00000004U
#define CAN_IT_RX_FIFO0_OVERRUN 0x00000008U
#define CAN_IT_RX_FIFO1_MSG_PENDING 0x00000010U
#define CAN_IT_RX_FIFO1_FULL 0x00000020U
#define CAN_IT_RX_FIFO1_OVERRUN 0x00000040U
#define CAN_IT_ERROR_WARNING 0x00000100U
#define CAN_IT_ERROR_PASSIVE 0x00000200U
#define CAN_IT_BUSOFF 0x00000400U
#define CAN_IT_LAST_ERROR_CODE 0x00000800U
#define CAN_IT_ERROR 0x00008000U
#define CAN_IT_WAKEUP 0x00010000U
#define CAN_IT_SLEEP_ACK 0x00020000U

/* Status flags readable at any time. */
#define CAN_FLAG_EWG 0x01U
#define CAN_FLAG_EPV 0x02U
#define CAN_FLAG_BOF 0x04U
#define CAN_FLAG_INAK 0x08U
#define CAN_FLAG_SLAK 0x10U

#define HAL_CAN_ERROR_NONE 0x00000000U
#define HAL_CAN_ERROR_EWG 0x00000001U
#define HAL_CAN_ERROR_EPV 0x00000002U
#define HAL_CAN_ERROR_BOF 0x00000004U
#define HAL_CAN_ERROR_TIMEOUT 0x00020000U
#define HAL_CAN_ERROR_NOT_INITIALIZED 0x00040000U
#define HAL_CAN_ERROR_NOT_READY 0x00080000U
#define HAL_CAN_ERROR_NOT_STARTED 0x00100000U
#define HAL_CAN_ERROR_PARAM 0x00200000U

typedef enum {
  HAL_CAN_STATE_RESET = 0x00U,
  HAL_CAN_STATE_READY = 0x01U,
  HAL_CAN_STATE_LISTENING = 0x02U,
  HAL_CAN_STATE_SLEEP_PENDING = 0x03U,
  HAL_CAN_STATE_SLEEP_ACTIVE = 0x04U,
  HAL_CAN_STATE_ERROR = 0x05U
} HAL_CAN_StateTypeDef;

typedef struct {
  uint32_t Prescaler;
  uint32_t Mode;
  uint32_t SyncJumpWidth;
  uint32_t TimeSeg1;
  uint32_t TimeSeg2;
  FunctionalState TimeTriggeredMode;
  FunctionalState AutoBusOff;
  FunctionalState AutoWakeUp;
  FunctionalState AutoRetransmission;
  FunctionalState ReceiveFifoLocked;
  FunctionalState TransmitFifoPriority;
} CAN_InitTypeDef;

typedef struct {
  CAN_TypeDef *Instance;
  CAN_InitTypeDef Init;
  volatile HAL_CAN_StateTypeDef State;
  volatile uint32_t ErrorCode;
} CAN_HandleTypeDef;

typedef struct {
  uint32_t StdId;
  uint32_t ExtId;
  uint32_t IDE;
  uint32_t RTR;
  uint32_t DLC;
  FunctionalState TransmitGlobalTime;
} CAN_TxHeaderTypeDef;

typedef struct {
  uint32_t StdId;
  uint32_t ExtId;
  uint32_t IDE;
  uint32_t RTR;
  uint32_t DLC;
  uint32_t Timestamp;
  uint32_t FilterMatchIndex;
} CAN_RxHeaderTypeDef;

typedef struct {
  uint32_t FilterIdHigh;
  uint32_t FilterIdLow;
  uint32_t FilterMaskIdHigh;
  uint32_t FilterMaskIdLow;
  uint32_t FilterFIFOAssignment;
  uint32_t FilterBank;
  uint32_t FilterMode;
  uint32_t FilterScale;
  uint32_t FilterActivation;
  uint32_t SlaveStartFilterBank;
} CAN_FilterTypeDef;

/* Calls HAL_CAN_MspInit, requests initialisation mode, then leaves sleep
 * mode, each acknowledged within 10 ms of the HAL tick; applies the settings.
 * HAL_ERROR if an acknowledgement never comes. */
HAL_StatusTypeDef HAL_CAN_Init(CAN_HandleTypeDef *hcan);
HAL_StatusTypeDef HAL_CAN_DeInit(CAN_HandleTypeDef *hcan);
HAL_StatusTypeDef HAL_CAN_ConfigFilter(CAN_HandleTypeDef *hcan, CAN_FilterTypeDef *sFilterConfig);
/* Leaves initialisation mode within 10 ms, else HAL_ERROR and the controller
 * stays off the bus. */
HAL_StatusTypeDef HAL_CAN_Start(CAN_HandleTypeDef *hcan);
/* Enters initialisation mode within 10 ms; the handle is ready again. */
HAL_StatusTypeDef HAL_CAN_Stop(CAN_HandleTypeDef *hcan);
HAL_StatusTypeDef HAL_CAN_ActivateNotification(CAN_HandleTypeDef *hcan, uint32_t ActiveITs);
HAL_StatusTypeDef HAL_CAN_DeactivateNotification(CAN_HandleTypeDef *hcan, uint32_t InactiveITs);
/* HAL_ERROR when all three mailboxes are pending or the handle is neither
 * ready nor listening; else copies header and 8 bytes into a free mailbox. */
HAL_StatusTypeDef HAL_CAN_AddTxMessage(CAN_HandleTypeDef *hcan, const CAN_TxHeaderTypeDef *pHeader,
                                       const uint8_t aData[], uint32_t *pTxMailbox);
/* Withdraws the pending requests of the mailboxes given (CAN_TX_MAILBOXn);
 * a frame already on the bus finishes its attempt. */
HAL_StatusTypeDef HAL_CAN_AbortTxRequest(CAN_HandleTypeDef *hcan, uint32_t TxMailboxes);
uint32_t HAL_CAN_GetTxMailboxesFreeLevel(const CAN_HandleTypeDef *hcan);
/* Copies the oldest frame of the FIFO (all 8 data bytes) and frees it;
 * HAL_ERROR if the FIFO is empty or the handle not running. */
HAL_StatusTypeDef HAL_CAN_GetRxMessage(CAN_HandleTypeDef *hcan, uint32_t RxFifo, CAN_RxHeaderTypeDef *pHeader,
                                       uint8_t aData[]);
uint32_t HAL_CAN_GetRxFifoFillLevel(const CAN_HandleTypeDef *hcan, uint32_t RxFifo);
HAL_CAN_StateTypeDef HAL_CAN_GetState(const CAN_HandleTypeDef *hcan);
uint32_t HAL_CAN_GetError(const CAN_HandleTypeDef *hcan);
/* Reads the controller's status flags (CAN_FLAG_*) as they are now. */
uint32_t HAL_CAN_GetFlag(const CAN_HandleTypeDef *hcan, uint32_t Flag);
void HAL_CAN_IRQHandler(CAN_HandleTypeDef *hcan);

#define __HAL_CAN_GET_FLAG(__HANDLE__, __FLAG__) (HAL_CAN_GetFlag((__HANDLE__), (__FLAG__)) != 0U)

void HAL_CAN_MspInit(CAN_HandleTypeDef *hcan);
void HAL_CAN_MspDeInit(CAN_HandleTypeDef *hcan);
void HAL_CAN_TxMailbox0CompleteCallback(CAN_HandleTypeDef *hcan);
void HAL_CAN_TxMailbox1CompleteCallback(CAN_HandleTypeDef *hcan);
void HAL_CAN_TxMailbox2CompleteCallback(CAN_HandleTypeDef *hcan);
void HAL_CAN_RxFifo0MsgPendingCallback(CAN_HandleTypeDef *hcan);
void HAL_CAN_RxFifo0FullCallback(CAN_HandleTypeDef *hcan);
void HAL_CAN_RxFifo1MsgPendingCallback(CAN_HandleTypeDef *hcan);
void HAL_CAN_RxFifo1FullCallback(CAN_HandleTypeDef *hcan);
void HAL_CAN_ErrorCallback(CAN_HandleTypeDef *hcan);

#ifdef __cplusplus
}
#endif

#endif
