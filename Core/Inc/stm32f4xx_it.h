/* Interrupt handlers, and the field input supervision they run. */
#ifndef STM32F4XX_IT_H
#define STM32F4XX_IT_H
#include "main.h"
#ifdef __cplusplus
extern "C" {
#endif

extern volatile uint8_t SWstatus;
extern volatile uint8_t SWstatus_2;
extern volatile uint8_t Emergency_stop;
extern volatile uint8_t doorlock1_stop;
extern volatile uint8_t GndFaultDetected;
extern volatile uint8_t ACMAIN_stop;
extern volatile uint8_t RCD1_detect;
extern volatile uint8_t RCD2_detect;
extern volatile uint8_t loadshare_stop;
extern volatile uint8_t SPD_detect;
extern volatile uint8_t starttimeouttick;

extern volatile uint8_t Emergency_stop_count, Emergency_start_count;
extern volatile uint8_t doorlock1_stop_count, doorlock1_start_count;
extern volatile uint8_t GFD_stop_count, GFD_start_count;
extern volatile uint8_t ACMain_stop_count, ACMain_start_count;
extern volatile uint8_t PRECharge_stop_count_2, PRECharge_start_count_2;
extern volatile uint8_t PRECharge_stop_count_1, PRECharge_start_count_1;
extern volatile uint8_t loadshare_stop_count, loadshare_start_count;
extern volatile uint8_t loadshare2_stop_count, loadshare2_start_count;
extern volatile uint8_t SPD_stop_count, SPD_start_count;

void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void SVC_Handler(void);
void DebugMon_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);
void Default_Handler(void);
void ADC_IRQHandler(void);
void CAN1_TX_IRQHandler(void);
void CAN1_RX0_IRQHandler(void);
void CAN1_RX1_IRQHandler(void);
void CAN1_SCE_IRQHandler(void);
void TIM2_IRQHandler(void);
void TIM3_IRQHandler(void);
void TIM4_IRQHandler(void);
void USART1_IRQHandler(void);
void TIM5_IRQHandler(void);
void DMA2_Stream2_IRQHandler(void);
void DMA2_Stream3_IRQHandler(void);
void CAN2_TX_IRQHandler(void);
void CAN2_RX0_IRQHandler(void);
void CAN2_RX1_IRQHandler(void);
void CAN2_SCE_IRQHandler(void);
void DMA2_Stream7_IRQHandler(void);

#ifdef __cplusplus
}
#endif
#endif
