/* Power controller: control and status fields (RM0090, PWR registers). */
#ifndef STM32F407_FIELDS_PWR_H
#define STM32F407_FIELDS_PWR_H

#include "field.h"

namespace stm32f407 {
namespace pwr {

namespace cr {
constexpr Field LPDS{0, 1};
constexpr Field PDDS{1, 1};
constexpr Field CWUF{2, 1};
constexpr Field CSBF{3, 1};
constexpr Field PVDE{4, 1};
constexpr Field PLS{5, 3};
constexpr Field DBP{8, 1};
constexpr Field FPDS{9, 1};
constexpr Field VOS{14, 1};
}  // namespace cr

namespace csr {
constexpr Field WUF{0, 1};
constexpr Field SBF{1, 1};
constexpr Field PVDO{2, 1};
constexpr Field BRR{3, 1};
constexpr Field EWUP{8, 1};
constexpr Field BRE{9, 1};
constexpr Field VOSRDY{14, 1};
}  // namespace csr

}  // namespace pwr
}  // namespace stm32f407

#endif
