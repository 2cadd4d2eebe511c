/* The Cortex-M4's system control block (Armv7-M architecture manual, system
 * control block; the Cortex-M4's floating-point unit for CPACR). */
#ifndef STM32F407_FIELDS_SCB_H
#define STM32F407_FIELDS_SCB_H

#include "field.h"

namespace stm32f407 {
namespace scb {

namespace icsr {
constexpr Field VECTACTIVE{0, 9};
constexpr Field RETTOBASE{11, 1};
constexpr Field VECTPENDING{12, 9};
constexpr Field ISRPENDING{22, 1};
constexpr Field PENDSTCLR{25, 1};
constexpr Field PENDSTSET{26, 1};
constexpr Field PENDSVCLR{27, 1};
constexpr Field PENDSVSET{28, 1};
constexpr Field NMIPENDSET{31, 1};
}  // namespace icsr

namespace vtor {
constexpr Field TBLOFF{7, 25};
}

/* A write takes effect only with the key in VECTKEY; a read gives its
 * complement there. */
namespace aircr {
constexpr Field VECTRESET{0, 1};
constexpr Field VECTCLRACTIVE{1, 1};
constexpr Field SYSRESETREQ{2, 1};
constexpr Field PRIGROUP{8, 3};
constexpr Field ENDIANNESS{15, 1};
constexpr Field VECTKEY{16, 16};
constexpr uint32_t kVectkey = 0x05FAU;
constexpr uint32_t kVectkeyStat = 0xFA05U;
}  // namespace aircr

namespace scr {
constexpr Field SLEEPONEXIT{1, 1};
constexpr Field SLEEPDEEP{2, 1};
constexpr Field SEVONPEND{4, 1};
}  // namespace scr

namespace ccr {
constexpr Field NONBASETHRDENA{0, 1};
constexpr Field USERSETMPEND{1, 1};
constexpr Field UNALIGN_TRP{3, 1};
constexpr Field DIV_0_TRP{4, 1};
constexpr Field BFHFNMIGN{8, 1};
constexpr Field STKALIGN{9, 1};
}  // namespace ccr

namespace shcsr {
constexpr Field MEMFAULTENA{16, 1};
constexpr Field BUSFAULTENA{17, 1};
constexpr Field USGFAULTENA{18, 1};
}  // namespace shcsr

namespace cfsr {
constexpr Field MMARVALID{7, 1};
constexpr Field BFARVALID{15, 1};
}  // namespace cfsr

/* Coprocessor access: two bits a coprocessor, 3 for full access. */
namespace cpacr {
constexpr Field CP10{20, 2};
constexpr Field CP11{22, 2};
constexpr uint32_t kFullAccess = 3U;
}  // namespace cpacr

}  // namespace scb
}  // namespace stm32f407

#endif
