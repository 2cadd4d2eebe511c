/* bxCAN controllers. CAN2 is a slave: its filter banks are in CAN1's block
 * and need CAN1's clock. */
#include "target_hal.h"

namespace {
// INRQ and SLEEP are requests that the controller acknowledges in MSR with INAK and SLAK, so a
// mode change is complete only once wait_msr has seen the answer. HAL_CAN_Init ends with INRQ
// still set, HAL_CAN_Start clears it to join the bus and HAL_CAN_Stop sets it again; a READY
// handle therefore stands for a controller held in initialisation mode.
constexpr uint32_t kMcrInrq = 1U << 0;
constexpr uint32_t kMcrSleep = 1U << 1;
constexpr uint32_t kMcrTxfp = 1U << 2;
constexpr uint32_t kMcrRflm = 1U << 3;
constexpr uint32_t kMcrNart = 1U << 4;
constexpr uint32_t kMcrAwum = 1U << 5;
constexpr uint32_t kMcrAbom = 1U << 6;
constexpr uint32_t kMcrTtcm = 1U << 7;
constexpr uint32_t kMcrOptions = kMcrTxfp | kMcrRflm | kMcrNart | kMcrAwum | kMcrAbom | kMcrTtcm;
constexpr uint32_t kMcrReset = 1U << 15;

constexpr uint32_t kMsrInak = 1U << 0;
constexpr uint32_t kMsrSlak = 1U << 1;
constexpr uint32_t kMsrErri = 1U << 2;
constexpr uint32_t kMsrWkui = 1U << 3;
constexpr uint32_t kMsrSlaki = 1U << 4;

constexpr uint32_t kTsrRqcp0 = 1U << 0;
constexpr uint32_t kTsrTxok0 = 1U << 1;
constexpr uint32_t kTsrAbrq0 = 1U << 7;
// The TME bits of the three mailboxes are adjacent, so mailbox i is a shift by i. RQCP, TXOK and
// ABRQ repeat every eight bits and need a shift by 8 * i.
constexpr uint32_t kTsrTme0 = 1U << 26;

constexpr uint32_t kRfFmp = 0x3U;
constexpr uint32_t kRfFull = 1U << 3;
constexpr uint32_t kRfFovr = 1U << 4;
constexpr uint32_t kRfRfom = 1U << 5;

constexpr uint32_t kIerTme = 1U << 0;
constexpr uint32_t kIerFmp0 = 1U << 1;
constexpr uint32_t kIerFf0 = 1U << 2;
constexpr uint32_t kIerFov0 = 1U << 3;
constexpr uint32_t kIerFmp1 = 1U << 4;
constexpr uint32_t kIerFf1 = 1U << 5;
constexpr uint32_t kIerFov1 = 1U << 6;
constexpr uint32_t kIerEwg = 1U << 8;
constexpr uint32_t kIerEpv = 1U << 9;
constexpr uint32_t kIerBof = 1U << 10;
constexpr uint32_t kIerLec = 1U << 11;
constexpr uint32_t kIerErr = 1U << 15;
constexpr uint32_t kIerWku = 1U << 16;
constexpr uint32_t kIerSlk = 1U << 17;
// The union of the enables above: bits 0 to 6, 8 to 11 and 15 to 17. HAL_CAN_ActivateNotification
// refuses a mask with a bit outside it.
constexpr uint32_t kIerAll = 0x38F7FU;

constexpr uint32_t kEsrEwgf = 1U << 0;
constexpr uint32_t kEsrEpvf = 1U << 1;
constexpr uint32_t kEsrBoff = 1U << 2;
constexpr uint32_t kEsrLec = 0x7U << 4;

constexpr uint32_t kTirTxrq = 1U << 0;
constexpr uint32_t kTdtrTgt = 1U << 8;

constexpr uint32_t kFmrFinit = 1U << 0;
constexpr uint32_t kFmrCan2sb = 0x3FU << 8;

constexpr uint32_t kFilterBanks = 28U;

/* Error codes for what the contract has no name for; the HAL's usual
 * positions. */
constexpr uint32_t kErrStuffToCrc = 0x00000008U; /* any last error code */
constexpr uint32_t kErrRxFov0 = 0x00000200U;
constexpr uint32_t kErrRxFov1 = 0x00000400U;
constexpr uint32_t kErrTxFailed = 0x00000800U;

/* The acknowledgements of the controller's mode requests: the contract's
 * 10 ms. Eleven recessive bits at 125 kbit/s take 88 us. */
constexpr uint32_t kAckTimeoutMs = 10U;

// READY and LISTENING are the states in which the register-level calls may run. A handle in its
// error state fails this test and has to go through HAL_CAN_Init again.
bool initialised(const CAN_HandleTypeDef *hcan)
{
  return hcan->State == HAL_CAN_STATE_READY || hcan->State == HAL_CAN_STATE_LISTENING;
}

CAN_TypeDef *filter_block() { return CAN1; }

// Turns the wanted level into the masked value that bhal::wait_bits compares with. That function
// looks once more after its deadline, so a late acknowledgement still counts, and it times by the
// SysTick counter when called from a handler or with interrupts masked, where the tick may stand
// still.
bool wait_msr(CAN_TypeDef *can, uint32_t bit, bool set)
{
  return bhal::wait_bits(can->MSR, bit, set ? bit : 0U, kAckTimeoutMs);
}

// Serves one FIFO in the order overrun, full, pending, and returns the overrun as an error bit for
// HAL_CAN_IRQHandler to report. rfr is the caller's snapshot: if the full callback empties the
// FIFO, the pending callback still follows, and HAL_CAN_GetRxMessage then returns HAL_ERROR.
uint32_t rx_fifo_callbacks(CAN_HandleTypeDef *hcan, uint32_t fifo, uint32_t ier, uint32_t rfr)
{
  uint32_t errors = 0;
  const uint32_t fov = fifo == 0U ? kIerFov0 : kIerFov1;
  const uint32_t ff = fifo == 0U ? kIerFf0 : kIerFf1;
  const uint32_t fmp = fifo == 0U ? kIerFmp0 : kIerFmp1;
  reg32 &reg = fifo == 0U ? hcan->Instance->RF0R : hcan->Instance->RF1R;
  if ((ier & fov) != 0U && (rfr & kRfFovr) != 0U) {
    errors |= fifo == 0U ? kErrRxFov0 : kErrRxFov1;
    // The flag is cleared by writing 1 to it. A plain write leaves FULL alone and keeps RFOM at 0;
    // a read-modify-write would also clear a FULL flag that is set.
    reg = kRfFovr;
  }
  if ((ier & ff) != 0U && (rfr & kRfFull) != 0U) {
    reg = kRfFull;
    if (fifo == 0U) {
      HAL_CAN_RxFifo0FullCallback(hcan);
    } else {
      HAL_CAN_RxFifo1FullCallback(hcan);
    }
  }
  /* The pending line stays up until the callback has read the frames. */
  if ((ier & fmp) != 0U && (rfr & kRfFmp) != 0U) {
    if (fifo == 0U) {
      HAL_CAN_RxFifo0MsgPendingCallback(hcan);
    } else {
      HAL_CAN_RxFifo1MsgPendingCallback(hcan);
    }
  }
  return errors;
}
}  // namespace


// Checks the bit timing before anything is touched, so a refused configuration leaves handle and
// controller as they were. On success the controller is configured but not on the bus;
// HAL_CAN_Start takes it there.
extern "C" HAL_StatusTypeDef HAL_CAN_Init(CAN_HandleTypeDef *hcan)
{
  if (hcan == nullptr || (hcan->Instance != CAN1 && hcan->Instance != CAN2)) {
    return HAL_ERROR;
  }
  const CAN_InitTypeDef &in = hcan->Init;
  const bhal::reg::Encoded btr = bhal::reg::can_btr(in.Prescaler, in.SyncJumpWidth, in.TimeSeg1, in.TimeSeg2, in.Mode);
  if (!btr.ok) {
    return HAL_ERROR;
  }
  // The board's set-up hook runs only for a handle in RESET. A repeated HAL_CAN_Init, for example
  // after a timeout left the handle in ERROR, goes straight to the registers.
  if (hcan->State == HAL_CAN_STATE_RESET) {
    HAL_CAN_MspInit(hcan);
  }
  CAN_TypeDef *can = hcan->Instance;
  /* Out of reset the controller sleeps; it goes from sleep to initialisation
   * mode only with SLEEP cleared, so both requests go in one write and each
   * acknowledgement is awaited in turn. */
  can->MCR = (can->MCR | kMcrInrq) & ~kMcrSleep;
  if (!wait_msr(can, kMsrInak, true)) {
    hcan->ErrorCode = hcan->ErrorCode | HAL_CAN_ERROR_TIMEOUT;
    hcan->State = HAL_CAN_STATE_ERROR;
    return HAL_ERROR;
  }
  if (!wait_msr(can, kMsrSlak, false)) {
    hcan->ErrorCode = hcan->ErrorCode | HAL_CAN_ERROR_TIMEOUT;
    hcan->State = HAL_CAN_STATE_ERROR;
    return HAL_ERROR;
  }
  // Clears just the option bits, so INRQ stays set and the controller remains in initialisation
  // mode, the only mode in which BTR can be written.
  uint32_t mcr = can->MCR & ~kMcrOptions;
  mcr |= in.TimeTriggeredMode == ENABLE ? kMcrTtcm : 0U;
  mcr |= in.AutoBusOff == ENABLE ? kMcrAbom : 0U;
  mcr |= in.AutoWakeUp == ENABLE ? kMcrAwum : 0U;
  // Inverted: NART means no automatic retransmission, so the bit is set when the option is not
  // ENABLE.
  mcr |= in.AutoRetransmission == ENABLE ? 0U : kMcrNart;
  mcr |= in.ReceiveFifoLocked == ENABLE ? kMcrRflm : 0U;
  mcr |= in.TransmitFifoPriority == ENABLE ? kMcrTxfp : 0U;
  can->MCR = mcr;
  can->BTR = btr.value;
  hcan->ErrorCode = HAL_CAN_ERROR_NONE;
  hcan->State = HAL_CAN_STATE_READY;
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_CAN_DeInit(CAN_HandleTypeDef *hcan)
{
  if (hcan == nullptr) {
    return HAL_ERROR;
  }
  (void)HAL_CAN_Stop(hcan);
  HAL_CAN_MspDeInit(hcan);
  hcan->Instance->MCR = hcan->Instance->MCR | kMcrReset;
  // Also wipes the not-started error that HAL_CAN_Stop records when the controller was not
  // running; its result is ignored for that case.
  hcan->ErrorCode = HAL_CAN_ERROR_NONE;
  hcan->State = HAL_CAN_STATE_RESET;
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_CAN_ConfigFilter(CAN_HandleTypeDef *hcan, CAN_FilterTypeDef *f)
{
  if (hcan == nullptr || f == nullptr || !initialised(hcan)) {
    if (hcan != nullptr) {
      hcan->ErrorCode = hcan->ErrorCode | HAL_CAN_ERROR_NOT_INITIALIZED;
    }
    return HAL_ERROR;
  }
  /* A bank outside the controller's share would filter the other
   * controller's frames, or none. */
  const uint32_t split = f->SlaveStartFilterBank;
  // CAN1 owns the banks below the split and CAN2 those from it upwards. With a split of 14, CAN1
  // may use 0 to 13 and CAN2 14 to 27; a split of 28 leaves CAN2 none, because bank 28 fails the
  // range check.
  const bool own = hcan->Instance == CAN1 ? f->FilterBank < split : f->FilterBank >= split;
  if (f->FilterBank >= kFilterBanks || split > kFilterBanks || !own || f->FilterMode > CAN_FILTERMODE_IDLIST ||
      f->FilterScale > CAN_FILTERSCALE_32BIT || f->FilterFIFOAssignment > CAN_FILTER_FIFO1) {
    hcan->ErrorCode = hcan->ErrorCode | HAL_CAN_ERROR_PARAM;
    return HAL_ERROR;
  }
  CAN_TypeDef *can = filter_block();
  const uint32_t bit = 1U << f->FilterBank;
  const bhal::reg::FilterWords words =
      bhal::reg::can_filter_words(f->FilterIdHigh, f->FilterIdLow, f->FilterMaskIdHigh, f->FilterMaskIdLow,
                                  f->FilterScale == CAN_FILTERSCALE_32BIT);
  // FINIT opens the filter registers for writing and stops reception on both controllers until it
  // is cleared at the end, so nothing between should wait or return early.
  can->FMR = can->FMR | kFmrFinit;
  // The split is a single field for both controllers and each call rewrites it. Calls for CAN1 and
  // CAN2 must pass the same SlaveStartFilterBank, or the last one moves the border under banks
  // already set up.
  can->FMR = (can->FMR & ~kFmrCan2sb) | (split << 8);
  // The bank is switched off before its scale, mode and identifiers change. It comes back on only
  // if the caller asked for CAN_FILTER_ENABLE, so the same call can also retire a bank.
  can->FA1R = can->FA1R & ~bit;
  can->FS1R = f->FilterScale == CAN_FILTERSCALE_32BIT ? (can->FS1R | bit) : (can->FS1R & ~bit);
  can->sFilterRegister[f->FilterBank].FR1 = words.fr1;
  can->sFilterRegister[f->FilterBank].FR2 = words.fr2;
  can->FM1R = f->FilterMode == CAN_FILTERMODE_IDLIST ? (can->FM1R | bit) : (can->FM1R & ~bit);
  can->FFA1R = f->FilterFIFOAssignment == CAN_FILTER_FIFO1 ? (can->FFA1R | bit) : (can->FFA1R & ~bit);
  if (f->FilterActivation == CAN_FILTER_ENABLE) {
    can->FA1R = can->FA1R | bit;
  }
  can->FMR = can->FMR & ~kFmrFinit;
  return HAL_OK;
}

/* A controller that cannot join the bus in time (a bus held dominant) is put
 * back into initialisation mode, so it stays off the bus behind a handle in
 * its error state; HAL_CAN_Init makes it ready again. */
extern "C" HAL_StatusTypeDef HAL_CAN_Start(CAN_HandleTypeDef *hcan)
{
  if (hcan == nullptr || hcan->State != HAL_CAN_STATE_READY) {
    if (hcan != nullptr) {
      hcan->ErrorCode = hcan->ErrorCode | HAL_CAN_ERROR_NOT_READY;
    }
    return HAL_ERROR;
  }
  CAN_TypeDef *can = hcan->Instance;
  // Set before INRQ is cleared, so a callback that runs as soon as the controller joins the bus
  // already finds the handle LISTENING.
  hcan->State = HAL_CAN_STATE_LISTENING;
  can->MCR = can->MCR & ~kMcrInrq;
  if (!wait_msr(can, kMsrInak, false)) {
    can->MCR = can->MCR | kMcrInrq;
    hcan->ErrorCode = hcan->ErrorCode | HAL_CAN_ERROR_TIMEOUT;
    hcan->State = HAL_CAN_STATE_ERROR;
    return HAL_ERROR;
  }
  hcan->ErrorCode = HAL_CAN_ERROR_NONE;
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_CAN_Stop(CAN_HandleTypeDef *hcan)
{
  if (hcan == nullptr || hcan->State != HAL_CAN_STATE_LISTENING) {
    if (hcan != nullptr) {
      hcan->ErrorCode = hcan->ErrorCode | HAL_CAN_ERROR_NOT_STARTED;
    }
    return HAL_ERROR;
  }
  CAN_TypeDef *can = hcan->Instance;
  can->MCR = can->MCR | kMcrInrq;
  // The controller finishes a frame in progress before it acknowledges. On a timeout the request
  // stays set and the handle goes to ERROR, which HAL_CAN_Start refuses.
  if (!wait_msr(can, kMsrInak, true)) {
    hcan->ErrorCode = hcan->ErrorCode | HAL_CAN_ERROR_TIMEOUT;
    hcan->State = HAL_CAN_STATE_ERROR;
    return HAL_ERROR;
  }
  can->MCR = can->MCR & ~kMcrSleep;
  hcan->State = HAL_CAN_STATE_READY;
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_CAN_ActivateNotification(CAN_HandleTypeDef *hcan, uint32_t ActiveITs)
{
  if (hcan == nullptr || !initialised(hcan) || (ActiveITs & ~kIerAll) != 0U) {
    if (hcan != nullptr) {
      hcan->ErrorCode = hcan->ErrorCode | HAL_CAN_ERROR_NOT_INITIALIZED;
    }
    return HAL_ERROR;
  }
  // Adds to the enables already set; earlier notifications stay on until
  // HAL_CAN_DeactivateNotification removes them.
  hcan->Instance->IER = hcan->Instance->IER | ActiveITs;
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_CAN_DeactivateNotification(CAN_HandleTypeDef *hcan, uint32_t InactiveITs)
{
  if (hcan == nullptr || !initialised(hcan)) {
    if (hcan != nullptr) {
      hcan->ErrorCode = hcan->ErrorCode | HAL_CAN_ERROR_NOT_INITIALIZED;
    }
    return HAL_ERROR;
  }
  hcan->Instance->IER = hcan->Instance->IER & ~InactiveITs;
  return HAL_OK;
}

// Queues one frame in the lowest-numbered empty mailbox and returns without waiting for it to be
// sent. With no mailbox empty it fails with HAL_CAN_ERROR_PARAM, so callers can check
// HAL_CAN_GetTxMailboxesFreeLevel first.
extern "C" HAL_StatusTypeDef HAL_CAN_AddTxMessage(CAN_HandleTypeDef *hcan, const CAN_TxHeaderTypeDef *pHeader,
                                                  const uint8_t aData[], uint32_t *pTxMailbox)
{
  if (hcan == nullptr || pHeader == nullptr || aData == nullptr || pTxMailbox == nullptr) {
    return HAL_ERROR;
  }
  if (!initialised(hcan)) {
    hcan->ErrorCode = hcan->ErrorCode | HAL_CAN_ERROR_NOT_INITIALIZED;
    return HAL_ERROR;
  }
  const bool ext = pHeader->IDE == CAN_ID_EXT;
  if ((ext ? pHeader->ExtId > 0x1FFFFFFFU : pHeader->StdId > 0x7FFU) || pHeader->DLC > 8U ||
      (pHeader->IDE != CAN_ID_STD && !ext) || (pHeader->RTR != CAN_RTR_DATA && pHeader->RTR != CAN_RTR_REMOTE)) {
    hcan->ErrorCode = hcan->ErrorCode | HAL_CAN_ERROR_PARAM;
    return HAL_ERROR;
  }
  CAN_TypeDef *can = hcan->Instance;
  const uint32_t tsr = can->TSR;
  uint32_t box = 3U;
  for (uint32_t i = 0; i < 3U; i++) {
    if ((tsr & (kTsrTme0 << i)) != 0U) {
      box = i;
      break;
    }
  }
  if (box == 3U) {
    hcan->ErrorCode = hcan->ErrorCode | HAL_CAN_ERROR_PARAM;
    return HAL_ERROR;
  }
  CAN_TxMailBox &mb = can->sTxMailBox[box];
  // Written without TXRQ, since the mailbox must be complete before it is handed over. An extended
  // identifier sits at bit 3 and a standard one at bit 21: StdId 0x123 becomes 0x24600000.
  mb.TIR = (ext ? ((pHeader->ExtId << 3) | CAN_ID_EXT) : (pHeader->StdId << 21)) | pHeader->RTR;
  mb.TDTR = pHeader->DLC | (pHeader->TransmitGlobalTime == ENABLE ? kTdtrTgt : 0U);
  // All eight bytes are read whatever the DLC, so aData must be eight bytes long even for a short
  // or remote frame.
  mb.TDLR = static_cast<uint32_t>(aData[0]) | (static_cast<uint32_t>(aData[1]) << 8) |
            (static_cast<uint32_t>(aData[2]) << 16) | (static_cast<uint32_t>(aData[3]) << 24);
  mb.TDHR = static_cast<uint32_t>(aData[4]) | (static_cast<uint32_t>(aData[5]) << 8) |
            (static_cast<uint32_t>(aData[6]) << 16) | (static_cast<uint32_t>(aData[7]) << 24);
  // TXRQ goes last: it hands the mailbox to the hardware, which then locks it against writes.
  mb.TIR = mb.TIR | kTirTxrq;
  *pTxMailbox = 1U << box;
  return HAL_OK;
}

/* A frame already on the bus finishes its attempt; the others are dropped. */
extern "C" HAL_StatusTypeDef HAL_CAN_AbortTxRequest(CAN_HandleTypeDef *hcan, uint32_t TxMailboxes)
{
  if (hcan == nullptr || !initialised(hcan)) {
    if (hcan != nullptr) {
      hcan->ErrorCode = hcan->ErrorCode | HAL_CAN_ERROR_NOT_INITIALIZED;
    }
    return HAL_ERROR;
  }
  uint32_t abrq = 0;
  for (uint32_t i = 0; i < 3U; i++) {
    if ((TxMailboxes & (1U << i)) != 0U) {
      abrq |= kTsrAbrq0 << (8U * i);
    }
  }
  // A plain write, because the status bits in TSR are cleared by writing 1 and a read-modify-write
  // would lose completions not yet handled. Mailboxes 0 and 2 (mask 0x5) give bits 7 and 23,
  // 0x00800080.
  hcan->Instance->TSR = abrq;
  return HAL_OK;
}

extern "C" uint32_t HAL_CAN_GetTxMailboxesFreeLevel(const CAN_HandleTypeDef *hcan)
{
  const uint32_t tsr = hcan->Instance->TSR;
  uint32_t free = 0;
  for (uint32_t i = 0; i < 3U; i++) {
    free += (tsr & (kTsrTme0 << i)) != 0U ? 1U : 0U;
  }
  return free;
}

// Takes the oldest frame out of the FIFO without waiting; an empty FIFO gives HAL_ERROR with
// HAL_CAN_ERROR_PARAM. All eight bytes of aData are written whatever the DLC, so the buffer must
// have room for them.
extern "C" HAL_StatusTypeDef HAL_CAN_GetRxMessage(CAN_HandleTypeDef *hcan, uint32_t RxFifo,
                                                  CAN_RxHeaderTypeDef *pHeader, uint8_t aData[])
{
  if (hcan == nullptr || pHeader == nullptr || aData == nullptr || RxFifo > CAN_RX_FIFO1 || !initialised(hcan)) {
    if (hcan != nullptr) {
      hcan->ErrorCode = hcan->ErrorCode | HAL_CAN_ERROR_NOT_INITIALIZED;
    }
    return HAL_ERROR;
  }
  CAN_TypeDef *can = hcan->Instance;
  reg32 &rfr = RxFifo == CAN_RX_FIFO0 ? can->RF0R : can->RF1R;
  if ((rfr & kRfFmp) == 0U) {
    hcan->ErrorCode = hcan->ErrorCode | HAL_CAN_ERROR_PARAM;
    return HAL_ERROR;
  }
  const CAN_FIFOMailBox &mb = can->sFIFOMailBox[RxFifo];
  const uint32_t rir = mb.RIR;
  const uint32_t rdtr = mb.RDTR;
  pHeader->IDE = rir & CAN_ID_EXT;
  pHeader->RTR = rir & CAN_RTR_REMOTE;
  // The identifier of the other format is set to 0, so the caller must look at IDE first. The
  // shifts alone isolate the 11 or 29 bits.
  pHeader->StdId = pHeader->IDE == CAN_ID_STD ? (rir >> 21) : 0U;
  pHeader->ExtId = pHeader->IDE == CAN_ID_EXT ? (rir >> 3) : 0U;
  pHeader->DLC = rdtr & 0xFU;
  pHeader->FilterMatchIndex = (rdtr >> 8) & 0xFFU;
  pHeader->Timestamp = rdtr >> 16;
  const uint32_t lo = mb.RDLR;
  const uint32_t hi = mb.RDHR;
  for (uint32_t i = 0; i < 4U; i++) {
    aData[i] = static_cast<uint8_t>(lo >> (8U * i));
    aData[4U + i] = static_cast<uint8_t>(hi >> (8U * i));
  }
  // Releasing the mailbox lets the next frame move into it, so this must follow the reads above.
  // The zeros written to FULL and FOVR leave those flags for the interrupt handler.
  rfr = kRfRfom;
  return HAL_OK;
}

extern "C" uint32_t HAL_CAN_GetRxFifoFillLevel(const CAN_HandleTypeDef *hcan, uint32_t RxFifo)
{
  const CAN_TypeDef *can = hcan->Instance;
  return (RxFifo == CAN_RX_FIFO0 ? can->RF0R : can->RF1R) & kRfFmp;
}

/* A controller the hardware put to sleep says so, whatever the handle holds. */
extern "C" HAL_CAN_StateTypeDef HAL_CAN_GetState(const CAN_HandleTypeDef *hcan)
{
  const HAL_CAN_StateTypeDef state = hcan->State;
  // MSR is read only for an initialised handle; RESET and ERROR are returned without touching the
  // controller.
  if (initialised(hcan) && (hcan->Instance->MSR & kMsrSlak) != 0U) {
    return HAL_CAN_STATE_SLEEP_ACTIVE;
  }
  return state;
}

extern "C" uint32_t HAL_CAN_GetError(const CAN_HandleTypeDef *hcan) { return hcan->ErrorCode; }

extern "C" uint32_t HAL_CAN_GetFlag(const CAN_HandleTypeDef *hcan, uint32_t Flag)
{
  const CAN_TypeDef *can = hcan->Instance;
  // Packs two registers into one word: warning, passive and bus-off in bits 0 to 2, INAK and SLAK
  // moved up to bits 3 and 4. The result is the matching bits, not 0 or 1.
  const uint32_t now = (can->ESR & (kEsrEwgf | kEsrEpvf | kEsrBoff)) | ((can->MSR & (kMsrInak | kMsrSlak)) << 3);
  return now & Flag;
}

// Works from register values taken on entry, gathers errors from each source and makes at most one
// HAL_CAN_ErrorCallback call, at the end. ErrorCode accumulates across interrupts until a
// successful HAL_CAN_Init or HAL_CAN_Start, or HAL_CAN_DeInit, clears it.
extern "C" void HAL_CAN_IRQHandler(CAN_HandleTypeDef *hcan)
{
  CAN_TypeDef *can = hcan->Instance;
  const uint32_t ier = can->IER;
  const uint32_t msr = can->MSR;
  const uint32_t tsr = can->TSR;
  const uint32_t esr = can->ESR;
  uint32_t errors = 0;

  if ((ier & kIerTme) != 0U) {
    for (uint32_t i = 0; i < 3U; i++) {
      const uint32_t rqcp = kTsrRqcp0 << (8U * i);
      if ((tsr & rqcp) == 0U) {
        continue;
      }
      can->TSR = rqcp; /* clears the mailbox's status bits */
      // Clearing RQCP also clears TXOK, so the outcome comes from the snapshot. A request that
      // ended without TXOK, an aborted one included, gets no complete callback and is reported as
      // an error.
      if ((tsr & (kTsrTxok0 << (8U * i))) == 0U) {
        errors |= kErrTxFailed;
      } else if (i == 0U) {
        HAL_CAN_TxMailbox0CompleteCallback(hcan);
      } else if (i == 1U) {
        HAL_CAN_TxMailbox1CompleteCallback(hcan);
      } else {
        HAL_CAN_TxMailbox2CompleteCallback(hcan);
      }
    }
  }
  errors |= rx_fifo_callbacks(hcan, 0U, ier, can->RF0R);
  // RF1R is read only after FIFO 0's callbacks have returned, so frames that arrived meanwhile are
  // seen in this pass.
  errors |= rx_fifo_callbacks(hcan, 1U, ier, can->RF1R);

  // Sleep and wake-up have no callback here; their flags are cleared so that they do not hold the
  // interrupt line up.
  if ((ier & kIerSlk) != 0U && (msr & kMsrSlaki) != 0U) {
    can->MSR = kMsrSlaki;
  }
  if ((ier & kIerWku) != 0U && (msr & kMsrWkui) != 0U) {
    can->MSR = kMsrWkui;
  }
  if ((ier & kIerErr) != 0U && (msr & kMsrErri) != 0U) {
    if ((ier & kIerEwg) != 0U && (esr & kEsrEwgf) != 0U) {
      errors |= HAL_CAN_ERROR_EWG;
    }
    if ((ier & kIerEpv) != 0U && (esr & kEsrEpvf) != 0U) {
      errors |= HAL_CAN_ERROR_EPV;
    }
    if ((ier & kIerBof) != 0U && (esr & kEsrBoff) != 0U) {
      errors |= HAL_CAN_ERROR_BOF;
    }
    if ((ier & kIerLec) != 0U && (esr & kEsrLec) != 0U) {
      errors |= kErrStuffToCrc;
      // Resets the last error code, so the same bus error is not counted again when another
      // condition raises the next interrupt.
      can->ESR = can->ESR & ~kEsrLec;
    }
    can->MSR = kMsrErri;
  }
  if (errors != 0U) {
    hcan->ErrorCode = hcan->ErrorCode | errors;
    HAL_CAN_ErrorCallback(hcan);
  }
}
