/* Reset and clock control: the oscillator, PLL, bus-divider, backup-domain
 * and reset-flag fields, and the peripheral clock gates (RM0090, RCC
 * registers). */
#ifndef STM32F407_FIELDS_RCC_H
#define STM32F407_FIELDS_RCC_H

#include "field.h"

namespace stm32f407 {
namespace rcc {

namespace cr {
constexpr Field HSION{0, 1};
constexpr Field HSIRDY{1, 1};
constexpr Field HSITRIM{3, 5};
constexpr Field HSICAL{8, 8};
constexpr Field HSEON{16, 1};
constexpr Field HSERDY{17, 1};
constexpr Field HSEBYP{18, 1};
constexpr Field CSSON{19, 1};
constexpr Field PLLON{24, 1};
constexpr Field PLLRDY{25, 1};
constexpr Field PLLI2SON{26, 1};
constexpr Field PLLI2SRDY{27, 1};
}  // namespace cr

namespace pllcfgr {
constexpr Field PLLM{0, 6};
constexpr Field PLLN{6, 9};
constexpr Field PLLP{16, 2};
constexpr Field PLLSRC{22, 1};
constexpr Field PLLQ{24, 4};
constexpr uint32_t ALL = mask_of(PLLM, PLLN, PLLP, PLLSRC, PLLQ);
}  // namespace pllcfgr

namespace cfgr {
constexpr Field SW{0, 2};
constexpr Field SWS{2, 2};
constexpr Field HPRE{4, 4};
constexpr Field PPRE1{10, 3};
constexpr Field PPRE2{13, 3};
constexpr Field RTCPRE{16, 5};
/* SW and SWS codes. */
constexpr uint32_t SW_HSI = 0U;
constexpr uint32_t SW_HSE = 1U;
constexpr uint32_t SW_PLL = 2U;
}  // namespace cfgr

namespace bdcr {
constexpr Field LSEON{0, 1};
constexpr Field LSERDY{1, 1};
constexpr Field LSEBYP{2, 1};
constexpr Field RTCSEL{8, 2};
constexpr Field RTCEN{15, 1};
constexpr Field BDRST{16, 1};
}  // namespace bdcr

namespace csr {
constexpr Field LSION{0, 1};
constexpr Field LSIRDY{1, 1};
constexpr Field RMVF{24, 1};
constexpr Field BORRSTF{25, 1};
constexpr Field PINRSTF{26, 1};
constexpr Field PORRSTF{27, 1};
constexpr Field SFTRSTF{28, 1};
constexpr Field IWDGRSTF{29, 1};
constexpr Field WWDGRSTF{30, 1};
constexpr Field LPWRRSTF{31, 1};
}  // namespace csr

/* A peripheral's clock gate: the enable register's offset in the RCC block
 * and the bit in it, packed as offset << 8 | bit so that one word names it.
 * A block whose gate is off reads as zero and ignores writes. */
/* Named by their enable bits. */
namespace gate {
constexpr uint32_t AHB1ENR = 0x30U;
constexpr uint32_t APB1ENR = 0x40U;
constexpr uint32_t APB2ENR = 0x44U;
constexpr uint32_t BDCR = 0x70U; /* RTCEN gates the RTC */

constexpr uint32_t make(uint32_t enr_offset, uint32_t bit) { return (enr_offset << 8) | bit; }
constexpr uint32_t offset(uint32_t gate) { return gate >> 8; }
constexpr uint32_t bit(uint32_t gate) { return gate & 0x1FU; }

constexpr uint32_t GPIOAEN = make(AHB1ENR, 0U);
constexpr uint32_t GPIOBEN = make(AHB1ENR, 1U);
constexpr uint32_t GPIOCEN = make(AHB1ENR, 2U);
constexpr uint32_t GPIODEN = make(AHB1ENR, 3U);
constexpr uint32_t GPIOEEN = make(AHB1ENR, 4U);
constexpr uint32_t GPIOHEN = make(AHB1ENR, 7U);
constexpr uint32_t DMA2EN = make(AHB1ENR, 22U);
constexpr uint32_t TIM2EN = make(APB1ENR, 0U);
constexpr uint32_t TIM3EN = make(APB1ENR, 1U);
constexpr uint32_t TIM4EN = make(APB1ENR, 2U);
constexpr uint32_t TIM5EN = make(APB1ENR, 3U);
constexpr uint32_t CAN1EN = make(APB1ENR, 25U);
constexpr uint32_t CAN2EN = make(APB1ENR, 26U);
constexpr uint32_t PWREN = make(APB1ENR, 28U);
constexpr uint32_t USART1EN = make(APB2ENR, 4U);
constexpr uint32_t ADC1EN = make(APB2ENR, 8U);
constexpr uint32_t ADC2EN = make(APB2ENR, 9U);
constexpr uint32_t ADC3EN = make(APB2ENR, 10U);
constexpr uint32_t SYSCFGEN = make(APB2ENR, 14U);
constexpr uint32_t RTCEN = make(BDCR, 15U);
}  // namespace gate

}  // namespace rcc
}  // namespace stm32f407

#endif
