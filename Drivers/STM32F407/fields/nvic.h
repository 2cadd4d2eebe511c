/* The Cortex-M4's interrupt controller (Armv7-M architecture manual, NVIC;
 * the STM32F4 implements four priority bits). */
#ifndef STM32F407_FIELDS_NVIC_H
#define STM32F407_FIELDS_NVIC_H

#include "field.h"

namespace stm32f407 {
namespace nvic {

/* ISER, ICER, ISPR, ICPR, IABR: one bit an interrupt, 32 a register. */
constexpr unsigned kIrqsPerWord = 32U;

/* IPR: a byte an interrupt, of which the STM32F4 implements the top four
 * bits. */
namespace ipr {
constexpr Field PRI{4, 4};
constexpr unsigned kPrioBits = 4U;
}  // namespace ipr

namespace stir {
constexpr Field INTID{0, 9};
}

}  // namespace nvic
}  // namespace stm32f407

#endif
