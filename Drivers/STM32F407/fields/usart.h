/* USART1 to USART6: the fields of RM0090's USART registers that the layer
 * or the models touch. */
#ifndef STM32F407_FIELDS_USART_H
#define STM32F407_FIELDS_USART_H

#include "field.h"

namespace stm32f407 {
namespace usart {

namespace sr {
constexpr Field PE{0, 1};
constexpr Field FE{1, 1};
constexpr Field NF{2, 1};
constexpr Field ORE{3, 1};
constexpr Field IDLE{4, 1};
constexpr Field RXNE{5, 1};
constexpr Field TC{6, 1};
constexpr Field TXE{7, 1};
constexpr Field LBD{8, 1};
constexpr Field CTS{9, 1};
}  // namespace sr

namespace dr {
// Nine bits wide, so in() keeps a ninth data bit or the parity bit; a caller wanting eight-bit
// data masks further.
constexpr Field DR{0, 9};
}

namespace brr {
// The two fields adjoin, so with 16-times oversampling the whole register is the divider in
// sixteenths: 729 splits into mantissa 45 and fraction 9 (45 * 16 + 9).
constexpr Field DIV_Fraction{0, 4};
constexpr Field DIV_Mantissa{4, 12};
}  // namespace brr

namespace cr1 {
constexpr Field SBK{0, 1};
constexpr Field RWU{1, 1};
constexpr Field RE{2, 1};
constexpr Field TE{3, 1};
// This enable and the next three share bits 4 to 7 with their SR flags, so one mask serves both
// registers; PEIE at bit 8 does not match PE at bit 0.
constexpr Field IDLEIE{4, 1};
constexpr Field RXNEIE{5, 1};
constexpr Field TCIE{6, 1};
constexpr Field TXEIE{7, 1};
constexpr Field PEIE{8, 1};
constexpr Field PS{9, 1};
constexpr Field PCE{10, 1};
constexpr Field WAKE{11, 1};
constexpr Field M{12, 1};
constexpr Field UE{13, 1};
constexpr Field OVER8{15, 1};
}  // namespace cr1

namespace cr2 {
constexpr Field ADD{0, 4};
constexpr Field LBDL{5, 1};
constexpr Field LBDIE{6, 1};
constexpr Field LBCL{8, 1};
constexpr Field CPHA{9, 1};
constexpr Field CPOL{10, 1};
constexpr Field CLKEN{11, 1};
constexpr Field STOP{12, 2};
constexpr Field LINEN{14, 1};
/* STOP's values. */
constexpr uint32_t kStop1 = 0U;
// Two stop bits are code 2, not 1, which selects half a stop bit; STOP.of(2) gives 0x2000.
constexpr uint32_t kStop2 = 2U;
}  // namespace cr2

namespace cr3 {
constexpr Field EIE{0, 1};
constexpr Field IREN{1, 1};
constexpr Field IRLP{2, 1};
constexpr Field HDSEL{3, 1};
constexpr Field NACK{4, 1};
constexpr Field SCEN{5, 1};
constexpr Field DMAR{6, 1};
constexpr Field DMAT{7, 1};
constexpr Field RTSE{8, 1};
constexpr Field CTSE{9, 1};
// One bit above the CTS flag in SR, so the two need separate masks.
constexpr Field CTSIE{10, 1};
constexpr Field ONEBIT{11, 1};
}  // namespace cr3

namespace gtpr {
constexpr Field PSC{0, 8};
constexpr Field GT{8, 8};
}  // namespace gtpr

}  // namespace usart
}  // namespace stm32f407

#endif
