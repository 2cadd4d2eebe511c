/* STM32F407 register blocks, with the reference manual's register names.
 * The instances of stm32f407.h point to these blocks. A register's type comes
 * from the register seam (bhal_seam.h): a volatile word on the chip, an
 * access to the peripheral's model on the host. */
#ifndef STM32F407_REGS_H
#define STM32F407_REGS_H

#include <stddef.h>
#include <stdint.h>

#include "bhal_seam.h"
#include "stm32f407.h"

/* GPIO port (reference manual, GPIO registers). */
struct GPIO_TypeDef {
  reg32 MODER;
  reg32 OTYPER;
  reg32 OSPEEDR;
  reg32 PUPDR;
  reg32 IDR;
  reg32 ODR;
  // The low half sets pins and the high half clears them, in one write with no read of ODR: for
  // pin 5, bit 5 sets and bit 21 clears.
  reg32 BSRR;
  reg32 LCKR;
  // Four bits a pin, eight pins a word: pin 9 is in AFR[1], bits 4 to 7.
  reg32 AFR[2];
};
// The members follow one another as words, so a check on a later one also catches a word dropped
// or added before it: IDR is the fifth, at 4 * 4 = 0x10.
static_assert(offsetof(GPIO_TypeDef, IDR) == 0x10, "GPIO IDR");
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x18, "GPIO BSRR");
static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20, "GPIO AFR");

/* General-purpose timers TIM2 to TIM5. */
struct TIM_TypeDef {
  reg32 CR1;
  reg32 CR2;
  reg32 SMCR;
  reg32 DIER;
  reg32 SR;
  reg32 EGR;
  reg32 CCMR1;
  reg32 CCMR2;
  reg32 CCER;
  reg32 CNT;
  reg32 PSC;
  reg32 ARR;
  // Keeps its place on the timers that lack it, or CCR and what follows would slide down by 4:
  // twelve words precede RCR, which puts it at 0x30 and CCR at 0x34.
  reg32 RCR; /* reserved on TIM2 to TIM5 */
  // Indexed from 0: channel 1's value is CCR[0].
  reg32 CCR[4];
  reg32 BDTR; /* reserved on TIM2 to TIM5 */
  reg32 DCR;
  reg32 DMAR;
  reg32 OR;
};
static_assert(offsetof(TIM_TypeDef, SR) == 0x10, "TIM SR");
static_assert(offsetof(TIM_TypeDef, CCER) == 0x20, "TIM CCER");
static_assert(offsetof(TIM_TypeDef, ARR) == 0x2C, "TIM ARR");
static_assert(offsetof(TIM_TypeDef, CCR) == 0x34, "TIM CCR1");
static_assert(offsetof(TIM_TypeDef, OR) == 0x50, "TIM OR");

/* bxCAN: control, mailboxes, and the filter banks (present in CAN1 only,
 * shared with CAN2). */
struct CAN_TxMailBox {
  reg32 TIR;
  reg32 TDTR;
  reg32 TDLR;
  reg32 TDHR;
};
struct CAN_FIFOMailBox {
  reg32 RIR;
  reg32 RDTR;
  reg32 RDLR;
  reg32 RDHR;
};
struct CAN_FilterRegister {
  reg32 FR1;
  reg32 FR2;
};
struct CAN_TypeDef {
  reg32 MCR;
  reg32 MSR;
  reg32 TSR;
  reg32 RF0R;
  reg32 RF1R;
  reg32 IER;
  reg32 ESR;
  reg32 BTR;
  // The reserved words are plain integers, there only for their size: BTR ends at 0x20, and 88 * 4
  // = 0x160 bytes more bring the mailboxes to 0x180.
  uint32_t reserved0[88];
  CAN_TxMailBox sTxMailBox[3];
  CAN_FIFOMailBox sFIFOMailBox[2];
  // Three TX mailboxes of 16 bytes end at 0x1B0 and the two FIFOs at 0x1D0; 12 words more reach
  // FMR at 0x200.
  uint32_t reserved1[12];
  reg32 FMR;
  reg32 FM1R;
  uint32_t reserved2;
  reg32 FS1R;
  uint32_t reserved3;
  reg32 FFA1R;
  uint32_t reserved4;
  reg32 FA1R;
  uint32_t reserved5[8];
  // 28 banks of 8 bytes take 0xE0, which ends the block at 0x320.
  CAN_FilterRegister sFilterRegister[28];
};
static_assert(offsetof(CAN_TypeDef, BTR) == 0x1C, "CAN BTR");
static_assert(offsetof(CAN_TypeDef, sTxMailBox) == 0x180, "CAN TX mailboxes");
static_assert(offsetof(CAN_TypeDef, sFIFOMailBox) == 0x1B0, "CAN RX FIFOs");
static_assert(offsetof(CAN_TypeDef, FMR) == 0x200, "CAN FMR");
static_assert(offsetof(CAN_TypeDef, FA1R) == 0x21C, "CAN FA1R");
static_assert(offsetof(CAN_TypeDef, sFilterRegister) == 0x240, "CAN filter banks");
static_assert(sizeof(CAN_TypeDef) == 0x320, "CAN block");

struct USART_TypeDef {
  reg32 SR;
  reg32 DR;
  reg32 BRR;
  reg32 CR1;
  reg32 CR2;
  reg32 CR3;
  reg32 GTPR;
};
static_assert(offsetof(USART_TypeDef, BRR) == 0x08, "USART BRR");
static_assert(offsetof(USART_TypeDef, CR3) == 0x14, "USART CR3");

struct ADC_TypeDef {
  reg32 SR;
  reg32 CR1;
  reg32 CR2;
  // The numbering runs against the channels: SMPR1 times channels 10 and up, SMPR2 channels 0 to
  // 9. Likewise SQR3 holds the first conversions of the sequence, and SQR1 the last ones and the
  // length.
  reg32 SMPR1;
  reg32 SMPR2;
  reg32 JOFR[4];
  reg32 HTR;
  reg32 LTR;
  reg32 SQR1;
  reg32 SQR2;
  reg32 SQR3;
  reg32 JSQR;
  reg32 JDR[4];
  reg32 DR;
};
static_assert(offsetof(ADC_TypeDef, SMPR1) == 0x0C, "ADC SMPR1");
static_assert(offsetof(ADC_TypeDef, SQR1) == 0x2C, "ADC SQR1");
static_assert(offsetof(ADC_TypeDef, DR) == 0x4C, "ADC DR");

struct ADC_Common_TypeDef {
  reg32 CSR;
  reg32 CCR;
  reg32 CDR;
};

struct DMA_Stream_TypeDef {
  reg32 CR;
  reg32 NDTR;
  reg32 PAR;
  reg32 M0AR;
  reg32 M1AR;
  reg32 FCR;
};
// This size is the step between the elements of DMA_TypeDef::S: stream n sits at 0x10 + n * 0x18,
// stream 7 at 0xB8. A word more or less would misplace the streams after the first.
static_assert(sizeof(DMA_Stream_TypeDef) == 0x18, "DMA stream stride");

struct DMA_TypeDef {
  // The low registers serve streams 0 to 3, the high ones streams 4 to 7. A flag is cleared by
  // writing 1 to its bit in LIFCR or HIFCR, so a plain write of the wanted bits leaves the others
  // alone.
  reg32 LISR;
  reg32 HISR;
  reg32 LIFCR;
  reg32 HIFCR;
  DMA_Stream_TypeDef S[8];
};
static_assert(offsetof(DMA_TypeDef, S) == 0x10, "DMA streams");

struct IWDG_TypeDef {
  reg32 KR;
  reg32 PR;
  reg32 RLR;
  reg32 SR;
};

struct RTC_TypeDef {
  reg32 TR;
  reg32 DR;
  reg32 CR;
  reg32 ISR;
  reg32 PRER;
  reg32 WUTR;
  reg32 CALIBR;
  reg32 ALRMAR;
  reg32 ALRMBR;
  reg32 WPR;
  reg32 SSR;
  reg32 SHIFTR;
  reg32 TSTR;
  reg32 TSDR;
  reg32 TSSSR;
  reg32 CALR;
  reg32 TAFCR;
};
static_assert(offsetof(RTC_TypeDef, WPR) == 0x24, "RTC WPR");
static_assert(offsetof(RTC_TypeDef, TAFCR) == 0x40, "RTC TAFCR");

namespace bhal {

struct RCC_TypeDef {
  reg32 CR;
  reg32 PLLCFGR;
  reg32 CFGR;
  reg32 CIR;
  reg32 AHB1RSTR;
  reg32 AHB2RSTR;
  reg32 AHB3RSTR;
  uint32_t reserved0;
  reg32 APB1RSTR;
  reg32 APB2RSTR;
  uint32_t reserved1[2];
  // The offsets of the enable registers also name clock gates: bus_map() takes one from the upper
  // bits of its gate argument.
  reg32 AHB1ENR;
  reg32 AHB2ENR;
  reg32 AHB3ENR;
  uint32_t reserved2;
  reg32 APB1ENR;
  reg32 APB2ENR;
  uint32_t reserved3[2];
  reg32 AHB1LPENR;
  reg32 AHB2LPENR;
  reg32 AHB3LPENR;
  uint32_t reserved4;
  reg32 APB1LPENR;
  reg32 APB2LPENR;
  uint32_t reserved5[2];
  reg32 BDCR;
  reg32 CSR;
  uint32_t reserved6[2];
  reg32 SSCGR;
  reg32 PLLI2SCFGR;
};
static_assert(offsetof(RCC_TypeDef, AHB1ENR) == 0x30, "RCC AHB1ENR");
static_assert(offsetof(RCC_TypeDef, APB1ENR) == 0x40, "RCC APB1ENR");
static_assert(offsetof(RCC_TypeDef, BDCR) == 0x70, "RCC BDCR");
static_assert(offsetof(RCC_TypeDef, CSR) == 0x74, "RCC CSR");
static_assert(offsetof(RCC_TypeDef, PLLI2SCFGR) == 0x84, "RCC PLLI2SCFGR");

struct PWR_TypeDef {
  reg32 CR;
  reg32 CSR;
};

struct FLASH_TypeDef {
  reg32 ACR;
  reg32 KEYR;
  reg32 OPTKEYR;
  reg32 SR;
  reg32 CR;
  reg32 OPTCR;
};

/* Cortex-M4 system control space. */
struct SysTick_TypeDef {
  reg32 CTRL;
  reg32 LOAD;
  reg32 VAL;
  reg32 CALIB;
};

struct NVIC_TypeDef {
  reg32 ISER[8];
  // Pads each bank to a step of 0x80: eight words take 0x20 and 24 reserved ones 0x60. The last
  // gap is longer: IABR ends at 0x220, and 56 words bring IP to 0x300.
  uint32_t reserved0[24];
  reg32 ICER[8];
  uint32_t reserved1[24];
  reg32 ISPR[8];
  uint32_t reserved2[24];
  reg32 ICPR[8];
  uint32_t reserved3[24];
  reg32 IABR[8];
  uint32_t reserved4[56];
  // One byte an interrupt, where the banks above hold one bit: interrupt 38 has its priority in
  // IP[38] and its enable bit in ISER[1], bit 6.
  reg8 IP[240];
};
static_assert(offsetof(NVIC_TypeDef, ICER) == 0x80, "NVIC ICER");
static_assert(offsetof(NVIC_TypeDef, IP) == 0x300, "NVIC IPR");

struct SCB_TypeDef {
  reg32 CPUID;
  reg32 ICSR;
  reg32 VTOR;
  reg32 AIRCR;
  reg32 SCR;
  reg32 CCR;
  // Bytes, indexed by exception number less 4: SysTick, exception 15, is SHP[11], at 0x23. Twelve
  // of them fill three words, so SHCSR follows at 0x24.
  reg8 SHP[12]; /* SHPR1..3: exceptions 4 to 15 */
  reg32 SHCSR;
  reg32 CFSR;
  reg32 HFSR;
  reg32 DFSR;
  reg32 MMFAR;
  reg32 BFAR;
  reg32 AFSR;
  reg32 PFR[2];
  reg32 DFR;
  reg32 ADR;
  reg32 MMFR[4];
  reg32 ISAR[5];
  // ISAR ends at 0x74; five words bring CPACR to 0x88.
  uint32_t reserved0[5];
  reg32 CPACR;
};
static_assert(offsetof(SCB_TypeDef, SHP) == 0x18, "SCB SHPR1");
static_assert(offsetof(SCB_TypeDef, CFSR) == 0x28, "SCB CFSR");
static_assert(offsetof(SCB_TypeDef, CPACR) == 0x88, "SCB CPACR");

/* Peripheral blocks the contract has no instance name for. */
constexpr uintptr_t kSysTickBase = BHAL_SYSTICK_BASE;
constexpr uintptr_t kNvicBase = BHAL_NVIC_BASE;
constexpr uintptr_t kScbBase = BHAL_SCB_BASE;

// These accessors create and own nothing: each lays a struct over a fixed base address, so a
// register's address is the base plus the member's offset, as in rcc().APB1ENR at 0x40 past
// BHAL_RCC_BASE.
inline RCC_TypeDef &rcc() { return *reinterpret_cast<RCC_TypeDef *>(BHAL_RCC_BASE); }
inline PWR_TypeDef &pwr() { return *reinterpret_cast<PWR_TypeDef *>(BHAL_PWR_BASE); }
inline FLASH_TypeDef &flash() { return *reinterpret_cast<FLASH_TypeDef *>(BHAL_FLASH_R_BASE); }
inline DMA_TypeDef &dma2() { return *reinterpret_cast<DMA_TypeDef *>(BHAL_DMA2_BASE); }
inline ADC_Common_TypeDef &adc_common() { return *reinterpret_cast<ADC_Common_TypeDef *>(BHAL_ADC_COMMON_BASE); }
inline SysTick_TypeDef &systick() { return *reinterpret_cast<SysTick_TypeDef *>(kSysTickBase); }
inline NVIC_TypeDef &nvic() { return *reinterpret_cast<NVIC_TypeDef *>(kNvicBase); }
inline SCB_TypeDef &scb() { return *reinterpret_cast<SCB_TypeDef *>(kScbBase); }

}  // namespace bhal

#endif
