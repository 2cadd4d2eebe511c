/* CAN controller set-up, and keeping CAN2 on the bus. */
#include "can.h"

CAN_HandleTypeDef hcan1;
CAN_HandleTypeDef hcan2;

/* The filter banks of both controllers live in CAN1, so CAN2 needs the CAN1
 * clock: whoever comes first switches it on. */
uint32_t HAL_RCC_CAN1_CLK_ENABLED = 0;

static void can_settings(CAN_HandleTypeDef *hcan, CAN_TypeDef *instance, uint32_t seg1, uint32_t seg2)
{
  hcan->Instance = instance;
  hcan->Init.Prescaler = 16;
  hcan->Init.Mode = CAN_MODE_NORMAL;
  hcan->Init.SyncJumpWidth = CAN_SJW_1TQ;
  hcan->Init.TimeSeg1 = seg1;
  hcan->Init.TimeSeg2 = seg2;
  hcan->Init.TimeTriggeredMode = DISABLE;
  hcan->Init.AutoBusOff = DISABLE;
  hcan->Init.AutoWakeUp = DISABLE;
  hcan->Init.AutoRetransmission = DISABLE;
  hcan->Init.ReceiveFifoLocked = DISABLE;
  hcan->Init.TransmitFifoPriority = DISABLE;
}

void MX_CAN1_Init(void)
{
  /* 24 MHz / 16 = 1.5 MHz quanta, 1 + 8 + 3 = 12 quanta: 125 kbit/s, 75 %. */
  can_settings(&hcan1, CAN1, CAN_BS1_8TQ, CAN_BS2_3TQ);
  if (HAL_CAN_Init(&hcan1) != HAL_OK) {
    Error_Handler();
  }
}

void MX_CAN2_Init(void)
{
  /* 1 + 10 + 1 = 12 quanta: 125 kbit/s, sample point 91.7 %. */
  can_settings(&hcan2, CAN2, CAN_BS1_10TQ, CAN_BS2_1TQ);
  if (HAL_CAN_Init(&hcan2) != HAL_OK) {
    Error_Handler();
  }
}

extern "C" void HAL_CAN_MspInit(CAN_HandleTypeDef *canHandle)
{
  GPIO_InitTypeDef pin = {};
  if (canHandle->Instance == CAN1) {
    HAL_RCC_CAN1_CLK_ENABLED++;
    if (HAL_RCC_CAN1_CLK_ENABLED == 1U) {
      __HAL_RCC_CAN1_CLK_ENABLE();
    }
    __HAL_RCC_GPIOA_CLK_ENABLE();
    pin.Pin = CAN1_RX_Pin | CAN1_TX_Pin;
    pin.Mode = GPIO_MODE_AF_PP;
    pin.Pull = GPIO_NOPULL;
    pin.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
    pin.Alternate = GPIO_AF9_CAN1;
    HAL_GPIO_Init(CAN1_RX_GPIO_Port, &pin);
    HAL_NVIC_SetPriority(CAN1_TX_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(CAN1_TX_IRQn);
    HAL_NVIC_SetPriority(CAN1_RX0_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(CAN1_RX0_IRQn);
    HAL_NVIC_SetPriority(CAN1_RX1_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(CAN1_RX1_IRQn);
    HAL_NVIC_SetPriority(CAN1_SCE_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(CAN1_SCE_IRQn);
  } else if (canHandle->Instance == CAN2) {
    __HAL_RCC_CAN2_CLK_ENABLE();
    HAL_RCC_CAN1_CLK_ENABLED++;
    if (HAL_RCC_CAN1_CLK_ENABLED == 1U) {
      __HAL_RCC_CAN1_CLK_ENABLE();
    }
    __HAL_RCC_GPIOB_CLK_ENABLE();
    pin.Pin = CAN2_RX_Pin | CAN2_TX_Pin;
    pin.Mode = GPIO_MODE_AF_PP;
    pin.Pull = GPIO_NOPULL;
    pin.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
    pin.Alternate = GPIO_AF9_CAN2;
    HAL_GPIO_Init(CAN2_RX_GPIO_Port, &pin);
    HAL_NVIC_SetPriority(CAN2_TX_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(CAN2_TX_IRQn);
    HAL_NVIC_SetPriority(CAN2_RX0_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(CAN2_RX0_IRQn);
    HAL_NVIC_SetPriority(CAN2_RX1_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(CAN2_RX1_IRQn);
    HAL_NVIC_SetPriority(CAN2_SCE_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(CAN2_SCE_IRQn);
  }
}

/* Without this, a CAN2 that went bus-off or never started stays deaf until
 * the next restart, and the main controller can no longer open what it
 * closed. Re-initialising is the software's half of the bus-off recovery
 * (initialisation mode entered and left); the controller then waits for
 * 128 x 11 recessive bits by itself, about 11 ms on an idle bus. Settings,
 * notifications and filters survive initialisation mode (the filter banks
 * are CAN1's), so the restarted controller is the one set up at start-up.
 * One attempt a second at most: each costs the main loop up to 10 ms when
 * the controller cannot start. */
#define CAN2_RETRY_MS 1000U
static uint32_t can2_last_attempt = 0;
static uint8_t can2_attempted = 0;

/* Once a millisecond is plenty for a look at the controller's state; every
 * main-loop pass would cost the loop more than the look is worth. */
static uint32_t can2_checked_at = 0;

void can2_supervise(void)
{
  const uint32_t tick = HAL_GetTick();
  if (tick == can2_checked_at) {
    return;
  }
  can2_checked_at = tick;
  const bool off_bus = __HAL_CAN_GET_FLAG(&hcan2, CAN_FLAG_BOF);
  const bool started = HAL_CAN_GetState(&hcan2) == HAL_CAN_STATE_LISTENING;
  if (!off_bus && started) {
    return;
  }
  if (can2_attempted != 0U && tick - can2_last_attempt < CAN2_RETRY_MS) {
    return;
  }
  can2_attempted = 1;
  can2_last_attempt = tick;
  if (HAL_CAN_Init(&hcan2) != HAL_OK) {
    return;
  }
  /* Whatever waited in the mailboxes while the controller was off the bus
   * is stale by now; the next requests carry current payloads. */
  (void)HAL_CAN_AbortTxRequest(&hcan2, CAN_TX_MAILBOX0 | CAN_TX_MAILBOX1 | CAN_TX_MAILBOX2);
  if (HAL_CAN_Start(&hcan2) != HAL_OK) {
    /* Park it in initialisation mode: a controller that joins the bus
     * by itself later, behind a handle in its error state, would have its
     * frames refused by the receive handler, which then stops the board. */
    (void)HAL_CAN_Init(&hcan2);
  }
}

/* Each transceiver's two lines are set up as one group on one port. */
static_assert(BOARD_SAME_PORT(CAN1_RX, CAN1_TX) &&
                  BOARD_SAME_PORT(CAN2_RX, CAN2_TX),
              "a bus's lines share a port");
