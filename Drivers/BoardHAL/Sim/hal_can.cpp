// CAN operations over the bxCAN models. The handle's state machine is the
// HAL's: reset, ready (initialised, in initialisation mode), listening
// (started), error (a mode change that was never acknowledged).
#include "models/bxcan.h"
#include "sim_hal.h"

// Drives the two simulated CAN controllers through HAL-style calls on a handle. Each call that
// touches a controller first maps the handle's Instance to number 1 or 2, and most then check the
// handle's State before acting on the model. The usual order is HAL_CAN_Init,
// HAL_CAN_ConfigFilter, HAL_CAN_Start, then sending and receiving, with HAL_CAN_Stop leading back
// to ready. Refused calls add a bit to ErrorCode and leave State alone, while an unacknowledged
// mode change moves the handle to error. Interrupt enables set through the notification calls
// decide what HAL_CAN_IRQHandler serves and which firmware callbacks it runs.
BHAL_SITE(HAL_CAN_Init);
BHAL_SITE(HAL_CAN_DeInit);
BHAL_SITE(HAL_CAN_ConfigFilter);
BHAL_SITE(HAL_CAN_Start);
BHAL_SITE(HAL_CAN_Stop);
BHAL_SITE(HAL_CAN_ActivateNotification);
BHAL_SITE(HAL_CAN_DeactivateNotification);
BHAL_SITE(HAL_CAN_AddTxMessage);
BHAL_SITE(HAL_CAN_AbortTxRequest);
BHAL_SITE(HAL_CAN_GetTxMailboxesFreeLevel);
BHAL_SITE(HAL_CAN_GetRxMessage);
BHAL_SITE(HAL_CAN_GetRxFifoFillLevel);
BHAL_SITE(HAL_CAN_GetState);
BHAL_SITE(HAL_CAN_GetFlag);
BHAL_SITE(HAL_CAN_IRQHandler);

namespace {
// The HAL's limit for every mode acknowledgement, in HAL ticks.
constexpr uint32_t kModeTimeoutMs = 10;

// Returns 0 for a null handle as well as for an unknown Instance, so one test against 0 covers
// both before a caller touches the handle or picks a model.
int controller_of(const CAN_HandleTypeDef *hcan) {
  if (hcan == nullptr) return 0;
  if (hcan->Instance == CAN1) return 1;
  if (hcan->Instance == CAN2) return 2;
  return 0;
}

// True in initialisation mode as well as after start, so filters, interrupt enables and even
// transmit requests are accepted before HAL_CAN_Start. Reset and error are refused. It reads the
// handle directly, so controller_of must have ruled out null first.
bool usable(const CAN_HandleTypeDef *hcan) {
  return hcan->State == HAL_CAN_STATE_READY || hcan->State == HAL_CAN_STATE_LISTENING;
}

// The limits are plain counts, not register codes that are one less: a Prescaler of 1024 passes
// and 0 fails. Mode may be 0 to 3 because it holds two independent bits.
bool valid_init(const CAN_InitTypeDef &i) {
  return i.Prescaler >= 1U && i.Prescaler <= 1024U && i.SyncJumpWidth >= 1U && i.SyncJumpWidth <= 4U &&
         i.TimeSeg1 >= 1U && i.TimeSeg1 <= 16U && i.TimeSeg2 >= 1U && i.TimeSeg2 <= 8U && i.Mode <= 3U;
}

sim::Bxcan::Settings settings_of(const CAN_InitTypeDef &i) {
  sim::Bxcan::Settings s;
  s.ttcm = i.TimeTriggeredMode == ENABLE;
  s.abom = i.AutoBusOff == ENABLE;
  s.awum = i.AutoWakeUp == ENABLE;
  // The sense is inverted here: nart means no automatic retransmission, so anything other than
  // ENABLE turns it on.
  s.nart = i.AutoRetransmission != ENABLE;
  s.rflm = i.ReceiveFifoLocked == ENABLE;
  s.txfp = i.TransmitFifoPriority == ENABLE;
  // Loopback and silent are tested as separate bits, so a mode that combines them sets both.
  s.loopback = (i.Mode & CAN_MODE_LOOPBACK) != 0U;
  s.silent = (i.Mode & CAN_MODE_SILENT) != 0U;
  s.sjw = i.SyncJumpWidth;
  s.bs1 = i.TimeSeg1;
  s.bs2 = i.TimeSeg2;
  s.prescaler = i.Prescaler;
  return s;
}

// Leaves the handle in a state that usable(), HAL_CAN_Start and HAL_CAN_Stop all refuse. Only
// HAL_CAN_Init or HAL_CAN_DeInit brings it back.
HAL_StatusTypeDef timed_out(CAN_HandleTypeDef *hcan) {
  hcan->ErrorCode |= HAL_CAN_ERROR_TIMEOUT;
  hcan->State = HAL_CAN_STATE_ERROR;
  return HAL_ERROR;
}

// State is kept, so a refused call does not disturb a running controller. Codes are ORed in and
// pile up until a successful HAL_CAN_Init, HAL_CAN_DeInit or HAL_CAN_Start clears them.
HAL_StatusTypeDef refuse(CAN_HandleTypeDef *hcan, uint32_t code) {
  hcan->ErrorCode |= code;
  return HAL_ERROR;
}
}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_CAN_Init(CAN_HandleTypeDef *hcan) {
  BHAL_ENTER_STATUS(HAL_CAN_Init);
  const int n = controller_of(hcan);
  if (n == 0) return HAL_ERROR;
  // Checked before HAL_CAN_MspInit and before any mode request, so bad settings change nothing but
  // ErrorCode.
  if (!valid_init(hcan->Init)) return refuse(hcan, HAL_CAN_ERROR_PARAM);
  // Runs only from reset. A second HAL_CAN_Init on a live handle, or one that recovers from a
  // timeout, reconfigures the controller without repeating the board setup.
  if (hcan->State == HAL_CAN_STATE_RESET) HAL_CAN_MspInit(hcan);
  sim::Bxcan &c = sim::bxcan(n);
  // Initialisation mode must be acknowledged before configure() is called, since a bxCAN takes its
  // bit timing only in that mode. Sleep is left as a second step with its own wait, so each
  // acknowledgement gets the full 10 ticks.
  c.request_init(true);
  if (!bhal::wait_for([&c] { return c.inak(); }, kModeTimeoutMs)) return timed_out(hcan);
  c.request_sleep(false);
  if (!bhal::wait_for([&c] { return !c.slak(); }, kModeTimeoutMs)) return timed_out(hcan);
  (void)c.configure(settings_of(hcan->Init));
  hcan->ErrorCode = HAL_CAN_ERROR_NONE;
  hcan->State = HAL_CAN_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_CAN_DeInit(CAN_HandleTypeDef *hcan) {
  BHAL_ENTER_STATUS(HAL_CAN_DeInit);
  const int n = controller_of(hcan);
  if (n == 0) return HAL_ERROR;
  // The result is dropped on purpose: even if the stop times out, the reset below is carried out
  // and State ends as reset.
  if (hcan->State == HAL_CAN_STATE_LISTENING) (void)HAL_CAN_Stop(hcan);
  HAL_CAN_MspDeInit(hcan);
  // Master reset of the controller; the filter banks are CAN1's and stay.
  sim::bxcan(n).reset();
  hcan->ErrorCode = HAL_CAN_ERROR_NONE;
  hcan->State = HAL_CAN_STATE_RESET;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_CAN_ConfigFilter(CAN_HandleTypeDef *hcan, CAN_FilterTypeDef *f) {
  BHAL_ENTER_STATUS(HAL_CAN_ConfigFilter);
  if (controller_of(hcan) == 0 || f == nullptr) return HAL_ERROR;
  if (!usable(hcan)) return refuse(hcan, HAL_CAN_ERROR_NOT_INITIALIZED);
  // The two bank limits differ by one: FilterBank is an index and must be below kBanks, while
  // SlaveStartFilterBank is a boundary and may equal it.
  if (f->FilterBank >= sim::CanFilters::kBanks || f->SlaveStartFilterBank > sim::CanFilters::kBanks ||
      f->FilterMode > CAN_FILTERMODE_IDLIST || f->FilterScale > CAN_FILTERSCALE_32BIT ||
      f->FilterFIFOAssignment > CAN_FILTER_FIFO1 || f->FilterActivation > CAN_FILTER_ENABLE) {
    return refuse(hcan, HAL_CAN_ERROR_PARAM);
  }
  // Whichever handle is passed, the banks are CAN1's.
  sim::CanFilters &fl = sim::can_filters();
  const uint32_t bank = f->FilterBank;
  const bool scale32 = f->FilterScale == CAN_FILTERSCALE_32BIT;
  // The bank is switched off and the filters are held in init mode while scale, registers, list
  // mode and FIFO change, so no frame is matched against a half-written bank. The set_init(false)
  // at the end puts the filters back to work.
  fl.set_init(true);
  // The split between the controllers is shared by all banks, so each call overwrites it, and the
  // last configured filter decides where the second controller's banks begin.
  fl.set_slave_start(f->SlaveStartFilterBank);
  fl.set_active(bank, false);
  fl.set_scale32(bank, scale32);
  if (scale32) {
    // In 32-bit scale the first register is the whole identifier and the second the whole mask.
    // FilterIdHigh 0x2460 with FilterIdLow 0x0004 gives 0x24600004.
    fl.set_registers(bank, ((f->FilterIdHigh & 0xFFFFU) << 16) | (f->FilterIdLow & 0xFFFFU),
                     ((f->FilterMaskIdHigh & 0xFFFFU) << 16) | (f->FilterMaskIdLow & 0xFFFFU));
  } else {
    // In 16-bit scale each register holds one filter of its own, with the mask in the upper half
    // and the identifier in the lower. FilterIdLow 0x2460 with FilterMaskIdLow 0xFFE0 gives
    // 0xFFE02460, and the High pair fills the second register the same way.
    fl.set_registers(bank, ((f->FilterMaskIdLow & 0xFFFFU) << 16) | (f->FilterIdLow & 0xFFFFU),
                     ((f->FilterMaskIdHigh & 0xFFFFU) << 16) | (f->FilterIdHigh & 0xFFFFU));
  }
  fl.set_list(bank, f->FilterMode == CAN_FILTERMODE_IDLIST);
  fl.set_fifo(bank, f->FilterFIFOAssignment);
  // Comes after the other bank settings, so an enabled bank is complete when it becomes active.
  // With any other FilterActivation the bank is still written but stays off.
  fl.set_active(bank, f->FilterActivation == CAN_FILTER_ENABLE);
  fl.set_init(false);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_CAN_Start(CAN_HandleTypeDef *hcan) {
  BHAL_ENTER_STATUS(HAL_CAN_Start);
  const int n = controller_of(hcan);
  if (n == 0) return HAL_ERROR;
  // Only ready will do, so starting twice is refused with HAL_CAN_ERROR_NOT_READY and the
  // controller keeps running.
  if (hcan->State != HAL_CAN_STATE_READY) return refuse(hcan, HAL_CAN_ERROR_NOT_READY);
  // Set before the wait, so code that looks at the handle meanwhile already finds it listening. A
  // timeout replaces it with error.
  hcan->State = HAL_CAN_STATE_LISTENING;
  sim::Bxcan &c = sim::bxcan(n);
  c.request_init(false);
  if (!bhal::wait_for([&c] { return !c.inak(); }, kModeTimeoutMs)) return timed_out(hcan);
  hcan->ErrorCode = HAL_CAN_ERROR_NONE;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_CAN_Stop(CAN_HandleTypeDef *hcan) {
  BHAL_ENTER_STATUS(HAL_CAN_Stop);
  const int n = controller_of(hcan);
  if (n == 0) return HAL_ERROR;
  if (hcan->State != HAL_CAN_STATE_LISTENING) return refuse(hcan, HAL_CAN_ERROR_NOT_STARTED);
  sim::Bxcan &c = sim::bxcan(n);
  c.request_init(true);
  if (!bhal::wait_for([&c] { return c.inak(); }, kModeTimeoutMs)) return timed_out(hcan);
  c.request_sleep(false);
  // Reached only once initialisation mode is acknowledged, so ready again means that HAL_CAN_Start
  // may follow without a new HAL_CAN_Init.
  hcan->State = HAL_CAN_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_CAN_ActivateNotification(CAN_HandleTypeDef *hcan, uint32_t ActiveITs) {
  BHAL_ENTER_STATUS(HAL_CAN_ActivateNotification);
  const int n = controller_of(hcan);
  if (n == 0) return HAL_ERROR;
  if (!usable(hcan)) return refuse(hcan, HAL_CAN_ERROR_NOT_INITIALIZED);
  sim::Bxcan &c = sim::bxcan(n);
  // Adds to the enables already set, so separate calls for receive, transmit and error sources
  // build up one mask.
  c.set_ier(c.ier() | ActiveITs);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_CAN_DeactivateNotification(CAN_HandleTypeDef *hcan, uint32_t InactiveITs) {
  BHAL_ENTER_STATUS(HAL_CAN_DeactivateNotification);
  const int n = controller_of(hcan);
  if (n == 0) return HAL_ERROR;
  if (!usable(hcan)) return refuse(hcan, HAL_CAN_ERROR_NOT_INITIALIZED);
  sim::Bxcan &c = sim::bxcan(n);
  c.set_ier(c.ier() & ~InactiveITs);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_CAN_AddTxMessage(CAN_HandleTypeDef *hcan, const CAN_TxHeaderTypeDef *pHeader,
                                       const uint8_t aData[], uint32_t *pTxMailbox) {
  BHAL_ENTER_STATUS(HAL_CAN_AddTxMessage);
  const int n = controller_of(hcan);
  if (n == 0 || pHeader == nullptr || aData == nullptr) return HAL_ERROR;
  if (!usable(hcan)) return refuse(hcan, HAL_CAN_ERROR_NOT_INITIALIZED);
  // IDE selects which identifier field counts; the other is neither checked nor sent. A standard
  // identifier of 0x7FF passes and 0x800 is refused.
  const bool ext = pHeader->IDE == CAN_ID_EXT;
  if ((ext ? pHeader->ExtId > 0x1FFFFFFFU : pHeader->StdId > 0x7FFU) || pHeader->DLC > 8U ||
      (pHeader->IDE != CAN_ID_STD && !ext) || (pHeader->RTR != CAN_RTR_DATA && pHeader->RTR != CAN_RTR_REMOTE)) {
    return refuse(hcan, HAL_CAN_ERROR_PARAM);
  }
  sim::Bxcan &c = sim::bxcan(n);
  // Full mailboxes are reported with the same code as a bad header. A caller that must tell them
  // apart asks HAL_CAN_GetTxMailboxesFreeLevel first.
  if (c.free_mailboxes() == 0) return refuse(hcan, HAL_CAN_ERROR_PARAM);
  sim::CanFrame f;
  f.ext = ext;
  f.id = ext ? pHeader->ExtId : pHeader->StdId;
  f.rtr = pHeader->RTR == CAN_RTR_REMOTE;
  f.dlc = static_cast<uint8_t>(pHeader->DLC);
  // The mailbox takes all eight bytes; the frame carries DLC of them.
  for (size_t i = 0; i < 8U; ++i) f.data[i] = aData[i];
  const int mb = c.add(f);
  if (mb < 0) return refuse(hcan, HAL_CAN_ERROR_PARAM);
  // The caller gets a bit mask, not an index: mailbox 2 is reported as 4. That is the form
  // HAL_CAN_AbortTxRequest takes.
  if (pTxMailbox != nullptr) *pTxMailbox = 1U << static_cast<uint32_t>(mb);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_CAN_AbortTxRequest(CAN_HandleTypeDef *hcan, uint32_t TxMailboxes) {
  BHAL_ENTER_STATUS(HAL_CAN_AbortTxRequest);
  const int n = controller_of(hcan);
  if (n == 0) return HAL_ERROR;
  if (!usable(hcan)) return refuse(hcan, HAL_CAN_ERROR_NOT_INITIALIZED);
  sim::bxcan(n).abort(TxMailboxes & (CAN_TX_MAILBOX0 | CAN_TX_MAILBOX1 | CAN_TX_MAILBOX2));
  return HAL_OK;
}

uint32_t HAL_CAN_GetTxMailboxesFreeLevel(const CAN_HandleTypeDef *hcan) {
  BHAL_QUERY(HAL_CAN_GetTxMailboxesFreeLevel);
  const int n = controller_of(hcan);
  // Zero can mean that the mailboxes are all taken or that the handle is not usable, so a loop
  // that waits for a free one may never end on a handle that was not initialised.
  if (n == 0 || !usable(hcan)) return 0;
  return static_cast<uint32_t>(sim::bxcan(n).free_mailboxes());
}

HAL_StatusTypeDef HAL_CAN_GetRxMessage(CAN_HandleTypeDef *hcan, uint32_t RxFifo, CAN_RxHeaderTypeDef *pHeader,
                                       uint8_t aData[]) {
  BHAL_ENTER_STATUS(HAL_CAN_GetRxMessage);
  const int n = controller_of(hcan);
  if (n == 0 || pHeader == nullptr || aData == nullptr || RxFifo > CAN_RX_FIFO1) return HAL_ERROR;
  if (!usable(hcan)) return refuse(hcan, HAL_CAN_ERROR_NOT_INITIALIZED);
  sim::Bxcan &c = sim::bxcan(n);
  const int fifo = static_cast<int>(RxFifo);
  const sim::Bxcan::RxSlot *slot = c.oldest(fifo);
  // An empty FIFO is an error return, and the header and data buffer are left untouched.
  if (slot == nullptr) return refuse(hcan, HAL_CAN_ERROR_PARAM);
  const sim::CanFrame &f = slot->frame;
  // Only the identifier field of the frame's type is written, as the
  // mailbox register holds one or the other.
  pHeader->IDE = f.ext ? CAN_ID_EXT : CAN_ID_STD;
  if (f.ext) {
    pHeader->ExtId = f.id;
  } else {
    pHeader->StdId = f.id;
  }
  pHeader->RTR = f.rtr ? CAN_RTR_REMOTE : CAN_RTR_DATA;
  pHeader->DLC = f.dlc;
  pHeader->FilterMatchIndex = slot->fmi;
  pHeader->Timestamp = 0;
  // Eight bytes are written whatever the DLC, so the caller's buffer must have room for all eight.
  for (size_t i = 0; i < 8U; ++i) aData[i] = f.data[i];
  // Done last because slot and f point into the model's FIFO; the message has to be copied out
  // before its place is given up.
  c.release(fifo);
  return HAL_OK;
}

uint32_t HAL_CAN_GetRxFifoFillLevel(const CAN_HandleTypeDef *hcan, uint32_t RxFifo) {
  BHAL_QUERY(HAL_CAN_GetRxFifoFillLevel);
  const int n = controller_of(hcan);
  if (n == 0 || !usable(hcan) || RxFifo > CAN_RX_FIFO1) return 0;
  return static_cast<uint32_t>(sim::bxcan(n).level(static_cast<int>(RxFifo)));
}

HAL_CAN_StateTypeDef HAL_CAN_GetState(const CAN_HandleTypeDef *hcan) {
  BHAL_QUERY(HAL_CAN_GetState);
  HAL_CAN_StateTypeDef state = hcan->State;
  const int n = controller_of(hcan);
  // Sleep is not stored in the handle. It is read from the controller and reported in place of
  // ready or listening, while State itself stays as it was.
  if (n != 0 && (state == HAL_CAN_STATE_READY || state == HAL_CAN_STATE_LISTENING)) {
    const sim::Bxcan &c = sim::bxcan(n);
    if (c.slak()) state = HAL_CAN_STATE_SLEEP_ACTIVE;
  }
  return state;
}

uint32_t HAL_CAN_GetError(const CAN_HandleTypeDef *hcan) { return hcan->ErrorCode; }

// Reads the controller whatever the handle's State, so mode and error flags can be polled even
// after a timeout. A flag not listed here reads as 0.
uint32_t HAL_CAN_GetFlag(const CAN_HandleTypeDef *hcan, uint32_t Flag) {
  BHAL_QUERY(HAL_CAN_GetFlag);
  const int n = controller_of(hcan);
  if (n == 0) return 0;
  const sim::Bxcan &c = sim::bxcan(n);
  switch (Flag) {
    case CAN_FLAG_EWG:
      return c.ewg() ? 1U : 0U;
    case CAN_FLAG_EPV:
      return c.epv() ? 1U : 0U;
    case CAN_FLAG_BOF:
      return c.bof() ? 1U : 0U;
    case CAN_FLAG_INAK:
      return c.inak() ? 1U : 0U;
    case CAN_FLAG_SLAK:
      return c.slak() ? 1U : 0U;
    default:
      return 0;
  }
}

// Serves every source that is both flagged and enabled, as the four
// vectors of a controller all lead here.
void HAL_CAN_IRQHandler(CAN_HandleTypeDef *hcan) {
  BHAL_ENTER(HAL_CAN_IRQHandler);
  const int n = controller_of(hcan);
  if (n == 0) return;
  sim::Bxcan &c = sim::bxcan(n);
  // One snapshot serves the whole pass: a callback that changes the enables affects the next
  // interrupt, not the checks below.
  const uint32_t ier = c.ier();
  uint32_t errors = HAL_CAN_ERROR_NONE;
  if ((ier & CAN_IT_TX_MAILBOX_EMPTY) != 0U) {
    void (*const complete[3])(CAN_HandleTypeDef *) = {HAL_CAN_TxMailbox0CompleteCallback,
                                                       HAL_CAN_TxMailbox1CompleteCallback,
                                                       HAL_CAN_TxMailbox2CompleteCallback};
    for (int i = 0; i < 3; ++i) {
      const sim::Bxcan::Mailbox &m = c.mailbox(i);
      if (!m.rqcp) continue;
      // The outcome is copied and the request flag cleared before the callback, so the callback
      // can queue a new frame in this mailbox without its flag being cleared afterwards. A request
      // that ended without success is cleared with no callback.
      const bool ok = m.txok;
      c.clear_rqcp(i);
      if (ok) complete[i](hcan);
    }
  }
  if ((ier & CAN_IT_RX_FIFO0_OVERRUN) != 0U && c.overrun(0)) c.clear_overrun(0);
  if ((ier & CAN_IT_RX_FIFO0_FULL) != 0U && c.full(0)) {
    c.clear_full(0);
    HAL_CAN_RxFifo0FullCallback(hcan);
  }
  // No flag is cleared here, because the source lasts as long as the FIFO holds a message. The
  // callback has to take one with HAL_CAN_GetRxMessage to make it end.
  if ((ier & CAN_IT_RX_FIFO0_MSG_PENDING) != 0U && c.level(0) != 0) HAL_CAN_RxFifo0MsgPendingCallback(hcan);
  if ((ier & CAN_IT_RX_FIFO1_OVERRUN) != 0U && c.overrun(1)) c.clear_overrun(1);
  if ((ier & CAN_IT_RX_FIFO1_FULL) != 0U && c.full(1)) {
    c.clear_full(1);
    HAL_CAN_RxFifo1FullCallback(hcan);
  }
  if ((ier & CAN_IT_RX_FIFO1_MSG_PENDING) != 0U && c.level(1) != 0) HAL_CAN_RxFifo1MsgPendingCallback(hcan);
  // CAN_IT_ERROR is the master enable: without it none of the individual error sources are looked
  // at. Those found are gathered so that one HAL_CAN_ErrorCallback reports them together.
  if ((ier & CAN_IT_ERROR) != 0U && c.erri()) {
    if ((ier & CAN_IT_ERROR_WARNING) != 0U && c.ewg()) errors |= HAL_CAN_ERROR_EWG;
    if ((ier & CAN_IT_ERROR_PASSIVE) != 0U && c.epv()) errors |= HAL_CAN_ERROR_EPV;
    if ((ier & CAN_IT_BUSOFF) != 0U && c.bof()) errors |= HAL_CAN_ERROR_BOF;
    if ((ier & CAN_IT_LAST_ERROR_CODE) != 0U) c.clear_lec();
    c.clear_erri();
  }
  if (errors != HAL_CAN_ERROR_NONE) {
    hcan->ErrorCode |= errors;
    HAL_CAN_ErrorCallback(hcan);
  }
  // Comes after the callbacks so that it works on the flags and FIFO levels they leave behind.
  c.update_irqs();
}

}  // extern "C"
