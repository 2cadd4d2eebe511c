/* Flash interface: access control, key, status and control fields (RM0090,
 * flash interface registers). */
#ifndef STM32F407_FIELDS_FLASH_H
#define STM32F407_FIELDS_FLASH_H

#include "field.h"

namespace stm32f407 {
namespace flash {

namespace acr {
constexpr Field LATENCY{0, 3};
constexpr Field PRFTEN{8, 1};
constexpr Field ICEN{9, 1};
constexpr Field DCEN{10, 1};
constexpr Field ICRST{11, 1};
constexpr Field DCRST{12, 1};
}  // namespace acr

/* The unlock sequence of CR, written to KEYR in this order. */
namespace keyr {
constexpr uint32_t KEY1 = 0x45670123U;
constexpr uint32_t KEY2 = 0xCDEF89ABU;
}  // namespace keyr

namespace sr {
constexpr Field EOP{0, 1};
constexpr Field OPERR{1, 1};
constexpr Field WRPERR{4, 1};
constexpr Field PGAERR{5, 1};
constexpr Field PGPERR{6, 1};
constexpr Field PGSERR{7, 1};
constexpr Field BSY{16, 1};
}  // namespace sr

namespace cr {
constexpr Field PG{0, 1};
constexpr Field SER{1, 1};
constexpr Field MER{2, 1};
constexpr Field SNB{3, 4};
constexpr Field PSIZE{8, 2};
constexpr Field STRT{16, 1};
constexpr Field EOPIE{24, 1};
constexpr Field ERRIE{25, 1};
constexpr Field LOCK{31, 1};
}  // namespace cr

namespace optcr {
constexpr Field OPTLOCK{0, 1};
constexpr Field OPTSTRT{1, 1};
constexpr Field BOR_LEV{2, 2};
constexpr Field WDG_SW{5, 1};
constexpr Field NRST_STOP{6, 1};
constexpr Field NRST_STDBY{7, 1};
constexpr Field RDP{8, 8};
constexpr Field NWRP{16, 12};
}  // namespace optcr

}  // namespace flash
}  // namespace stm32f407

#endif
