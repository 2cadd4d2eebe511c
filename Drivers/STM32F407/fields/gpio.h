/* General-purpose I/O: per-pin field widths of the port registers and the
 * alternate-function numbers the board uses (RM0090, GPIO registers; the
 * data sheet's alternate-function table). */
#ifndef STM32F407_FIELDS_GPIO_H
#define STM32F407_FIELDS_GPIO_H

#include "field.h"

namespace stm32f407 {
namespace gpio {

constexpr uint32_t PINS = 16U;

/* Pin n's field in each register. */
namespace moder {
constexpr Field MODER(uint32_t pin) { return Field{static_cast<uint8_t>(2U * pin), 2}; }
constexpr uint32_t INPUT = 0U;
constexpr uint32_t OUTPUT = 1U;
constexpr uint32_t ALTERNATE = 2U;
constexpr uint32_t ANALOG = 3U;
}  // namespace moder
namespace otyper {
constexpr Field OT(uint32_t pin) { return Field{static_cast<uint8_t>(pin), 1}; }
}  // namespace otyper
namespace ospeedr {
constexpr Field OSPEEDR(uint32_t pin) { return Field{static_cast<uint8_t>(2U * pin), 2}; }
}  // namespace ospeedr
namespace pupdr {
constexpr Field PUPDR(uint32_t pin) { return Field{static_cast<uint8_t>(2U * pin), 2}; }
}  // namespace pupdr
namespace bsrr {
constexpr Field BS{0, 16};
constexpr Field BR{16, 16};
}  // namespace bsrr
namespace lckr {
constexpr Field LCK{0, 16};
constexpr Field LCKK{16, 1};
}  // namespace lckr
/* AFRL holds pins 0 to 7, AFRH 8 to 15, four bits each. */
namespace afr {
constexpr uint32_t PINS_PER_REGISTER = 8U;
constexpr Field AFR(uint32_t pin) { return Field{static_cast<uint8_t>(4U * (pin % PINS_PER_REGISTER)), 4}; }
}  // namespace afr

/* Alternate-function numbers. */
namespace af {
constexpr uint32_t AF1_TIM1_2 = 1U;
constexpr uint32_t AF2_TIM3_5 = 2U;
constexpr uint32_t AF7_USART1_3 = 7U;
constexpr uint32_t AF9_CAN1_2_TIM12_14 = 9U;
}  // namespace af

}  // namespace gpio
}  // namespace stm32f407

#endif
