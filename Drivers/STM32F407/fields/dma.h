/* DMA1 and DMA2 streams: the fields of RM0090's DMA registers that the
 * layer or the models touch. */
#ifndef STM32F407_FIELDS_DMA_H
#define STM32F407_FIELDS_DMA_H

#include "field.h"

namespace stm32f407 {
namespace dma {

constexpr unsigned kStreams = 8U;

/* LISR/LIFCR (streams 0 to 3) and HISR/HIFCR (4 to 7): each stream's flags
 * at 0, 6, 16 or 22; these are stream 0's (and stream 4's). */
namespace isr {
constexpr Field FEIF{0, 1};
constexpr Field DMEIF{2, 1};
constexpr Field TEIF{3, 1};
constexpr Field HTIF{4, 1};
constexpr Field TCIF{5, 1};
constexpr uint32_t kStreamFlags = mask_of(FEIF, DMEIF, TEIF, HTIF, TCIF);
/* Arithmetic, not a table: a local table is copied to the stack at every
 * call on the chip. */
STM32F407_FIELD_FN uint32_t stream_shift(uint32_t stream) { return (stream & 1U) * 6U + (stream & 2U) * 8U; }
}  // namespace isr

namespace sxcr {
constexpr Field EN{0, 1};
constexpr Field DMEIE{1, 1};
constexpr Field TEIE{2, 1};
constexpr Field HTIE{3, 1};
constexpr Field TCIE{4, 1};
constexpr Field PFCTRL{5, 1};
constexpr Field DIR{6, 2};
constexpr Field CIRC{8, 1};
constexpr Field PINC{9, 1};
constexpr Field MINC{10, 1};
constexpr Field PSIZE{11, 2};
constexpr Field MSIZE{13, 2};
constexpr Field PINCOS{15, 1};
constexpr Field PL{16, 2};
constexpr Field DBM{18, 1};
constexpr Field CT{19, 1};
constexpr Field PBURST{21, 2};
constexpr Field MBURST{23, 2};
constexpr Field CHSEL{25, 3};
/* DIR's values. */
constexpr uint32_t kDirPeriphToMem = 0U;
constexpr uint32_t kDirMemToPeriph = 1U;
constexpr uint32_t kDirMemToMem = 2U;
}  // namespace sxcr

namespace sxndtr {
constexpr Field NDT{0, 16};
}

namespace sxfcr {
constexpr Field FTH{0, 2};
constexpr Field DMDIS{2, 1};
constexpr Field FS{3, 3};
constexpr Field FEIE{7, 1};
constexpr uint32_t kFsEmpty = 4U;
constexpr uint32_t kReset = 0x21U; /* FS empty, FTH half */
}  // namespace sxfcr

}  // namespace dma
}  // namespace stm32f407

#endif
