/* USART1: the insulation monitor's line, received by circular DMA, and the
 * framing of its 8-byte blocks. */
#include "usart.h"

#include "ctrllink.h"
#include "tim.h"

UART_HandleTypeDef huart1;
DMA_HandleTypeDef hdma_usart1_rx;
DMA_HandleTypeDef hdma_usart1_tx;

/* The DMA fills bytes 0 to 7 only; 8 to 11 stay 0. */
uint8_t ImdRx[12] = {0};

static const uint8_t imd_id[3] = {0xA5U, 0x5AU, 0x08U};

/* Bytes received but not yet part of an accepted or discarded block: a block
 * that started late in one DMA round ends in the next. */
static uint8_t imd_tail[IMD_BLOCK_SIZE];
static uint8_t imd_tail_len = 0;
/* Complete rounds seen, and the stream counter at the last periodic tick:
 * neither moving for a whole tick means the line went quiet. */
static volatile uint8_t imd_rounds = 0;
static uint8_t imd_rounds_seen = 0;
static uint32_t imd_ndtr_seen = IMD_BLOCK_SIZE;
/* Periodic ticks seen, up to the first one that may act. */
#define IMD_SUPERVISE_AFTER_TICKS 16U
static uint8_t imd_ticks = 0;

void MX_USART1_UART_Init(void)
{
  huart1.Instance = USART1;
  huart1.Init.BaudRate = 9600;
  huart1.Init.WordLength = UART_WORDLENGTH_8B;
  huart1.Init.StopBits = UART_STOPBITS_1;
  huart1.Init.Parity = UART_PARITY_NONE;
  huart1.Init.Mode = UART_MODE_TX_RX;
  huart1.Init.HwFlowCtl = UART_HWCONTROL_NONE;
  huart1.Init.OverSampling = UART_OVERSAMPLING_16;
  if (HAL_UART_Init(&huart1) != HAL_OK) {
    Error_Handler();
  }
}

extern "C" void HAL_UART_MspInit(UART_HandleTypeDef *uartHandle)
{
  if (uartHandle->Instance != USART1) {
    return;
  }
  __HAL_RCC_USART1_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();

  GPIO_InitTypeDef pin = {};
  pin.Pin = uart_rx_Pin;
  pin.Mode = GPIO_MODE_AF_OD;
  pin.Pull = GPIO_PULLUP;
  pin.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
  pin.Alternate = GPIO_AF7_USART1;
  HAL_GPIO_Init(uart_rx_GPIO_Port, &pin);

  pin.Pin = uart_tx_Pin;
  pin.Mode = GPIO_MODE_AF_PP;
  pin.Pull = GPIO_NOPULL;
  pin.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
  pin.Alternate = GPIO_AF7_USART1;
  HAL_GPIO_Init(uart_tx_GPIO_Port, &pin);

  hdma_usart1_rx.Instance = DMA2_Stream2;
  hdma_usart1_rx.Init.Channel = DMA_CHANNEL_4;
  hdma_usart1_rx.Init.Direction = DMA_PERIPH_TO_MEMORY;
  hdma_usart1_rx.Init.PeriphInc = DMA_PINC_DISABLE;
  hdma_usart1_rx.Init.MemInc = DMA_MINC_ENABLE;
  hdma_usart1_rx.Init.PeriphDataAlignment = DMA_PDATAALIGN_BYTE;
  hdma_usart1_rx.Init.MemDataAlignment = DMA_MDATAALIGN_BYTE;
  hdma_usart1_rx.Init.Mode = DMA_CIRCULAR;
  hdma_usart1_rx.Init.Priority = DMA_PRIORITY_LOW;
  hdma_usart1_rx.Init.FIFOMode = DMA_FIFOMODE_DISABLE;
  if (HAL_DMA_Init(&hdma_usart1_rx) != HAL_OK) {
    Error_Handler();
  }
  __HAL_LINKDMA(uartHandle, hdmarx, hdma_usart1_rx);

  hdma_usart1_tx.Instance = DMA2_Stream7;
  hdma_usart1_tx.Init.Channel = DMA_CHANNEL_4;
  hdma_usart1_tx.Init.Direction = DMA_MEMORY_TO_PERIPH;
  hdma_usart1_tx.Init.PeriphInc = DMA_PINC_DISABLE;
  hdma_usart1_tx.Init.MemInc = DMA_MINC_ENABLE;
  hdma_usart1_tx.Init.PeriphDataAlignment = DMA_PDATAALIGN_BYTE;
  hdma_usart1_tx.Init.MemDataAlignment = DMA_MDATAALIGN_BYTE;
  hdma_usart1_tx.Init.Mode = DMA_NORMAL;
  hdma_usart1_tx.Init.Priority = DMA_PRIORITY_LOW;
  hdma_usart1_tx.Init.FIFOMode = DMA_FIFOMODE_DISABLE;
  if (HAL_DMA_Init(&hdma_usart1_tx) != HAL_OK) {
    Error_Handler();
  }
  __HAL_LINKDMA(uartHandle, hdmatx, hdma_usart1_tx);

  HAL_NVIC_SetPriority(USART1_IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(USART1_IRQn);
}

static bool imd_id_at(const uint8_t *p)
{
  return p[0] == imd_id[0] && p[1] == imd_id[1] && p[2] == imd_id[2];
}

/* One accepted block: relay it and refresh the silence count. */
static void imd_accept(const uint8_t *block)
{
  imd1_timeouttick = 200;
  can2TX_msg[can2TX_stsbits] = block[3];
  can2TX_msg[can2TX_errorFlag] = block[4];
  can2TX_msg[can2TX_stsbits_IMD2] = block[5];
  can2TX_msg[can2TX_errorFlag_IMD2] = block[6];
  /* The fixed value 1000, low byte first, unless monitor 1 marks its reading
   * invalid. */
  if (block[7] == 0xFFU) {
    can2TX_msg[can2TX_ele_isolationLSB] = 0x00;
    can2TX_msg[can2TX_ele_isolationMSB] = 0x00;
  } else {
    can2TX_msg[can2TX_ele_isolationLSB] = 0x03;
    can2TX_msg[can2TX_ele_isolationMSB] = 0xE8;
  }
  /* The block carries no validity marker for monitor 2. */
  can2TX_msg[can2TX_ele_isolationLSB_IMD2] = 0x03;
  can2TX_msg[can2TX_ele_isolationMSB_IMD2] = 0xE8;
}

/* Cuts the byte stream into blocks. While the stream stays on the DMA's
 * 8-byte rounds, every round is one block, checked as is; a stream that lost
 * or gained a byte, or started mid-round, is searched for the identifier so
 * that blocks straddling two rounds are found again. */
static void imd_feed(const uint8_t *bytes, uint32_t count)
{
  uint8_t stream[2U * IMD_BLOCK_SIZE];
  uint32_t len = 0;
  for (uint32_t i = 0; i < imd_tail_len; i++) {
    stream[len++] = imd_tail[i];
  }
  for (uint32_t i = 0; i < count && len < sizeof stream; i++) {
    stream[len++] = bytes[i];
  }
  uint32_t at = 0;
  while (len - at >= 3U) {
    if (!imd_id_at(&stream[at])) {
      at++;
      continue;
    }
    if (len - at < IMD_BLOCK_SIZE) {
      break;
    }
    imd_accept(&stream[at]);
    at += IMD_BLOCK_SIZE;
  }
  /* Keep what may still begin a block: a partial block, or the last two bytes
   * of something that may be the first of an identifier. */
  uint32_t keep = len - at;
  if (keep >= 3U && !imd_id_at(&stream[at])) {
    at = len - 2U;
    keep = 2U;
  }
  imd_tail_len = static_cast<uint8_t>(keep);
  for (uint32_t i = 0; i < keep; i++) {
    imd_tail[i] = stream[at + i];
  }
}

extern "C" void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart)
{
  if (huart->Instance != USART1) {
    return;
  }
  /* The next byte lands in ImdRx[0] one character time from now. */
  imd_rounds = static_cast<uint8_t>(imd_rounds + 1U);
  imd_feed(ImdRx, IMD_BLOCK_SIZE);
}

static void imd_rearm(void)
{
  imd_tail_len = 0;
  imd_ndtr_seen = IMD_BLOCK_SIZE;
  (void)HAL_UART_Receive_DMA(&huart1, ImdRx, IMD_BLOCK_SIZE);
}

/* A receive error ends the reception; without a restart one burst of noise
 * would silence the monitor for good. Bytes around the error are suspect, so
 * nothing carries over. */
extern "C" void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart)
{
  if (huart->Instance != USART1) {
    return;
  }
  imd_rearm();
}

/* Runs in the periodic tick, at the same priority as the stream interrupt, so
 * it never interleaves with a round's callback. */
void usart1_rx_supervise(void)
{
  /* The start-up sequence arms the reception one second (15 ticks) after the
   * tick starts; until then there is nothing to keep alive. From then on a
   * reception that is not armed, even one whose first start failed, is
   * armed again. */
  if (imd_ticks < IMD_SUPERVISE_AFTER_TICKS) {
    imd_ticks = static_cast<uint8_t>(imd_ticks + 1U);
    return;
  }
  if (huart1.RxState != HAL_UART_STATE_BUSY_RX) {
    imd_rearm();
    return;
  }
  const uint32_t ndtr = __HAL_DMA_GET_COUNTER(&hdma_usart1_rx);
  const uint8_t rounds = imd_rounds;
  const bool quiet = ndtr == imd_ndtr_seen && rounds == imd_rounds_seen;
  imd_ndtr_seen = ndtr;
  imd_rounds_seen = rounds;
  if (!quiet || ndtr == IMD_BLOCK_SIZE) {
    return;
  }
  /* The line went quiet in the middle of a round: take what arrived, then
   * start the rounds afresh so the next transmission lands on byte 0. */
  (void)HAL_UART_AbortReceive(&huart1);
  const uint32_t received = IMD_BLOCK_SIZE - __HAL_DMA_GET_COUNTER(&hdma_usart1_rx);
  uint8_t partial[IMD_BLOCK_SIZE];
  for (uint32_t i = 0; i < received && i < IMD_BLOCK_SIZE; i++) {
    partial[i] = ImdRx[i];
  }
  imd_feed(partial, received);
  imd_rearm();
}
