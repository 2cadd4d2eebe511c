/* The Cortex-M4's SysTick timer (Armv7-M architecture manual, SysTick
 * registers). */
#ifndef STM32F407_FIELDS_SYSTICK_H
#define STM32F407_FIELDS_SYSTICK_H

#include "field.h"

namespace stm32f407 {
namespace systick {

namespace ctrl {
constexpr Field ENABLE{0, 1};
constexpr Field TICKINT{1, 1};
constexpr Field CLKSOURCE{2, 1};
constexpr Field COUNTFLAG{16, 1};
}  // namespace ctrl

namespace load {
constexpr Field RELOAD{0, 24};
}
namespace val {
constexpr Field CURRENT{0, 24};
}
namespace calib {
constexpr Field TENMS{0, 24};
constexpr Field SKEW{30, 1};
constexpr Field NOREF{31, 1};
}  // namespace calib

}  // namespace systick
}  // namespace stm32f407

#endif
