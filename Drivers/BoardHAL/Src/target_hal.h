/* Internals shared by the register-level board layer. */
#ifndef BHAL_TARGET_HAL_H
#define BHAL_TARGET_HAL_H

#include "board_hal.h"
#include "bhal_seam.h"
#include "reg_fields.h"
#include "stm32f407_regs.h"

namespace bhal {

/* A read for its side effect alone (flags the read clears). Converting the
 * register is what reads it on both sides of the seam; a bare (void)reg
 * reads a volatile word but not a register object. */
inline void read_discard(const reg32 &r) { (void)static_cast<uint32_t>(r); }

inline void dsb() { core::dsb(); }
inline void isb() { core::isb(); }

/* A time-out measured on the clock tree. In thread mode with interrupts on it
 * counts HAL ticks; where the 1 ms tick cannot run (inside a handler, or with
 * interrupts masked) it counts SysTick's own core-clock cycles instead, so a
 * wait in a handler still ends. Needs the tick set up (HAL_Init). */
class Deadline {
 public:
  explicit Deadline(uint32_t ms);
  bool expired();

 private:
  bool by_tick_;
  uint32_t ms_;
  uint32_t start_tick_;
  uint32_t last_val_;
  uint64_t cycles_;
  uint64_t limit_;
};

/* Waits until (reg & mask) == value or the time-out runs out; the register
 * gets a last look after the time-out, so a slow but successful event still
 * counts. Every wait of the layer is one of a register's bits. */
bool wait_bits(const reg32 &reg, uint32_t mask, uint32_t value, uint32_t ms);

/* Busy-waits at least `us` microseconds of core clock (converter start-up). */
void delay_us(uint32_t us);

/* The bus clock of a peripheral, from the RCC's current dividers. */
uint32_t pclk1_hz();
uint32_t pclk2_hz();

/* Set a DMA stream going for a peripheral transfer, with the handle's hooks;
 * the error-free result of HAL_DMA_Start_IT. */
HAL_StatusTypeDef dma_start(DMA_HandleTypeDef *hdma, uint32_t src, uint32_t dst, uint32_t count);

}  // namespace bhal

/* The DMA hooks of the serial and converter layers. They are reached through
 * the DMA handle's function pointers; the prefix lets the stack report resolve
 * those indirect calls. */
extern "C" {
void BHAL_DmaHook_UartRxCplt(DMA_HandleTypeDef *hdma);
void BHAL_DmaHook_UartRxHalf(DMA_HandleTypeDef *hdma);
void BHAL_DmaHook_UartError(DMA_HandleTypeDef *hdma);
void BHAL_DmaHook_AdcCplt(DMA_HandleTypeDef *hdma);
void BHAL_DmaHook_AdcHalf(DMA_HandleTypeDef *hdma);
void BHAL_DmaHook_AdcError(DMA_HandleTypeDef *hdma);
}

#endif
