/*
 * Shares the DMA set-up call with the other modules.
 */
#ifndef DMA_H
#define DMA_H
#include "main.h"
#ifdef __cplusplus
extern "C" {
#endif
void MX_DMA_Init(void);
#ifdef __cplusplus
}
#endif
#endif
