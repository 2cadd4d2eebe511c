// bxCAN register offsets and the fields the model's parts share (the
// controller, its register decode and the filter banks).
#pragma once

#include <cstddef>
#include <cstdint>

#include "fields/can.h"
#include "stm32f407_regs.h"

namespace sim {
namespace bxcan_regs {

// Register offsets in the block, from the chip's layout.
constexpr uint32_t kMcr = offsetof(CAN_TypeDef, MCR);
constexpr uint32_t kMsr = offsetof(CAN_TypeDef, MSR);
constexpr uint32_t kTsr = offsetof(CAN_TypeDef, TSR);
constexpr uint32_t kRf0r = offsetof(CAN_TypeDef, RF0R);
constexpr uint32_t kRf1r = offsetof(CAN_TypeDef, RF1R);
constexpr uint32_t kIer = offsetof(CAN_TypeDef, IER);
constexpr uint32_t kEsr = offsetof(CAN_TypeDef, ESR);
constexpr uint32_t kBtr = offsetof(CAN_TypeDef, BTR);
constexpr uint32_t kTxBoxes = offsetof(CAN_TypeDef, sTxMailBox);
constexpr uint32_t kRxBoxes = offsetof(CAN_TypeDef, sFIFOMailBox);
constexpr uint32_t kBoxStride = sizeof(CAN_TxMailBox);
constexpr uint32_t kFmr = offsetof(CAN_TypeDef, FMR);
constexpr uint32_t kFm1r = offsetof(CAN_TypeDef, FM1R);
constexpr uint32_t kFs1r = offsetof(CAN_TypeDef, FS1R);
constexpr uint32_t kFfa1r = offsetof(CAN_TypeDef, FFA1R);
constexpr uint32_t kFa1r = offsetof(CAN_TypeDef, FA1R);
constexpr uint32_t kBankRegs = offsetof(CAN_TypeDef, sFilterRegister);
constexpr uint32_t kBlockEnd = sizeof(CAN_TypeDef);

namespace c = stm32f407::can;
using stm32f407::mask_of;
// MCR
constexpr uint32_t kInrq = c::mcr::INRQ.mask();
constexpr uint32_t kSleep = c::mcr::SLEEP.mask();
constexpr uint32_t kTxfp = c::mcr::TXFP.mask();
constexpr uint32_t kRflm = c::mcr::RFLM.mask();
constexpr uint32_t kNart = c::mcr::NART.mask();
constexpr uint32_t kAwum = c::mcr::AWUM.mask();
constexpr uint32_t kAbom = c::mcr::ABOM.mask();
constexpr uint32_t kTtcm = c::mcr::TTCM.mask();
constexpr uint32_t kMasterReset = c::mcr::RESET.mask();
constexpr uint32_t kDbf = c::mcr::DBF.mask();
// MSR
constexpr uint32_t kInak = c::msr::INAK.mask();
constexpr uint32_t kSlak = c::msr::SLAK.mask();
constexpr uint32_t kErri = c::msr::ERRI.mask();
constexpr uint32_t kWkui = c::msr::WKUI.mask();
constexpr uint32_t kSlaki = c::msr::SLAKI.mask();
constexpr uint32_t kTxm = c::msr::TXM.mask();
constexpr uint32_t kRxm = c::msr::RXM.mask();
constexpr uint32_t kSamp = c::msr::SAMP.mask();
constexpr uint32_t kRx = c::msr::RX.mask();
// TSR, mailbox n's byte at 8 n
constexpr uint32_t kRqcp = c::tsr::RQCP0.mask();
constexpr uint32_t kTxok = c::tsr::TXOK0.mask();
constexpr uint32_t kAlst = c::tsr::ALST0.mask();
constexpr uint32_t kTerr = c::tsr::TERR0.mask();
constexpr uint32_t kAbrq = c::tsr::ABRQ0.mask();
constexpr uint32_t kTme0 = c::tsr::TME0.mask();
constexpr uint32_t kLow0 = c::tsr::LOW0.mask();
// RFxR
constexpr uint32_t kFull = c::rfr::FULL.mask();
constexpr uint32_t kFovr = c::rfr::FOVR.mask();
constexpr uint32_t kRfom = c::rfr::RFOM.mask();
// IER: every enable the controller has.
constexpr uint32_t kIerMask = c::ier::ALL;
constexpr uint32_t kWkuie = c::ier::WKUIE.mask();
constexpr uint32_t kSlkie = c::ier::SLKIE.mask();
// BTR: SILM, LBKM, SJW, TS2, TS1, BRP.
constexpr uint32_t kBtrMask = c::btr::ALL;
// TIR: identifier, IDE, RTR, TXRQ; TDTR: TGT and DLC.
constexpr uint32_t kTxrq = c::ir::TXRQ.mask();
constexpr uint32_t kIde = c::ir::IDE.mask();
constexpr uint32_t kRtr = c::ir::RTR.mask();
constexpr uint32_t kTdtrMask = mask_of(c::dtr::TGT, c::dtr::DLC);
// FMR reads its reserved bits as the manual's reset value shows them.
constexpr uint32_t kFmrFixed = 0x2A1C0000U;

}  // namespace bxcan_regs
}  // namespace sim
