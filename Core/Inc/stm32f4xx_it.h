/* Interrupt handlers, and the field input supervision they run. */
#ifndef STM32F4XX_IT_H
#define STM32F4XX_IT_H
#include "main.h"
#ifdef __cplusplus
extern "C" {
#endif

extern volatile uint8_t SWstatus;
extern volatile uint8_t SWstatus_2;
/* While this is non-zero, AC main on orders from the controller are ignored and not counted. Off
   orders still work. */
extern volatile uint8_t Emergency_stop;
extern volatile uint8_t doorlock1_stop;
extern volatile uint8_t GndFaultDetected;
extern volatile uint8_t ACMAIN_stop;
extern volatile uint8_t RCD1_detect;
extern volatile uint8_t RCD2_detect;
extern volatile uint8_t loadshare_stop;
extern volatile uint8_t SPD_detect;
/* Counts AC main off orders in ctrllink.cpp; the contactor opens once the count passes 30. Closing
   the contactor presets it to 30, so the next off order makes 31 and opens it at once. */
extern volatile uint8_t starttimeouttick;

/* These counters are eight bits wide: one that is not held at a limit wraps from 255 to 0. */
extern volatile uint8_t Emergency_stop_count, Emergency_start_count;
/* Consecutive released samples of the emergency stop, up to the filter's
 * release count. */
extern volatile uint8_t Emergency_released_count;
/* Must stay within 255, the most its 8-bit counter can hold. */
#define EMERGENCY_RELEASED_SAMPLES 51U
extern volatile uint8_t doorlock1_stop_count, doorlock1_start_count;
extern volatile uint8_t GFD_stop_count, GFD_start_count;
extern volatile uint8_t ACMain_stop_count, ACMain_start_count;
extern volatile uint8_t PRECharge_stop_count_2, PRECharge_start_count_2;
extern volatile uint8_t PRECharge_stop_count_1, PRECharge_start_count_1;
extern volatile uint8_t loadshare_stop_count, loadshare_start_count;
extern volatile uint8_t loadshare2_stop_count, loadshare2_start_count;
extern volatile uint8_t SPD_stop_count, SPD_start_count;

/* Every exception and interrupt the firmware serves, with its number: the
 * one list from which the chip's vector table and the simulator's are built. */
#define BRENLO_HANDLERS(X)                      \
  X(NonMaskableInt_IRQn, NMI_Handler)           \
  X(HardFault_IRQn, HardFault_Handler)          \
  X(MemoryManagement_IRQn, MemManage_Handler)   \
  X(BusFault_IRQn, BusFault_Handler)            \
  X(UsageFault_IRQn, UsageFault_Handler)        \
  X(SVCall_IRQn, SVC_Handler)                   \
  X(DebugMonitor_IRQn, DebugMon_Handler)        \
  X(PendSV_IRQn, PendSV_Handler)                \
  X(SysTick_IRQn, SysTick_Handler)              \
  X(ADC_IRQn, ADC_IRQHandler)                   \
  X(CAN1_TX_IRQn, CAN1_TX_IRQHandler)           \
  X(CAN1_RX0_IRQn, CAN1_RX0_IRQHandler)         \
  X(CAN1_RX1_IRQn, CAN1_RX1_IRQHandler)         \
  X(CAN1_SCE_IRQn, CAN1_SCE_IRQHandler)         \
  X(TIM2_IRQn, TIM2_IRQHandler)                 \
  X(TIM3_IRQn, TIM3_IRQHandler)                 \
  X(TIM4_IRQn, TIM4_IRQHandler)                 \
  X(USART1_IRQn, USART1_IRQHandler)             \
  X(TIM5_IRQn, TIM5_IRQHandler)                 \
  X(DMA2_Stream2_IRQn, DMA2_Stream2_IRQHandler) \
  X(DMA2_Stream3_IRQn, DMA2_Stream3_IRQHandler) \
  X(CAN2_TX_IRQn, CAN2_TX_IRQHandler)           \
  X(CAN2_RX0_IRQn, CAN2_RX0_IRQHandler)         \
  X(CAN2_RX1_IRQn, CAN2_RX1_IRQHandler)         \
  X(CAN2_SCE_IRQn, CAN2_SCE_IRQHandler)         \
  X(DMA2_Stream7_IRQn, DMA2_Stream7_IRQHandler)

/* Turns each row into a prototype; the SysTick row gives void SysTick_Handler(void). The interrupt
   number goes unused here, but the parameter must stay because every row passes two arguments. */
#define BRENLO_DECLARE_HANDLER(irqn, name) void name(void);
/* Expanded inside the extern "C" block, so the handlers keep plain C names that a vector table can
   refer to. A new row is declared automatically but still needs its own definition. */
BRENLO_HANDLERS(BRENLO_DECLARE_HANDLER)
#undef BRENLO_DECLARE_HANDLER
/* Unused vectors. */
void Default_Handler(void);

#ifdef __cplusplus
}
#endif
#endif
