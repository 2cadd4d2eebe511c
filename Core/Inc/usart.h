/*
 * Shares USART1, its receive and transmit DMA handles, and the monitor's buffer, whose 12 bytes
 * exceed one 8-byte block.
 */
#ifndef USART_H
#define USART_H
#include "main.h"
#ifdef __cplusplus
extern "C" {
#endif
extern UART_HandleTypeDef huart1;
extern DMA_HandleTypeDef hdma_usart1_rx;
extern DMA_HandleTypeDef hdma_usart1_tx;
#define IMD_BLOCK_SIZE 8U
extern uint8_t ImdRx[12];
void MX_USART1_UART_Init(void);
/* Periodic-tick duty: keeps the monitor reception armed. */
void usart1_rx_supervise(void);
#ifdef __cplusplus
}
#endif
#endif
