/* Independent watchdog: the fields of RM0090's IWDG registers and the keys
 * written to KR. */
#ifndef STM32F407_FIELDS_IWDG_H
#define STM32F407_FIELDS_IWDG_H

#include "field.h"

namespace stm32f407 {
namespace iwdg {

namespace kr {
constexpr Field KEY{0, 16};
constexpr uint32_t kReload = 0xAAAAU; /* reloads the counter, closes PR and RLR */
constexpr uint32_t kAccess = 0x5555U; /* opens PR and RLR */
constexpr uint32_t kStart = 0xCCCCU;  /* starts the watchdog (and the LSI) */
}  // namespace kr

namespace pr {
constexpr Field PR{0, 3};
}
namespace rlr {
constexpr Field RL{0, 12};
}
namespace sr {
constexpr Field PVU{0, 1};
constexpr Field RVU{1, 1};
}  // namespace sr

}  // namespace iwdg
}  // namespace stm32f407

#endif
