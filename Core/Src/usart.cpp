/* USART1: the insulation monitor's line, received by circular DMA, and the
 * framing of its 8-byte blocks. */
#include "usart.h"

#include "ctrllink.h"
#include "stm32f407_dma2_requests.h"
#include "tim.h"

UART_HandleTypeDef huart1;
DMA_HandleTypeDef hdma_usart1_rx;
DMA_HandleTypeDef hdma_usart1_tx;

/* The DMA fills bytes 0 to 7 only; 8 to 11 stay 0. */
uint8_t ImdRx[12] = {0};

static const uint8_t imd_id[3] = {0xA5U, 0x5AU, 0x08U};

/* The framing: the candidate block and the two bytes after it, and whether
 * the bytes start at a boundary (in step). The line going quiet is one. */
static uint8_t imd_buf[IMD_BLOCK_SIZE + 2U];
static uint8_t imd_len = 0;
static uint8_t imd_in_step = 1;
/* The next ImdRx byte to frame. */
static uint8_t imd_pos = 0;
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

  /* Each stream's channel that carries the USART's request, from the
   * chip's request map. */
  constexpr unsigned kRxStream = 2U;
  constexpr uint32_t kRxChannel = bhal::dma2_channel(bhal::Dma2Request::Usart1Rx, kRxStream);
  static_assert(kRxChannel < 8U, "USART1_RX reaches the stream");
  hdma_usart1_rx.Instance = reinterpret_cast<DMA_Stream_TypeDef *>(BHAL_DMA2_STREAM_BASE(kRxStream));
  hdma_usart1_rx.Init.Channel = kRxChannel;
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

  constexpr unsigned kTxStream = 7U;
  constexpr uint32_t kTxChannel = bhal::dma2_channel(bhal::Dma2Request::Usart1Tx, kTxStream);
  static_assert(kTxChannel < 8U, "USART1_TX reaches the stream");
  hdma_usart1_tx.Instance = reinterpret_cast<DMA_Stream_TypeDef *>(BHAL_DMA2_STREAM_BASE(kTxStream));
  hdma_usart1_tx.Init.Channel = kTxChannel;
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

/* A block start (A5 5A) inside the candidate, among the bytes received. */
static bool imd_start_inside(void)
{
  for (uint32_t i = 1; i + 1U < imd_len && i < IMD_BLOCK_SIZE; i++) {
    if (imd_buf[i] == imd_id[0] && imd_buf[i + 1U] == imd_id[1]) {
      return true;
    }
  }
  return false;
}

/* Takes a candidate as it stands, accepted or not: nothing inside it is
 * searched, so no block is ever built of its payload. A boundary follows. */
static void imd_take(void)
{
  if (imd_buf[2] == imd_id[2]) {
    imd_accept(imd_buf);
  }
  imd_drop(IMD_BLOCK_SIZE);
  imd_in_step = 1;
}

/* In step, the bytes from a boundary are cut into 8-byte blocks. Bytes that
 * cannot start a block put the framing out of step: the next A5 5A is a
 * candidate, taken once the line shows it is no payload: another start 8
 * bytes on (blocks back to back), or none inside it (a longer transmission,
 * or the last block before a quiet line). A candidate found inside a block
 * whose start was lost has the true next start inside it when blocks are 8
 * bytes long, and is passed over. */
static void imd_frame(void)
{
  for (;;) {
    if ((imd_len > 0U && imd_buf[0] != imd_id[0]) || (imd_len > 1U && imd_buf[1] != imd_id[1])) {
      imd_in_step = 0;
      imd_drop(1);
      continue;
    }
    if (imd_len < IMD_BLOCK_SIZE) {
      return;
    }
    if (imd_in_step == 0U) {
      if (imd_len < IMD_BLOCK_SIZE + 2U) {
        return;
      }
      const bool next = imd_buf[IMD_BLOCK_SIZE] == imd_id[0] && imd_buf[IMD_BLOCK_SIZE + 1U] == imd_id[1];
      if (!next && imd_start_inside()) {
        imd_drop(1);
        continue;
      }
    }
    imd_take();
  }
}

/* Frames the bytes the stream has stored since the last call, all but the
 * last `keep`. Called at least every four bytes (half and whole rounds), so
 * the count never wraps. */
static void imd_drain(uint32_t keep)
{
  uint32_t n = (IMD_BLOCK_SIZE - __HAL_DMA_GET_COUNTER(&hdma_usart1_rx) - imd_pos) & (IMD_BLOCK_SIZE - 1U);
  n = n > keep ? n - keep : 0U;
  while (n-- != 0U) {
    imd_buf[imd_len++] = ImdRx[imd_pos];
    imd_pos = static_cast<uint8_t>((imd_pos + 1U) & (IMD_BLOCK_SIZE - 1U));
    imd_frame();
  }
}

extern "C" void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart)
{
  if (huart->Instance != USART1) {
    return;
  }
  imd_drain(0);
}

/* Half a round is framed like a whole one: where the stream stands is read
 * from its counter. */
extern "C" void HAL_UART_RxHalfCpltCallback(UART_HandleTypeDef *huart) { HAL_UART_RxCpltCallback(huart); }

/* No more bytes follow these: a candidate they complete is taken, any other
 * partial block dropped. */
static void imd_end(void)
{
  if (imd_in_step == 0U && imd_len >= IMD_BLOCK_SIZE && !imd_start_inside()) {
    imd_take();
  }
  imd_len = 0;
  imd_in_step = 1;
}

/* The line has been quiet for a character time: the transmission is over,
 * and the next byte starts a block. */
extern "C" void BHAL_UART_IdleCallback(UART_HandleTypeDef *huart)
{
  if (huart->Instance != USART1) {
    return;
  }
  imd_drain(0);
  imd_end();
}

/* Arms the reception afresh: its first byte lands in ImdRx[0]. Nothing
 * received before carries over. */
static void imd_rearm(uint8_t in_step)
{
  imd_len = 0;
  imd_in_step = in_step;
  imd_pos = 0;
  (void)HAL_UART_Receive_DMA(&huart1, ImdRx, IMD_BLOCK_SIZE);
}

/* A receive error ends the reception; without a restart one burst of noise
 * would silence the monitor for good. The bytes before the faulty one are
 * framed; the line carries on from somewhere inside a block, so the next
 * boundary is searched for. */
extern "C" void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart)
{
  if (huart->Instance != USART1) {
    return;
  }
  imd_drain(1);
  imd_end();
  imd_rearm(0);
}

/* Runs in the periodic tick. The start-up sequence arms the reception one
 * second (15 ticks) after the tick starts; until then there is nothing to
 * keep alive. From then on a reception that is not armed, even one whose
 * first start failed, is armed again, as at start-up. */
void usart1_rx_supervise(void)
{
  if (imd_ticks < IMD_SUPERVISE_AFTER_TICKS) {
    imd_ticks = static_cast<uint8_t>(imd_ticks + 1U);
    return;
  }
  if (huart1.RxState != HAL_UART_STATE_BUSY_RX) {
    imd_rearm(1);
  }
}
