/* Controller link: filters, frame senders and command handling. */
#include "ctrllink.h"

#include "main.h"

volatile chargersts chrgsts = {0, 0, 0, 0, 0, 0, 0, 0};
volatile uint8_t can2TX_msg_2[8] = {0, 0, 0, 0, 0, 0, 0, 0};
volatile uint8_t can2TX_msg[8] = {0, 0, 0, 0, 0, 0, 0, 0};
volatile uint8_t tx_can2flag = 0;
volatile uint8_t fanstart = 0;
volatile uint8_t onstarttimeouttick = 0;
CAN_RxHeaderTypeDef rx_header;
uint8_t rx_msg[20];
CAN_RxHeaderTypeDef rx_header2;
uint8_t can2_rx_msg[10];

void can_filterconfig(void)
{
  /* Every field set by name: a zero-fill here costs the image a library
   * call (memset) that this module would then take from outside. */
  CAN_FilterTypeDef filter;
  filter.FilterBank = 0;
  filter.FilterMode = CAN_FILTERMODE_IDMASK;
  filter.FilterScale = CAN_FILTERSCALE_32BIT;
  filter.FilterIdHigh = 0x0000;
  filter.FilterIdLow = 0x0000;
  filter.FilterMaskIdHigh = 0x0000;
  filter.FilterMaskIdLow = 0x0000;
  filter.FilterFIFOAssignment = CAN_FILTER_FIFO0;
  filter.FilterActivation = CAN_FILTER_ENABLE;
  filter.SlaveStartFilterBank = 1;
  if (HAL_CAN_ConfigFilter(&hcan1, &filter) != HAL_OK) {
    Error_Handler();
  }
}

void can2_filterconfig(void)
{
  /* 32-bit layout: identifier in bits 31..3, IDE bit 2, RTR bit 1. The mask
   * is the 29-bit all-ones value without that shift, as the board always had
   * it: identifier bits 28..26 go uncompared. */
  const uint32_t id_word = (CMD_FRAME_ID << 3) | CAN_ID_EXT;
  const uint32_t mask_word = 0x1FFFFFFFUL;
  CAN_FilterTypeDef filter;
  filter.FilterBank = 14;
  filter.FilterMode = CAN_FILTERMODE_IDMASK;
  filter.FilterScale = CAN_FILTERSCALE_32BIT;
  filter.FilterIdHigh = (id_word >> 16) & 0xFFFFU;
  filter.FilterIdLow = id_word & 0xFFFFU;
  filter.FilterMaskIdHigh = (mask_word >> 16) & 0xFFFFU;
  filter.FilterMaskIdLow = mask_word & 0xFFFFU;
  filter.FilterFIFOAssignment = CAN_FILTER_FIFO0;
  filter.FilterActivation = CAN_FILTER_ENABLE;
  filter.SlaveStartFilterBank = 1;
  if (HAL_CAN_ConfigFilter(&hcan2, &filter) != HAL_OK) {
    Error_Handler();
  }
}

/* The payload is copied at this moment; a refused send is simply dropped,
 * the main loop pauses and clears its request either way. */
static void send_frame(uint32_t id, const volatile uint8_t *payload)
{
  CAN_TxHeaderTypeDef header;
  uint8_t data[8];
  uint32_t mailbox = 0;
  for (uint32_t i = 0; i < 8U; i++) {
    data[i] = payload[i];
  }
  header.StdId = 0;
  header.ExtId = id;
  header.IDE = CAN_ID_EXT;
  header.RTR = CAN_RTR_DATA;
  header.DLC = 8;
  header.TransmitGlobalTime = DISABLE;
  (void)HAL_CAN_AddTxMessage(&hcan2, &header, data, &mailbox);
}

void can2_tx_frame(void)
{
  send_frame(INSULATION_FRAME_ID, can2TX_msg);
}

void can2_tx_frame_2(void)
{
  send_frame(STATUS_FRAME_ID, can2TX_msg_2);
}

static void apply_ac_main(uint8_t order)
{
  if (order == C_ON && Emergency_stop == 0U) {
    const uint8_t count = static_cast<uint8_t>(onstarttimeouttick + 1U);
    onstarttimeouttick = count;
    if (count > 5U) {
      AC_MAIN_ON();
      onstarttimeouttick = 5;
      starttimeouttick = 30;
    }
  } else if (order == C_OFF) {
    onstarttimeouttick = 0;
    const uint8_t count = static_cast<uint8_t>(starttimeouttick + 1U);
    starttimeouttick = count;
    if (count > 30U) {
      AC_MAIN_OFF();
      starttimeouttick = 30;
    }
  }
}

extern "C" void HAL_CAN_RxFifo0MsgPendingCallback(CAN_HandleTypeDef *hcan)
{
  if (hcan->Instance == CAN1) {
    /* Drained and ignored. */
    if (HAL_CAN_GetRxMessage(&hcan1, CAN_RX_FIFO0, &rx_header, rx_msg) != HAL_OK) {
      Error_Handler();
    }
    return;
  }
  if (hcan->Instance != CAN2) {
    return;
  }
  if (HAL_CAN_GetRxMessage(&hcan2, CAN_RX_FIFO0, &rx_header2, can2_rx_msg) != HAL_OK) {
    Error_Handler();
  }
  if (startCAN == 0U) {
    return;
  }
  if (rx_header2.ExtId != CMD_FRAME_ID) {
    return;
  }
  const uint8_t *const cmd = can2_rx_msg;

  temp_min = cmd[CMD_TEMP_MIN] > 99U ? 35U : cmd[CMD_TEMP_MIN];
  temp_max = cmd[CMD_TEMP_MAX] > 99U ? 55U : cmd[CMD_TEMP_MAX];

  apply_ac_main(cmd[CMD_AC_MAIN]);

  if (cmd[CMD_GUN1] == C_ON) {
    DC_MAIN_GUN_1_ON();
    fanstart = 1;
    chrgsts.charging_G1 = 1;
  } else if (cmd[CMD_GUN1] == C_OFF) {
    DC_MAIN_GUN_1_OFF();
    fanstart = 0;
    chrgsts.charging_G1 = 0;
  }

  if (cmd[CMD_GUN_FAULT] == C1_ON) {
    chrgsts.G1_fault = 1;
    chrgsts.G2_fault = 0;
  } else if (cmd[CMD_GUN_FAULT] == C2_ON) {
    chrgsts.G2_fault = 1;
    chrgsts.G1_fault = 0;
  } else if (cmd[CMD_GUN_FAULT] == C12_ON) {
    chrgsts.G1_fault = 1;
    chrgsts.G2_fault = 1;
  } else if (cmd[CMD_GUN_FAULT] == C_OFF) {
    chrgsts.G1_fault = 0;
    chrgsts.G2_fault = 0;
  }

  if (cmd[CMD_LOAD_SHARING] == C_ON) {
    LOAD_SHARING_ON();
  } else if (cmd[CMD_LOAD_SHARING] == C_OFF) {
    LOAD_SHARING_OFF();
  }

  if (cmd[CMD_RESTART] == C_ON) {
    NVIC_SystemReset();
  }

  if (cmd[CMD_GUN2] == C_ON) {
    DC_MAIN_GUN_2_ON();
    fanstart = 1;
    chrgsts.charging_G2 = 1;
  } else if (cmd[CMD_GUN2] == C_OFF) {
    DC_MAIN_GUN_2_OFF();
    chrgsts.charging_G2 = 0;
    fanstart = 0;
  }

  tx_can2flag = 1;
}

/* Never called under the notification mask set at start-up. */
extern "C" void HAL_CAN_ErrorCallback(CAN_HandleTypeDef *hcan)
{
  UNUSED(hcan);
}
