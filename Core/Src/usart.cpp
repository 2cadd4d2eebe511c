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

/* The block framing. In step, every 8 bytes from the last boundary are one
 * block. Out of step, imd_buf holds the bytes from the first place that may
 * start a block on (A5 5A); a boundary found there is taken only once the
 * line confirms it: the next block starts 8 bytes on, or the line goes quiet
 * right after the 8 bytes. */
static uint8_t imd_buf[IMD_BLOCK_SIZE + 2U];
static uint8_t imd_len = 0;
static uint8_t imd_in_step = 1;
/* Bytes of the current DMA round already framed. The half-way notification
 * frames the first four, so that a boundary the next block's first bytes
 * confirm is relayed before the round's end brings that block whole. */
static uint8_t imd_taken = 0;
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

static void imd_drop(uint32_t n)
{
  for (uint32_t i = n; i < imd_len; i++) {
    imd_buf[i - n] = imd_buf[i];
  }
  imd_len = static_cast<uint8_t>(imd_len - n);
}

/* Out of step: drops the leading bytes that cannot start a block, then
 * takes a candidate once the next block starts where it should. A candidate
 * that fails its identifier still marks a boundary: it is rejected as it
 * stands, and nothing inside it is searched. */
static void imd_search(void)
{
  for (;;) {
    const uint32_t n = imd_len < 2U ? imd_len : 2U;
    uint32_t i = 0;
    while (i < n && imd_buf[i] == imd_id[i]) {
      i++;
    }
    if (i < n) {
      imd_drop(1);
      continue;
    }
    if (imd_len < IMD_BLOCK_SIZE + 2U) {
      return;
    }
    if (imd_buf[IMD_BLOCK_SIZE] == imd_id[0] && imd_buf[IMD_BLOCK_SIZE + 1U] == imd_id[1]) {
      if (imd_buf[2] == imd_id[2]) {
        imd_accept(imd_buf);
      }
      imd_drop(IMD_BLOCK_SIZE);
      imd_in_step = 1;
      return;
    }
    imd_drop(1);
  }
}

/* One received byte. A block that starts where a block should and carries
 * the first two identifier bytes is taken as it stands, accepted or not:
 * searching inside it would build blocks out of its payload. */
static void imd_byte(uint8_t b)
{
  imd_buf[imd_len++] = b;
  if (imd_in_step == 0U) {
    imd_search();
    return;
  }
  if (imd_len == 2U && (imd_buf[0] != imd_id[0] || imd_buf[1] != imd_id[1])) {
    imd_in_step = 0;
    imd_drop(1);
    imd_search();
    return;
  }
  if (imd_len == IMD_BLOCK_SIZE) {
    if (imd_buf[2] == imd_id[2]) {
      imd_accept(imd_buf);
    }
    imd_len = 0;
  }
}

/* The line went quiet: a candidate it ends right after is confirmed, any
 * other partial block is dropped, and the next byte starts a block. */
static void imd_quiet(void)
{
  if (imd_in_step == 0U && imd_len == IMD_BLOCK_SIZE && imd_buf[2] == imd_id[2]) {
    imd_accept(imd_buf);
  }
  imd_len = 0;
  imd_in_step = 1;
}

static void imd_take(uint32_t upto)
{
  for (uint32_t i = imd_taken; i < upto; i++) {
    imd_byte(ImdRx[i]);
  }
  imd_taken = static_cast<uint8_t>(upto);
}

extern "C" void HAL_UART_RxHalfCpltCallback(UART_HandleTypeDef *huart)
{
  if (huart->Instance != USART1) {
    return;
  }
  imd_take(IMD_BLOCK_SIZE / 2U);
}

extern "C" void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart)
{
  if (huart->Instance != USART1) {
    return;
  }
  /* The next byte lands in ImdRx[0] one character time from now. */
  imd_rounds = static_cast<uint8_t>(imd_rounds + 1U);
  imd_take(IMD_BLOCK_SIZE);
  imd_taken = 0;
}

/* Arms the reception afresh: its first byte lands in ImdRx[0]. Nothing
 * received before carries over. */
static void imd_rearm(uint8_t in_step)
{
  imd_len = 0;
  imd_in_step = in_step;
  imd_taken = 0;
  imd_ndtr_seen = IMD_BLOCK_SIZE;
  (void)HAL_UART_Receive_DMA(&huart1, ImdRx, IMD_BLOCK_SIZE);
}

/* A receive error ends the reception; without a restart one burst of noise
 * would silence the monitor for good. The line carries on from somewhere
 * inside a block, so the next boundary is searched for. */
extern "C" void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart)
{
  if (huart->Instance != USART1) {
    return;
  }
  imd_rearm(0);
}

/* Runs in the periodic tick, at the same priority as the stream interrupt, so
 * it never interleaves with a round's callback. */
void usart1_rx_supervise(void)
{
  /* The start-up sequence arms the reception one second (15 ticks) after the
   * tick starts; until then there is nothing to keep alive. From then on a
   * reception that is not armed, even one whose first start failed, is
   * armed again, as at start-up. */
  if (imd_ticks < IMD_SUPERVISE_AFTER_TICKS) {
    imd_ticks = static_cast<uint8_t>(imd_ticks + 1U);
    return;
  }
  if (huart1.RxState != HAL_UART_STATE_BUSY_RX) {
    imd_rearm(1);
    return;
  }
  const uint32_t ndtr = __HAL_DMA_GET_COUNTER(&hdma_usart1_rx);
  const uint8_t rounds = imd_rounds;
  const bool quiet = ndtr == imd_ndtr_seen && rounds == imd_rounds_seen;
  imd_ndtr_seen = ndtr;
  imd_rounds_seen = rounds;
  if (!quiet) {
    return;
  }
  if (ndtr == IMD_BLOCK_SIZE) {
    /* Quiet on a round boundary: the rounds already start where the next
     * transmission will. A round whose half is framed but not its end has
     * just completed, its interrupt still pending behind this one. */
    if (imd_taken == 0U) {
      imd_quiet();
    }
    return;
  }
  /* The line went quiet in the middle of a round: take what arrived, then
   * start the rounds afresh so the next transmission lands on byte 0. */
  (void)HAL_UART_AbortReceive(&huart1);
  const uint32_t received = IMD_BLOCK_SIZE - __HAL_DMA_GET_COUNTER(&hdma_usart1_rx);
  if (received > imd_taken && received < IMD_BLOCK_SIZE) {
    imd_take(received);
  }
  imd_quiet();
  imd_rearm(1);
}
