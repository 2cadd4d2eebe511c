// Where the chip's CAN layer behaves as the chip does: the first four
// through the layer's calls on a board running only its clock set-up, the
// last through the whole firmware.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "board_hal.h"
#include "can_layer_setup.h"
#include "can_records.h"
#include "core/bus.h"
#include "core/kernel.h"
#include "core/ops.h"
#include "ctrllink.h"
#include "models/bxcan.h"
#include "stm32f407_regs.h"
#include "vector_table.h"
#include "world/can_bus.h"


namespace {

using brenlo_test::accept_all;
using brenlo_test::board_entry;
using brenlo_test::frame;
using brenlo_test::g_todo;
using brenlo_test::link_init;
using brenlo_test::on_board;
using brenlo_test::VectorTable;

// The codes the layer's interrupt handler hands to the error callback for
// the sources the contract has no name for.
constexpr uint32_t kCodeLastError = 0x00000008U;
constexpr uint32_t kCodeFifo0Overrun = 0x00000200U;
constexpr uint32_t kCodeSendFailed = 0x00000800U;

// Indexed by controller number, so g_h[1] is CAN1's handle and g_h[2] is CAN2's. The vector
// functions below take no argument and find their handle here.
CAN_HandleTypeDef g_h[3];
// When set, takes the place of the layer's handler for CAN2's FIFO 0 interrupt. It must then take
// the message out of the FIFO itself, or the interrupt stays pending.
std::function<void(CAN_HandleTypeDef *)> g_rx0;

void can1_irq() { HAL_CAN_IRQHandler(&g_h[1]); }
void can2_irq() { HAL_CAN_IRQHandler(&g_h[2]); }
void can2_rx0() {
  if (g_rx0) {
    g_rx0(&g_h[2]);
  } else {
    HAL_CAN_IRQHandler(&g_h[2]);
  }
}

// Puts board_entry in the firmware's place as the kernel's entry and gives the tests bare handles.
// Calls handed to on_board run on that board's program, while the test body moves simulated time
// on with run_for.
class LayerCan : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::clear_faults();
    g_todo = nullptr;
    g_rx0 = nullptr;
    // The handles are globals, so State and ErrorCode would otherwise carry over from the test
    // before.
    for (CAN_HandleTypeDef &h : g_h) h = CAN_HandleTypeDef{};
    vectors_.take_over();
    for (IRQn_Type irq : {CAN1_TX_IRQn, CAN1_RX0_IRQn, CAN1_SCE_IRQn}) vectors_.set(irq, can1_irq);
    for (IRQn_Type irq : {CAN2_TX_IRQn, CAN2_SCE_IRQn}) vectors_.set(irq, can2_irq);
    vectors_.set(CAN2_RX0_IRQn, can2_rx0);
    sim::Kernel &k = sim::kernel();
    // The kernel outlives the test: the firmware's entry is kept for TearDown to put back, since
    // the Can2Pins tests run the whole firmware. The entry has to be swapped before power_on.
    firmware_ = k.entry();
    k.set_entry(&board_entry);
    k.power_on();
    k.run_until(sim::ms(5));
  }
  void TearDown() override {
    vectors_.give_back();
    sim::kernel().set_entry(firmware_);
    sim::clear_faults();
  }

  static sim::Time now() { return sim::kernel().now(); }
  static void run_for(sim::Time d) { sim::kernel().run_until(now() + d); }
  // Controller n initialised with its own accept-all bank and the given
  // interrupts, then started.
  static void bring_up(int n, uint32_t its) {
    // A failed ASSERT inside this lambda returns from the lambda only; bring_up and the test that
    // called it go on.
    on_board([=] {
      CAN_HandleTypeDef &h = g_h[n];
      h.Instance = n == 1 ? CAN1 : CAN2;
      h.Init = link_init();
      // CAN1's clock is needed for CAN2 as well, because the filter banks both controllers share
      // are reached through CAN1's registers.
      __HAL_RCC_CAN1_CLK_ENABLE();
      if (n == 2) __HAL_RCC_CAN2_CLK_ENABLE();
      const IRQn_Type irqs[2][3] = {{CAN1_TX_IRQn, CAN1_RX0_IRQn, CAN1_SCE_IRQn},
                                    {CAN2_TX_IRQn, CAN2_RX0_IRQn, CAN2_SCE_IRQn}};
      for (IRQn_Type irq : irqs[n - 1]) {
        HAL_NVIC_SetPriority(irq, 0, 0);
        HAL_NVIC_EnableIRQ(irq);
      }
      ASSERT_EQ(HAL_CAN_Init(&h), HAL_OK);
      // Each controller must use a bank from its own share: bank 0 lies below the split and is
      // CAN1's, bank 14 is CAN2's. A bank from the other share is refused with HAL_ERROR.
      CAN_FilterTypeDef f = accept_all(n == 1 ? 0 : 14);
      ASSERT_EQ(HAL_CAN_ConfigFilter(&h, &f), HAL_OK);
      if (its != 0U) {
        ASSERT_EQ(HAL_CAN_ActivateNotification(&h, its), HAL_OK);
      }
      ASSERT_EQ(HAL_CAN_Start(&h), HAL_OK);
    });
  }
  // Queues the frame written as text, such as "0A100102#00", and returns the layer's status; the
  // mailbox number is dropped.
  static HAL_StatusTypeDef add(int n, const char *text) {
    const sim::CanFrame f = frame(text);
    CAN_TxHeaderTypeDef h{};
    h.IDE = f.ext ? CAN_ID_EXT : CAN_ID_STD;
    (f.ext ? h.ExtId : h.StdId) = f.id;
    h.RTR = f.rtr ? CAN_RTR_REMOTE : CAN_RTR_DATA;
    h.DLC = f.dlc;
    uint32_t mb = 0;
    return HAL_CAN_AddTxMessage(&g_h[n], &h, f.data, &mb);
  }

  VectorTable vectors_;
  sim::Kernel::Hook firmware_ = nullptr;
};

TEST_F(LayerCan, InitRefusedForSettingsTheControllerCannotHoldLeavesTheErrorCodeAlone) {
  struct Case {
    const char *name;
    void (*spoil)(CAN_InitTypeDef &);
  };
  // Each value is just outside what its register field can hold. The prescaler, for one, is stored
  // minus one in 10 bits, so 1 to 1024 fit while 0 and 1025 do not; the mode has two bits, so 3 is
  // its highest value.
  const Case cases[] = {
      {"time segment 2 of 9", [](CAN_InitTypeDef &i) { i.TimeSeg2 = 9; }},
      {"time segment 1 of 17", [](CAN_InitTypeDef &i) { i.TimeSeg1 = 17; }},
      {"jump width of 5", [](CAN_InitTypeDef &i) { i.SyncJumpWidth = 5; }},
      {"prescaler 0", [](CAN_InitTypeDef &i) { i.Prescaler = 0; }},
      {"prescaler 1025", [](CAN_InitTypeDef &i) { i.Prescaler = 1025; }},
      {"mode 4", [](CAN_InitTypeDef &i) { i.Mode = 4; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from no error shows that the refusal adds no bit; starting from two set bits shows
    // that it clears none.
    for (uint32_t before : {HAL_CAN_ERROR_NONE, HAL_CAN_ERROR_NOT_READY | HAL_CAN_ERROR_TIMEOUT}) {
      g_h[2] = CAN_HandleTypeDef{};
      g_h[2].Instance = CAN2;
      g_h[2].Init = link_init();
      c.spoil(g_h[2].Init);
      g_h[2].ErrorCode = before;
      on_board([] { EXPECT_EQ(HAL_CAN_Init(&g_h[2]), HAL_ERROR); });
      EXPECT_EQ(g_h[2].ErrorCode, before);
      EXPECT_EQ(g_h[2].State, HAL_CAN_STATE_RESET);
    }
  }
}

// One interrupt source or a pair of them: its is the mask to enable, code the exact ErrorCode
// expected afterwards.
struct ErrorCase {
  const char *name;
  uint32_t its;
  bool overrun;  // else one send on a bus nobody acknowledges
  uint32_t code;
};

class LayerCanErrors : public LayerCan, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(LayerCanErrors, InterruptHandlerReportsTheErrorInsteadOfClearingItSilently) {
  const ErrorCase &c = GetParam();
  bring_up(2, c.its);
  if (c.overrun) {
    // The receive FIFO holds three messages. Only the overrun interrupt is enabled in this case,
    // so nothing empties the FIFO and the fourth frame overruns it.
    for (const char *t : {"0A105695#01", "0A105695#02", "0A105695#03", "0A105695#04"}) {
      sim::can_bus(2).send(frame(t));
    }
  } else {
    sim::can_bus(2).set_line(sim::LineState::NoAck);
    on_board([] { ASSERT_EQ(add(2, "0A100102#00"), HAL_OK); });
  }
  run_for(sim::ms(10));
  // Compared for equality, so a bit from a source that was not enabled fails too: the same
  // unacknowledged send gives 0x800 with the mailbox interrupt alone and 0x808 with the error
  // interrupts added.
  EXPECT_EQ(g_h[2].ErrorCode, c.code);
  // Served, not left to raise its line again.
  EXPECT_FALSE(sim::bxcan(2).overrun(0));
  EXPECT_FALSE(sim::bxcan(2).erri());
  // The handler has a reason to clear the request-complete flag only when the mailbox interrupt is
  // enabled. The single send went to mailbox 0, as all of them were empty.
  if ((c.its & CAN_IT_TX_MAILBOX_EMPTY) != 0U) {
    EXPECT_FALSE(sim::bxcan(2).mailbox(0).rqcp);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, LayerCanErrors,
    ::testing::Values(ErrorCase{"fifo0_overrun", CAN_IT_RX_FIFO0_OVERRUN, true, kCodeFifo0Overrun},
                      ErrorCase{"last_error_code", CAN_IT_ERROR | CAN_IT_LAST_ERROR_CODE, false, kCodeLastError},
                      ErrorCase{"failed_send", CAN_IT_TX_MAILBOX_EMPTY, false, kCodeSendFailed},
                      ErrorCase{"failed_send_and_its_error", CAN_IT_TX_MAILBOX_EMPTY | CAN_IT_ERROR |
                                                                 CAN_IT_LAST_ERROR_CODE,
                                false, kCodeSendFailed | kCodeLastError}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LayerCan, ReceivedHeaderHoldsZeroInTheIdentifierFieldTheFrameDoesNotUse) {
  struct Case {
    const char *frame;
    uint32_t ide, std_id, ext_id;
  };
  static CAN_RxHeaderTypeDef got;
  // Both identifiers are filled with ones first, so a field the layer merely left alone would not
  // read as the expected zero.
  g_rx0 = [](CAN_HandleTypeDef *h) {
    uint8_t d[8];
    got.StdId = 0x7FFU;
    got.ExtId = 0x1FFFFFFFU;
    EXPECT_EQ(HAL_CAN_GetRxMessage(h, CAN_RX_FIFO0, &got, d), HAL_OK);
  };
  bring_up(2, CAN_IT_RX_FIFO0_MSG_PENDING);
  for (const Case &c : {Case{"0A105695#01", CAN_ID_EXT, 0U, 0x0A105695U}, Case{"123#01", CAN_ID_STD, 0x123U, 0U},
                        Case{"1FFFFFFF#", CAN_ID_EXT, 0U, 0x1FFFFFFFU}, Case{"7FF#", CAN_ID_STD, 0x7FFU, 0U}}) {
    SCOPED_TRACE(c.frame);
    got = CAN_RxHeaderTypeDef{};
    // Neither CAN_ID_STD nor CAN_ID_EXT: if no frame arrives, this value stays and the IDE check
    // fails, even where zeros are expected.
    got.IDE = 0xFFU;
    sim::can_bus(2).send(frame(c.frame));
    run_for(sim::ms(3));
    EXPECT_EQ(got.IDE, c.ide);
    EXPECT_EQ(got.StdId, c.std_id);
    EXPECT_EQ(got.ExtId, c.ext_id);
  }
}

TEST_F(LayerCan, FilterBankOutsideTheHandlesShareIsRefusedAndLeftAsItWas) {
  struct Case {
    int ctrl;
    uint32_t bank, split;
  };
  bring_up(1, 0U);
  bring_up(2, 0U);
  // Banks below the split are CAN1's, those from the split up are CAN2's. With a split of 20, bank
  // 20 is refused to CAN1 and bank 19 to CAN2. A split of 0 leaves CAN1 no bank, and one of 28
  // leaves CAN2 none.
  for (const Case &c : {Case{1, 14, 14}, Case{1, 27, 14}, Case{1, 0, 0}, Case{1, 20, 20}, Case{2, 13, 14},
                        Case{2, 0, 14}, Case{2, 27, 28}, Case{2, 19, 20}}) {
    SCOPED_TRACE("CAN" + std::to_string(c.ctrl) + " bank " + std::to_string(c.bank) + " split " +
                 std::to_string(c.split));
    // Read anew in each round, because the accepted call at the end of the round before moved the
    // split and rewrote a bank. The bank is copied, not referenced, so that it keeps the old
    // values.
    const uint32_t split_before = sim::can_filters().slave_start();
    const sim::CanFilters::Bank before = sim::can_filters().bank(c.bank);
    CAN_FilterTypeDef f = accept_all(c.bank, c.split);
    f.FilterFIFOAssignment = CAN_FILTER_FIFO1;
    f.FilterIdHigh = 0x1234U;
    f.FilterMaskIdHigh = 0x5678U;
    g_h[c.ctrl].ErrorCode = HAL_CAN_ERROR_NONE;
    EXPECT_EQ(HAL_CAN_ConfigFilter(&g_h[c.ctrl], &f), HAL_ERROR);
    EXPECT_EQ(g_h[c.ctrl].ErrorCode, HAL_CAN_ERROR_PARAM);
    const sim::CanFilters::Bank &after = sim::can_filters().bank(c.bank);
    EXPECT_EQ(after.active, before.active);
    EXPECT_EQ(after.fifo, before.fifo);
    EXPECT_EQ(after.fr1, before.fr1);
    EXPECT_EQ(after.fr2, before.fr2);
    EXPECT_EQ(sim::can_filters().slave_start(), split_before);
    // A refused call must not leave the filters in initialisation mode, which would stop reception
    // on both controllers.
    EXPECT_FALSE(sim::can_filters().init());
    // The controller whose share it is takes it.
    EXPECT_EQ(HAL_CAN_ConfigFilter(&g_h[c.ctrl == 1 ? 2 : 1], &f), HAL_OK);
    EXPECT_EQ(sim::can_filters().bank(c.bank).fifo, 1U);
    EXPECT_EQ(sim::can_filters().slave_start(), c.split);
  }
}

// --- CAN2's pins, through the firmware's own set-up ---------------------------------

constexpr uint32_t kGpioB = BHAL_GPIOA_BASE + 1U * BHAL_GPIO_STRIDE;

// Reads port B over the bus from the test itself, not from the firmware's program. It fails the
// test if nothing answers, and then returns 0.
uint32_t gpio_read(uint32_t offset) {
  uint32_t v = 0;
  EXPECT_TRUE(sim::bus_read(kGpioB + offset, 4, &v));
  return v;
}
void gpio_write(uint32_t offset, uint32_t v) { EXPECT_TRUE(sim::bus_write(kGpioB + offset, v, 4)); }

// MODER has two bits per pin. For pin 12 the shift is 24: 0x03000000 is cleared, then alternate
// function mode sets 0x02000000. The other pins keep their modes.
void set_mode(unsigned pin, uint32_t mode) {
  const uint32_t at = offsetof(GPIO_TypeDef, MODER);
  gpio_write(at, (gpio_read(at) & ~(3U << (2U * pin))) | (mode << (2U * pin)));
}
// Each AFR word serves eight pins with four bits each: pin 12 is in the second word at bit 16, pin
// 5 in the first at bit 20.
void set_af(unsigned pin, uint32_t af) {
  const uint32_t at = offsetof(GPIO_TypeDef, AFR) + 4U * (pin / 8U);
  const unsigned shift = 4U * (pin % 8U);
  gpio_write(at, (gpio_read(at) & ~(0xFU << shift)) | (af << shift));
}

constexpr uint32_t kModeInput = 0U, kModeAf = 2U;

struct PinCase {
  const char *name;
  void (*spoil)();
};

// Counts the frames the board gets out on bus 2, apart from the trace, so the test can check both.
class Can2Pins : public brenlo_test::BoardTest, public ::testing::WithParamInterface<PinCase> {
 protected:
  void on_can(sim::Time, int bus, sim::CanDir dir, const sim::CanFrame &) override {
    if (bus == 2 && dir == sim::CanDir::Tx) ++board_sent;
  }
  size_t board_sent = 0;
};

// Shows first that CAN2 works in both directions, then changes the pins under the running firmware
// and expects both directions to stop.
TEST_P(Can2Pins, WrongPinSetUpIsADeadBus) {
  run_until_s(8.0);
  // Working as set up: frames go out, and the board hears the bus.
  ASSERT_GT(board_sent, 0U);
  sim::can_bus(2).send(frame("0A105695#01"));
  run_for_ms(5);
  ASSERT_EQ(rx_header2.ExtId, 0x0A105695U);
  ASSERT_EQ(can2_rx_msg[0], 1U);

  GetParam().spoil();
  // No simulated time passes between the pin change and these two counts, so any frame sent with
  // the wrong pins shows as a difference.
  const size_t sent = board_sent;
  const size_t lines = trace_with("can2 tx").size();
  run_for_ms(3000);
  // The payloads 02 and 03 differ from the 01 received earlier, so a first byte still at 1 below
  // shows that neither frame was stored.
  sim::can_bus(2).send(frame("0A105695#02"));
  run_for_ms(5);
  sim::can_bus(2).send(frame("0A100200#03"));
  run_for_ms(3000);
  EXPECT_EQ(board_sent, sent);
  EXPECT_EQ(trace_with("can2 tx").size(), lines);
  // The controller still tries to send and meets errors on the bus, yet the firmware does not end
  // up in its error handler.
  EXPECT_FALSE(trace_with("can2 error bit").empty());
  EXPECT_EQ(can2_rx_msg[0], 1U);
  EXPECT_EQ(rx_header2.ExtId, 0x0A105695U);
  EXPECT_TRUE(error_handler_entries.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Can2Pins,
    ::testing::Values(PinCase{"both_wrong_function",
                              [] {
                                set_af(12, 0U);
                                set_af(13, 0U);
                              }},
                      PinCase{"rx_on_another_function", [] { set_af(12, 8U); }},
                      PinCase{"moved_to_pb5_pb6",
                              [] {
                                // PB5 and PB6 can carry CAN2 on this chip too, but the board's bus
                                // is on PB12 and PB13, so a valid function on the wrong pins is
                                // just as dead. The function is chosen before the mode, so neither
                                // pin passes through another function on the way.
                                set_mode(12, kModeInput);
                                set_mode(13, kModeInput);
                                set_af(5, BHAL_AF9_CAN1_2_TIM12_14);
                                set_af(6, BHAL_AF9_CAN1_2_TIM12_14);
                                set_mode(5, kModeAf);
                                set_mode(6, kModeAf);
                              }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
