// Stream operations the UART and ADC layers share with the DMA layer. They
// take host pointers: a 32-bit bus address cannot reach host memory.
#pragma once

#include "board_hal.h"

namespace bhal {
// Stream index 0..7 of a DMA2 stream instance, -1 for anything else.
int dma_stream_of(const DMA_HandleTypeDef *hdma);
// HAL_DMA_Start_IT on a memory buffer: arms the stream with TC and TE
// interrupts, and HT when the handle has a half-transfer hook.
HAL_StatusTypeDef dma_start(DMA_HandleTypeDef *hdma, void *memory, uint32_t items);
// HAL_DMA_Abort without the call log: interrupts off, stream disabled (the
// counter keeps what is left), flags cleared, handle ready.
HAL_StatusTypeDef dma_abort(DMA_HandleTypeDef *hdma);
}  // namespace bhal
