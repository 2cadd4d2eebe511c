/* Board layer contract: clock tree, power, flash interface. */
#ifndef BOARD_HAL_RCC_H
#define BOARD_HAL_RCC_H

#include "board_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

// Describes the clock tree to the layer and gives the calls that set it up. The usual path is to
// start the oscillators and PLL with HAL_RCC_OscConfig, move the system clock and bus dividers to
// them with HAL_RCC_ClockConfig, then open the gate of each peripheral before its registers are
// used. The oscillator and clock type codes are single bits, so one call can select several. Gates
// are numbered by BHAL_ClockGate, and for C++ users kChipGate turns that number into the chip's
// own gate.
#define RCC_OSCILLATORTYPE_NONE 0x00U
#define RCC_OSCILLATORTYPE_HSE 0x01U
#define RCC_OSCILLATORTYPE_HSI 0x02U
#define RCC_OSCILLATORTYPE_LSE 0x04U
#define RCC_OSCILLATORTYPE_LSI 0x08U

#define RCC_HSE_OFF 0U
#define RCC_HSE_ON 1U
#define RCC_HSE_BYPASS 2U
#define RCC_HSI_OFF 0U
#define RCC_HSI_ON 1U
#define RCC_LSE_OFF 0U
#define RCC_LSE_ON 1U
#define RCC_LSI_OFF 0U
#define RCC_LSI_ON 1U

// NONE and OFF are different codes: a zero-filled RCC_PLLInitTypeDef carries NONE, so it does not
// ask for the PLL to be switched off.
#define RCC_PLL_NONE 0U
#define RCC_PLL_OFF 1U
#define RCC_PLL_ON 2U
#define RCC_PLLSOURCE_HSI 0U
#define RCC_PLLSOURCE_HSE 1U
// The value is the divisor itself, not the code 0 to 3 that the chip's PLLP field holds.
#define RCC_PLLP_DIV2 2U
#define RCC_PLLP_DIV4 4U
#define RCC_PLLP_DIV6 6U
#define RCC_PLLP_DIV8 8U

// One bit per clock, combined into ClockType: 0x0F selects all four.
#define RCC_CLOCKTYPE_SYSCLK 0x01U
#define RCC_CLOCKTYPE_HCLK 0x02U
#define RCC_CLOCKTYPE_PCLK1 0x04U
#define RCC_CLOCKTYPE_PCLK2 0x08U

#define RCC_SYSCLKSOURCE_HSI 0U
#define RCC_SYSCLKSOURCE_HSE 1U
#define RCC_SYSCLKSOURCE_PLLCLK 2U

/* AHB and APB dividers: the value is the divisor. */
#define RCC_SYSCLK_DIV1 1U
#define RCC_SYSCLK_DIV2 2U
#define RCC_SYSCLK_DIV4 4U
#define RCC_SYSCLK_DIV8 8U
#define RCC_SYSCLK_DIV16 16U
// The step from 16 to 64 follows the hardware, whose AHB prescaler has no division by 32.
#define RCC_SYSCLK_DIV64 64U
#define RCC_SYSCLK_DIV128 128U
#define RCC_SYSCLK_DIV256 256U
#define RCC_SYSCLK_DIV512 512U
#define RCC_HCLK_DIV1 1U
#define RCC_HCLK_DIV2 2U
#define RCC_HCLK_DIV4 4U
#define RCC_HCLK_DIV8 8U
#define RCC_HCLK_DIV16 16U

// The value is the number of flash wait states. A faster HCLK needs more of them, or instruction
// fetches and reads from flash go wrong.
#define FLASH_LATENCY_0 0U
#define FLASH_LATENCY_1 1U
#define FLASH_LATENCY_2 2U
#define FLASH_LATENCY_3 3U
#define FLASH_LATENCY_4 4U
#define FLASH_LATENCY_5 5U

#define RCC_PERIPHCLK_RTC 0x02U
#define RCC_RTCCLKSOURCE_NONE 0U
#define RCC_RTCCLKSOURCE_LSE 1U
#define RCC_RTCCLKSOURCE_LSI 2U

#define PWR_REGULATOR_VOLTAGE_SCALE1 1U
#define PWR_REGULATOR_VOLTAGE_SCALE2 2U

// The PLL output is source / PLLM * PLLN / PLLP, and the 48 MHz domain uses PLLQ in place of PLLP.
// For example, an 8 MHz source with M = 8, N = 336, P = 2 and Q = 7 gives a 336 MHz VCO, a 168 MHz
// system clock and 48 MHz.
typedef struct {
  uint32_t PLLState;
  uint32_t PLLSource;
  uint32_t PLLM;
  uint32_t PLLN;
  uint32_t PLLP;
  uint32_t PLLQ;
} RCC_PLLInitTypeDef;

// OscillatorType is a mask of the RCC_OSCILLATORTYPE_ bits. The PLL has no bit there; its request
// is carried by PLL.PLLState.
typedef struct {
  uint32_t OscillatorType;
  uint32_t HSEState;
  uint32_t LSEState;
  uint32_t HSIState;
  uint32_t HSICalibrationValue;
  uint32_t LSIState;
  RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

// AHBCLKDivider takes an RCC_SYSCLK_DIV value, the two APB dividers take RCC_HCLK_DIV values and
// divide HCLK, not SYSCLK. With SYSCLK at 168 MHz, dividers 1, 4 and 2 give HCLK 168 MHz, PCLK1 42
// MHz and PCLK2 84 MHz.
typedef struct {
  uint32_t ClockType;
  uint32_t SYSCLKSource;
  uint32_t AHBCLKDivider;
  uint32_t APB1CLKDivider;
  uint32_t APB2CLKDivider;
} RCC_ClkInitTypeDef;

typedef struct {
  uint32_t PeriphClockSelection;
  uint32_t RTCClockSelection;
} RCC_PeriphCLKInitTypeDef;

/* Waits for each oscillator it turns on (HSE, LSI, PLL) within the HAL's
 * time-outs; HAL_TIMEOUT if one never becomes ready. */
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct);
/* Sets the flash latency first when raising the clock, switches SYSCLK, sets
 * the bus dividers, updates SystemCoreClock and re-programs the 1 ms tick. */
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency);
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit);
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);
uint32_t HAL_RCC_GetPCLK2Freq(void);

/* Peripheral clock gates, named after the bus enable bits. */
typedef enum {
  BHAL_CLK_GPIOA,
  BHAL_CLK_GPIOB,
  BHAL_CLK_GPIOC,
  BHAL_CLK_GPIOD,
  BHAL_CLK_GPIOE,
  BHAL_CLK_GPIOH,
  BHAL_CLK_DMA2,
  BHAL_CLK_TIM2,
  BHAL_CLK_TIM3,
  BHAL_CLK_TIM4,
  BHAL_CLK_TIM5,
  BHAL_CLK_CAN1,
  BHAL_CLK_CAN2,
  BHAL_CLK_PWR,
  BHAL_CLK_USART1,
  BHAL_CLK_ADC2,
  BHAL_CLK_SYSCFG,
  BHAL_CLK_RTC,
  // Stays last: it is the number of gates and the size of kChipGate. The enumerators count up from
  // 0 and index that table, so a gate inserted here needs its entry at the same position there.
  BHAL_CLK_COUNT
} BHAL_ClockGate;

void BHAL_RCC_ClockEnable(BHAL_ClockGate gate);
void BHAL_RCC_ClockDisable(BHAL_ClockGate gate);
uint32_t BHAL_RCC_IsClockEnabled(BHAL_ClockGate gate);
// On the STM32F4 the scaling bits sit in the PWR block, so the PWR gate has to be open before this
// call.
void BHAL_PWR_VoltageScaling(uint32_t scale);

// These macros keep the HAL's familiar spelling while the work goes through the gate functions.
// Only the two CAN gates also have a disable macro; another gate is closed by calling
// BHAL_RCC_ClockDisable with its enumerator.
#define __HAL_RCC_GPIOA_CLK_ENABLE() BHAL_RCC_ClockEnable(BHAL_CLK_GPIOA)
#define __HAL_RCC_GPIOB_CLK_ENABLE() BHAL_RCC_ClockEnable(BHAL_CLK_GPIOB)
#define __HAL_RCC_GPIOC_CLK_ENABLE() BHAL_RCC_ClockEnable(BHAL_CLK_GPIOC)
#define __HAL_RCC_GPIOD_CLK_ENABLE() BHAL_RCC_ClockEnable(BHAL_CLK_GPIOD)
#define __HAL_RCC_GPIOE_CLK_ENABLE() BHAL_RCC_ClockEnable(BHAL_CLK_GPIOE)
#define __HAL_RCC_GPIOH_CLK_ENABLE() BHAL_RCC_ClockEnable(BHAL_CLK_GPIOH)
#define __HAL_RCC_DMA2_CLK_ENABLE() BHAL_RCC_ClockEnable(BHAL_CLK_DMA2)
#define __HAL_RCC_TIM2_CLK_ENABLE() BHAL_RCC_ClockEnable(BHAL_CLK_TIM2)
#define __HAL_RCC_TIM3_CLK_ENABLE() BHAL_RCC_ClockEnable(BHAL_CLK_TIM3)
#define __HAL_RCC_TIM4_CLK_ENABLE() BHAL_RCC_ClockEnable(BHAL_CLK_TIM4)
#define __HAL_RCC_TIM5_CLK_ENABLE() BHAL_RCC_ClockEnable(BHAL_CLK_TIM5)
#define __HAL_RCC_CAN1_CLK_ENABLE() BHAL_RCC_ClockEnable(BHAL_CLK_CAN1)
#define __HAL_RCC_CAN1_CLK_DISABLE() BHAL_RCC_ClockDisable(BHAL_CLK_CAN1)
#define __HAL_RCC_CAN2_CLK_ENABLE() BHAL_RCC_ClockEnable(BHAL_CLK_CAN2)
#define __HAL_RCC_CAN2_CLK_DISABLE() BHAL_RCC_ClockDisable(BHAL_CLK_CAN2)
#define __HAL_RCC_PWR_CLK_ENABLE() BHAL_RCC_ClockEnable(BHAL_CLK_PWR)
#define __HAL_RCC_USART1_CLK_ENABLE() BHAL_RCC_ClockEnable(BHAL_CLK_USART1)
#define __HAL_RCC_ADC2_CLK_ENABLE() BHAL_RCC_ClockEnable(BHAL_CLK_ADC2)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() BHAL_RCC_ClockEnable(BHAL_CLK_SYSCFG)
#define __HAL_RCC_RTC_ENABLE() BHAL_RCC_ClockEnable(BHAL_CLK_RTC)
#define __HAL_PWR_VOLTAGESCALING_CONFIG(__SCALE__) BHAL_PWR_VoltageScaling(__SCALE__)

#ifdef __cplusplus
}

namespace bhal {
/* The chip's gate of each gate above, in its order: the layer turns these,
 * and the simulator's RCC model reads the same row when a test names a gate. */
constexpr uint32_t kChipGate[BHAL_CLK_COUNT] = {
    BHAL_GATE_GPIOA, BHAL_GATE_GPIOB, BHAL_GATE_GPIOC,  BHAL_GATE_GPIOD, BHAL_GATE_GPIOE,  BHAL_GATE_GPIOH,
    BHAL_GATE_DMA2,  BHAL_GATE_TIM2,  BHAL_GATE_TIM3,   BHAL_GATE_TIM4,  BHAL_GATE_TIM5,   BHAL_GATE_CAN1,
    BHAL_GATE_CAN2,  BHAL_GATE_PWR,   BHAL_GATE_USART1, BHAL_GATE_ADC2,  BHAL_GATE_SYSCFG, BHAL_GATE_RTC,
};
// A new enumerator stops the build here until this number is changed, which is the moment to
// extend the row too. Entries left out would be filled with 0, and the order is not checked.
static_assert(BHAL_CLK_COUNT == 18, "one row per clock gate");
}  // namespace bhal
#endif

#endif
