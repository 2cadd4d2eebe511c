/* STM32F407: the memory map, the interrupt numbers and the clock gates.
 * Chip facts, written once: the board layer and the simulator's models both
 * include this, and nothing of the board. */
#ifndef STM32F407_H
#define STM32F407_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque register blocks; stm32f407_regs.h completes them. */
typedef struct GPIO_TypeDef GPIO_TypeDef;
typedef struct TIM_TypeDef TIM_TypeDef;
typedef struct CAN_TypeDef CAN_TypeDef;
typedef struct USART_TypeDef USART_TypeDef;
typedef struct ADC_TypeDef ADC_TypeDef;
typedef struct DMA_Stream_TypeDef DMA_Stream_TypeDef;
typedef struct IWDG_TypeDef IWDG_TypeDef;
typedef struct RTC_TypeDef RTC_TypeDef;

/* Base addresses of the STM32F407 memory map (reference manual, memory map
 * table). The Cortex-M4 core
 * blocks (SysTick, NVIC, SCB) are fixed by the architecture. */
/* Memories of the STM32F407VE (reference manual, memory map; datasheet,
 * 512 KiB of flash): main flash, SRAM1 and SRAM2 as one 128 KiB range, the
 * core-coupled memory (no bus master reaches it), the peripheral region. */
#define BHAL_FLASH_BASE 0x08000000UL
#define BHAL_FLASH_SIZE (512UL * 1024UL)
#define BHAL_SRAM_BASE 0x20000000UL
#define BHAL_SRAM_SIZE (128UL * 1024UL)
#define BHAL_CCM_BASE 0x10000000UL
#define BHAL_CCM_SIZE (64UL * 1024UL)
#define BHAL_PERIPH_BASE 0x40000000UL
#define BHAL_PERIPH_SIZE 0x20000000UL

#define BHAL_TIM2_BASE 0x40000000UL
#define BHAL_TIM3_BASE 0x40000400UL
#define BHAL_TIM4_BASE 0x40000800UL
#define BHAL_TIM5_BASE 0x40000C00UL
#define BHAL_RTC_BASE 0x40002800UL
#define BHAL_IWDG_BASE 0x40003000UL
#define BHAL_CAN1_BASE 0x40006400UL
#define BHAL_CAN2_BASE 0x40006800UL
#define BHAL_PWR_BASE 0x40007000UL
#define BHAL_USART1_BASE 0x40011000UL
#define BHAL_ADC1_BASE 0x40012000UL
#define BHAL_ADC2_BASE 0x40012100UL
#define BHAL_ADC_COMMON_BASE 0x40012300UL
#define BHAL_GPIOA_BASE 0x40020000UL
#define BHAL_GPIO_STRIDE 0x400UL
#define BHAL_RCC_BASE 0x40023800UL
#define BHAL_FLASH_R_BASE 0x40023C00UL
#define BHAL_DMA2_BASE 0x40026400UL
#define BHAL_DMA2_STREAM_BASE(n) (BHAL_DMA2_BASE + 0x10UL + 0x18UL * (n))

#define TIM2 ((TIM_TypeDef *)BHAL_TIM2_BASE)
#define TIM3 ((TIM_TypeDef *)BHAL_TIM3_BASE)
#define TIM4 ((TIM_TypeDef *)BHAL_TIM4_BASE)
#define TIM5 ((TIM_TypeDef *)BHAL_TIM5_BASE)
#define RTC ((RTC_TypeDef *)BHAL_RTC_BASE)
#define IWDG ((IWDG_TypeDef *)BHAL_IWDG_BASE)
#define CAN1 ((CAN_TypeDef *)BHAL_CAN1_BASE)
#define CAN2 ((CAN_TypeDef *)BHAL_CAN2_BASE)
#define USART1 ((USART_TypeDef *)BHAL_USART1_BASE)
#define ADC1 ((ADC_TypeDef *)BHAL_ADC1_BASE)
#define ADC2 ((ADC_TypeDef *)BHAL_ADC2_BASE)
#define GPIOA ((GPIO_TypeDef *)(BHAL_GPIOA_BASE + 0U * BHAL_GPIO_STRIDE))
#define GPIOB ((GPIO_TypeDef *)(BHAL_GPIOA_BASE + 1U * BHAL_GPIO_STRIDE))
#define GPIOC ((GPIO_TypeDef *)(BHAL_GPIOA_BASE + 2U * BHAL_GPIO_STRIDE))
#define GPIOD ((GPIO_TypeDef *)(BHAL_GPIOA_BASE + 3U * BHAL_GPIO_STRIDE))
#define GPIOE ((GPIO_TypeDef *)(BHAL_GPIOA_BASE + 4U * BHAL_GPIO_STRIDE))
#define GPIOH ((GPIO_TypeDef *)(BHAL_GPIOA_BASE + 7U * BHAL_GPIO_STRIDE))
#define DMA2_Stream2 ((DMA_Stream_TypeDef *)BHAL_DMA2_STREAM_BASE(2))
#define DMA2_Stream3 ((DMA_Stream_TypeDef *)BHAL_DMA2_STREAM_BASE(3))
#define DMA2_Stream7 ((DMA_Stream_TypeDef *)BHAL_DMA2_STREAM_BASE(7))

/* Exception and interrupt numbers of the STM32F407 vector table. */
typedef enum {
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  WWDG_IRQn = 0,
  PVD_IRQn = 1,
  TAMP_STAMP_IRQn = 2,
  RTC_WKUP_IRQn = 3,
  FLASH_IRQn = 4,
  RCC_IRQn = 5,
  EXTI0_IRQn = 6,
  EXTI1_IRQn = 7,
  EXTI2_IRQn = 8,
  EXTI3_IRQn = 9,
  EXTI4_IRQn = 10,
  DMA1_Stream0_IRQn = 11,
  DMA1_Stream1_IRQn = 12,
  DMA1_Stream2_IRQn = 13,
  DMA1_Stream3_IRQn = 14,
  DMA1_Stream4_IRQn = 15,
  DMA1_Stream5_IRQn = 16,
  DMA1_Stream6_IRQn = 17,
  ADC_IRQn = 18,
  CAN1_TX_IRQn = 19,
  CAN1_RX0_IRQn = 20,
  CAN1_RX1_IRQn = 21,
  CAN1_SCE_IRQn = 22,
  EXTI9_5_IRQn = 23,
  TIM1_BRK_TIM9_IRQn = 24,
  TIM1_UP_TIM10_IRQn = 25,
  TIM1_TRG_COM_TIM11_IRQn = 26,
  TIM1_CC_IRQn = 27,
  TIM2_IRQn = 28,
  TIM3_IRQn = 29,
  TIM4_IRQn = 30,
  I2C1_EV_IRQn = 31,
  I2C1_ER_IRQn = 32,
  I2C2_EV_IRQn = 33,
  I2C2_ER_IRQn = 34,
  SPI1_IRQn = 35,
  SPI2_IRQn = 36,
  USART1_IRQn = 37,
  USART2_IRQn = 38,
  USART3_IRQn = 39,
  EXTI15_10_IRQn = 40,
  RTC_Alarm_IRQn = 41,
  OTG_FS_WKUP_IRQn = 42,
  TIM8_BRK_TIM12_IRQn = 43,
  TIM8_UP_TIM13_IRQn = 44,
  TIM8_TRG_COM_TIM14_IRQn = 45,
  TIM8_CC_IRQn = 46,
  DMA1_Stream7_IRQn = 47,
  FSMC_IRQn = 48,
  SDIO_IRQn = 49,
  TIM5_IRQn = 50,
  SPI3_IRQn = 51,
  UART4_IRQn = 52,
  UART5_IRQn = 53,
  TIM6_DAC_IRQn = 54,
  TIM7_IRQn = 55,
  DMA2_Stream0_IRQn = 56,
  DMA2_Stream1_IRQn = 57,
  DMA2_Stream2_IRQn = 58,
  DMA2_Stream3_IRQn = 59,
  DMA2_Stream4_IRQn = 60,
  ETH_IRQn = 61,
  ETH_WKUP_IRQn = 62,
  CAN2_TX_IRQn = 63,
  CAN2_RX0_IRQn = 64,
  CAN2_RX1_IRQn = 65,
  CAN2_SCE_IRQn = 66,
  OTG_FS_IRQn = 67,
  DMA2_Stream5_IRQn = 68,
  DMA2_Stream6_IRQn = 69,
  DMA2_Stream7_IRQn = 70,
  USART6_IRQn = 71,
  I2C3_EV_IRQn = 72,
  I2C3_ER_IRQn = 73,
  OTG_HS_EP1_OUT_IRQn = 74,
  OTG_HS_EP1_IN_IRQn = 75,
  OTG_HS_WKUP_IRQn = 76,
  OTG_HS_IRQn = 77,
  DCMI_IRQn = 78,
  HASH_RNG_IRQn = 80,
  FPU_IRQn = 81
} IRQn_Type;

#define BHAL_DEVICE_IRQ_COUNT 82

#define BHAL_SYSCFG_BASE 0x40013800UL
#define BHAL_SCS_BASE 0xE000E000UL
#define BHAL_SCS_SIZE 0x1000UL
#define BHAL_SYSTICK_BASE 0xE000E010UL
#define BHAL_NVIC_BASE 0xE000E100UL
#define BHAL_SCB_BASE 0xE000ED00UL

/* Peripheral clock gates: the RCC enable register's offset and the bit in
 * it. A block whose gate is off reads as zero and ignores writes. */
#define BHAL_GATE(enr_offset, bit) ((uint32_t)(((enr_offset) << 8) | (bit)))
#define BHAL_GATE_OFFSET(gate) ((uint32_t)(gate) >> 8)
#define BHAL_GATE_BIT(gate) ((uint32_t)(gate)&0x1FU)
#define BHAL_GATE_GPIOA BHAL_GATE(0x30U, 0U)
#define BHAL_GATE_GPIOB BHAL_GATE(0x30U, 1U)
#define BHAL_GATE_GPIOC BHAL_GATE(0x30U, 2U)
#define BHAL_GATE_GPIOD BHAL_GATE(0x30U, 3U)
#define BHAL_GATE_GPIOE BHAL_GATE(0x30U, 4U)
#define BHAL_GATE_GPIOH BHAL_GATE(0x30U, 7U)
#define BHAL_GATE_DMA2 BHAL_GATE(0x30U, 22U)
#define BHAL_GATE_TIM2 BHAL_GATE(0x40U, 0U)
#define BHAL_GATE_TIM3 BHAL_GATE(0x40U, 1U)
#define BHAL_GATE_TIM4 BHAL_GATE(0x40U, 2U)
#define BHAL_GATE_TIM5 BHAL_GATE(0x40U, 3U)
#define BHAL_GATE_CAN1 BHAL_GATE(0x40U, 25U)
#define BHAL_GATE_CAN2 BHAL_GATE(0x40U, 26U)
#define BHAL_GATE_PWR BHAL_GATE(0x40U, 28U)
#define BHAL_GATE_USART1 BHAL_GATE(0x44U, 4U)
#define BHAL_GATE_ADC1 BHAL_GATE(0x44U, 8U)
#define BHAL_GATE_ADC2 BHAL_GATE(0x44U, 9U)
#define BHAL_GATE_ADC3 BHAL_GATE(0x44U, 10U)
#define BHAL_GATE_SYSCFG BHAL_GATE(0x44U, 14U)
#define BHAL_GATE_RTC BHAL_GATE(0x70U, 15U) /* RTCEN in the backup domain control register */

/* The pins of the ADC1/ADC2 inputs IN0..IN15 (port 0 = A): IN0..IN7 on
 * PA0..PA7, IN8..IN9 on PB0..PB1, IN10..IN15 on PC0..PC5. IN16..IN18 are
 * internal and reach ADC1 only. */
#define BHAL_ADC12_PIN_INPUTS 16U
#define BHAL_ADC12_IN_PORT(ch) ((ch) < 8U ? 0U : (ch) < 10U ? 1U : 2U)
#define BHAL_ADC12_IN_PIN(ch) ((ch) < 8U ? (ch) : (ch) < 10U ? (ch)-8U : (ch)-10U)

/* GPIO alternate functions the board uses. */
#define BHAL_AF1_TIM1_2 1U
#define BHAL_AF2_TIM3_5 2U
#define BHAL_AF7_USART1_3 7U
#define BHAL_AF9_CAN1_2_TIM12_14 9U

#ifdef __cplusplus
}
#endif

#endif
