/* bxCAN: the fields of the control, status, mailbox and filter registers
 * (RM0090, bxCAN registers). */
#ifndef STM32F407_FIELDS_CAN_H
#define STM32F407_FIELDS_CAN_H

#include "field.h"

namespace stm32f407 {
namespace can {

/* Filter banks in the master's block, shared with the slave CAN2. */
constexpr uint32_t FILTER_BANKS = 28U;

namespace mcr {
constexpr Field INRQ{0, 1};
constexpr Field SLEEP{1, 1};
constexpr Field TXFP{2, 1};
constexpr Field RFLM{3, 1};
constexpr Field NART{4, 1};
constexpr Field AWUM{5, 1};
constexpr Field ABOM{6, 1};
constexpr Field TTCM{7, 1};
constexpr Field RESET{15, 1};
constexpr Field DBF{16, 1};
}  // namespace mcr

namespace msr {
constexpr Field INAK{0, 1};
constexpr Field SLAK{1, 1};
constexpr Field ERRI{2, 1};
constexpr Field WKUI{3, 1};
constexpr Field SLAKI{4, 1};
constexpr Field TXM{8, 1};
constexpr Field RXM{9, 1};
constexpr Field SAMP{10, 1};
constexpr Field RX{11, 1};
}  // namespace msr

/* Mailbox 0's flags; mailbox n's are RQCPn = RQCP0 moved up by
 * MAILBOX_STRIDE * n, and so for TXOK, ALST, TERR and ABRQ. */
namespace tsr {
constexpr uint8_t MAILBOX_STRIDE = 8U;
constexpr Field RQCP0{0, 1};
constexpr Field TXOK0{1, 1};
constexpr Field ALST0{2, 1};
constexpr Field TERR0{3, 1};
constexpr Field ABRQ0{7, 1};
constexpr Field CODE{24, 2};
constexpr Field TME0{26, 1};
constexpr Field TME1{27, 1};
constexpr Field TME2{28, 1};
constexpr Field LOW0{29, 1};
constexpr Field LOW1{30, 1};
constexpr Field LOW2{31, 1};
}  // namespace tsr

/* RF0R and RF1R alike. */
namespace rfr {
constexpr Field FMP{0, 2};
constexpr Field FULL{3, 1};
constexpr Field FOVR{4, 1};
constexpr Field RFOM{5, 1};
}  // namespace rfr

namespace ier {
constexpr Field TMEIE{0, 1};
constexpr Field FMPIE0{1, 1};
constexpr Field FFIE0{2, 1};
constexpr Field FOVIE0{3, 1};
constexpr Field FMPIE1{4, 1};
constexpr Field FFIE1{5, 1};
constexpr Field FOVIE1{6, 1};
constexpr Field EWGIE{8, 1};
constexpr Field EPVIE{9, 1};
constexpr Field BOFIE{10, 1};
constexpr Field LECIE{11, 1};
constexpr Field ERRIE{15, 1};
constexpr Field WKUIE{16, 1};
constexpr Field SLKIE{17, 1};
/* Every enable the register has; the rest is reserved. */
constexpr uint32_t ALL = mask_of(TMEIE, FMPIE0, FFIE0, FOVIE0, FMPIE1, FFIE1, FOVIE1, EWGIE, EPVIE, BOFIE,
                                 LECIE, ERRIE, WKUIE, SLKIE);
}  // namespace ier

namespace esr {
constexpr Field EWGF{0, 1};
constexpr Field EPVF{1, 1};
constexpr Field BOFF{2, 1};
constexpr Field LEC{4, 3};
constexpr Field TEC{16, 8};
constexpr Field REC{24, 8};
}  // namespace esr

namespace btr {
constexpr Field BRP{0, 10};
constexpr Field TS1{16, 4};
constexpr Field TS2{20, 3};
constexpr Field SJW{24, 2};
constexpr Field LBKM{30, 1};
constexpr Field SILM{31, 1};
constexpr uint32_t ALL = mask_of(BRP, TS1, TS2, SJW, LBKM, SILM);
}  // namespace btr

/* TIxR and RIxR: the identifier word of a mailbox (TXRQ in the transmit
 * ones only). EXID spans the whole 29-bit extended identifier; STID is its
 * top eleven bits. */
namespace ir {
constexpr Field TXRQ{0, 1};
constexpr Field RTR{1, 1};
constexpr Field IDE{2, 1};
constexpr Field EXID{3, 29};
constexpr Field STID{21, 11};
}  // namespace ir

/* TDTxR and RDTxR. */
namespace dtr {
constexpr Field DLC{0, 4};
constexpr Field TGT{8, 1};
constexpr Field FMI{8, 8};
constexpr Field TIME{16, 16};
}  // namespace dtr

namespace fmr {
constexpr Field FINIT{0, 1};
constexpr Field CAN2SB{8, 6};
}  // namespace fmr

}  // namespace can
}  // namespace stm32f407

#endif
