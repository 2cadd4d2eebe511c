// The bxCAN models, the filter banks and the buses, driven directly: the
// firmware's main is replaced by the clock set-up and a loop that runs the
// test's board-layer calls on the firmware's stack, and the CAN interrupts go
// to test handlers that drain the FIFOs with test handles.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board_hal.h"
#include "can_layer_setup.h"
#include "can_records.h"
#include "core/kernel.h"
#include "core/ops.h"
#include "models/bxcan.h"
#include "models/rcc.h"
#include "stm32f407_regs.h"
#include "vector_table.h"
#include "world/can_bus.h"


namespace {

using brenlo_test::VectorTable;

using brenlo_test::accept_all;
using brenlo_test::board_entry;
using brenlo_test::frame;
using brenlo_test::g_todo;
using brenlo_test::link_init;
using brenlo_test::on_board;

constexpr sim::Time kBit = 384;  // 125 kbit/s in units of 1/48 MHz

struct Got {
  sim::Time t;
  int ctrl;
  CAN_RxHeaderTypeDef h;
  uint8_t d[8];
};

CAN_HandleTypeDef g_h[3];
std::vector<Got> g_got;
std::vector<sim::Time> g_rx0_irqs[3];

template <int N>
void rx0_irq() {
  g_rx0_irqs[N].push_back(sim::kernel().now());
  Got g{sim::kernel().now(), N, {}, {}};
  if (HAL_CAN_GetRxMessage(&g_h[N], CAN_RX_FIFO0, &g.h, g.d) == HAL_OK) g_got.push_back(g);
}

// Callbacks the firmware leaves to the HAL's weak defaults.
std::vector<std::string> g_callbacks;
extern "C" void HAL_CAN_TxMailbox0CompleteCallback(CAN_HandleTypeDef *) { g_callbacks.push_back("tx0"); }
extern "C" void HAL_CAN_TxMailbox1CompleteCallback(CAN_HandleTypeDef *) { g_callbacks.push_back("tx1"); }
extern "C" void HAL_CAN_RxFifo0FullCallback(CAN_HandleTypeDef *) { g_callbacks.push_back("full0"); }
void can2_through_hal() { HAL_CAN_IRQHandler(&g_h[2]); }

class CanModel : public ::testing::Test, public sim::Observer {
 protected:
  using Seen = brenlo_test::CanSeen;
  using Err = brenlo_test::CanErr;

  void SetUp() override {
    sim::clear_faults();
    seen.clear();
    errors.clear();
    states.clear();
    g_got.clear();
    for (auto &v : g_rx0_irqs) v.clear();
    g_todo = nullptr;
    for (CAN_HandleTypeDef &h : g_h) h = CAN_HandleTypeDef{};
    vectors_.take_over();
    vectors_.set(CAN1_RX0_IRQn, rx0_irq<1>);
    vectors_.set(CAN2_RX0_IRQn, rx0_irq<2>);
    sim::Kernel &k = sim::kernel();
    k.set_entry(&board_entry);
    k.add_observer(this);
    k.power_on();
    k.run_until(sim::ms(5));  // clock tree up: PCLK1 at 24 MHz
  }
  // A fresh board for the next case of a loop.
  void restart(bool first) {
    if (first) return;
    TearDown();
    SetUp();
  }
  void TearDown() override {
    sim::kernel().remove_observer(this);
    vectors_.give_back();
    sim::clear_faults();
  }

  void on_can(sim::Time t, int bus, sim::CanDir dir, const sim::CanFrame &f) override { seen.push_back({t, bus, dir, f}); }
  void on_can_error(sim::Time t, int bus, std::string_view kind) override {
    errors.push_back({t, bus, std::string(kind)});
  }
  void on_can_state(sim::Time t, int bus, std::string_view state) override {
    states.push_back({t, bus, std::string(state)});
  }

  static sim::Time now() { return sim::kernel().now(); }
  static void run_for(sim::Time d) { sim::kernel().run_until(now() + d); }

  // Clocks, interrupt lines and the HAL's set-up of controller n, started
  // unless `start` is false.
  static void bring_up(int n, const CAN_InitTypeDef &init, bool notify = true, bool start = true) {
    on_board([=] {
      CAN_HandleTypeDef &h = g_h[n];
      h.Instance = n == 1 ? CAN1 : CAN2;
      h.Init = init;
      __HAL_RCC_CAN1_CLK_ENABLE();
      if (n == 2) __HAL_RCC_CAN2_CLK_ENABLE();
      const IRQn_Type irq = n == 1 ? CAN1_RX0_IRQn : CAN2_RX0_IRQn;
      HAL_NVIC_SetPriority(irq, 0, 0);
      HAL_NVIC_EnableIRQ(irq);
      ASSERT_EQ(HAL_CAN_Init(&h), HAL_OK);
      CAN_FilterTypeDef f = accept_all(n == 1 ? 0 : 14);
      ASSERT_EQ(HAL_CAN_ConfigFilter(&h, &f), HAL_OK);
      if (notify) {
        ASSERT_EQ(HAL_CAN_ActivateNotification(&h, CAN_IT_RX_FIFO0_MSG_PENDING), HAL_OK);
      }
      if (start) {
        ASSERT_EQ(HAL_CAN_Start(&h), HAL_OK);
      }
    });
  }

  static HAL_StatusTypeDef add(int n, const char *text, uint32_t *mailbox = nullptr) {
    const sim::CanFrame f = frame(text);
    CAN_TxHeaderTypeDef h{};
    h.IDE = f.ext ? CAN_ID_EXT : CAN_ID_STD;
    (f.ext ? h.ExtId : h.StdId) = f.id;
    h.RTR = f.rtr ? CAN_RTR_REMOTE : CAN_RTR_DATA;
    h.DLC = f.dlc;
    uint32_t mb = 0;
    return HAL_CAN_AddTxMessage(&g_h[n], &h, f.data, mailbox != nullptr ? mailbox : &mb);
  }

  std::vector<Seen> frames_on(int bus, sim::CanDir dir) const {
    std::vector<Seen> out;
    for (const Seen &s : seen) {
      if (s.bus == bus && s.dir == dir) out.push_back(s);
    }
    return out;
  }
  static std::vector<std::string> kinds_on(const std::vector<Err> &from, int bus) {
    std::vector<std::string> out;
    for (const Err &e : from) {
      if (e.bus == bus) out.push_back(e.kind);
    }
    return out;
  }
  std::vector<std::string> error_kinds(int bus) const { return kinds_on(errors, bus); }
  std::vector<std::string> state_names(int bus) const { return kinds_on(states, bus); }

  std::vector<Seen> seen;
  std::vector<Err> errors;
  std::vector<Err> states;  // error-state changes, `kind` naming the state
  VectorTable vectors_;
};

// --- Frames on the wire --------------------------------------------------------------

TEST(CanFrameBits, AllZeroStandardFrameStuffsEveryFifthBit) {
  // SOF, identifier, RTR, IDE, r0 and DLC are 19 zero bits; the CRC of zeros
  // is zero: 34 equal bits take 6 stuff bits.
  const sim::FrameBits b = sim::frame_bits(frame("000#"));
  EXPECT_EQ(sim::frame_crc(frame("000#")), 0U);
  EXPECT_EQ(b.stuff_bits, 6);
  EXPECT_EQ(b.stuffed, 40);
  EXPECT_EQ(b.to_eof, 50);
}

TEST(CanFrameBits, LengthsOfTheLinksFrames) {
  // SOF to the end of EOF, stuff bits included, from an independent count
  // over the same bit stream.
  struct Case {
    const char *frame;
    int to_eof, stuff;
  };
  for (const Case &c : {Case{"0A100100#0000000000000000", 145, 17}, Case{"0A100102#0000000000000000", 143, 15},
                        Case{"0A105695#23A5A537005A0000", 135, 7}, Case{"0A100100#0102030405060708", 139, 11}}) {
    const sim::FrameBits b = sim::frame_bits(frame(c.frame));
    EXPECT_EQ(b.to_eof, c.to_eof) << c.frame;
    EXPECT_EQ(b.stuff_bits, c.stuff) << c.frame;
  }
}

TEST(CanFrameBits, EightByteExtendedFramesTakeOneToOnePointThreeMilliseconds) {
  const char *const cases[] = {"0A100100#0000000000000000", "0A100102#FFFFFFFFFFFFFFFF", "1FFFFFFF#5555555555555555",
                               "00000000#0000000000000000", "0A105695#23A5A537005A0000"};
  for (const char *c : cases) {
    const sim::FrameBits b = sim::frame_bits(frame(c));
    // 131 bits with the intermission, plus at most one stuff bit in four
    // after the first.
    EXPECT_GE(b.stuff_bits, 0) << c;
    EXPECT_LE(b.stuff_bits, (b.stuffed - b.stuff_bits - 1) / 4) << c;
    const double ms = static_cast<double>((b.to_eof + 3) * kBit) / 48000.0;
    EXPECT_GE(ms, 1.048) << c;
    EXPECT_LE(ms, 1.3) << c;
  }
  // Zeros stuff, alternating bits do not.
  EXPECT_GT(sim::frame_bits(frame("00000000#0000000000000000")).stuff_bits,
            sim::frame_bits(frame("15555555#5555555555555555")).stuff_bits + 10);
  // A remote frame has no data field.
  EXPECT_LT(sim::frame_bits(frame("0A105695#R8")).to_eof, sim::frame_bits(frame("0A105695#0000000000000000")).to_eof - 50);
}

TEST(CanArbitration, LowerIdentifierAndDominantBitsWin) {
  struct Case {
    const char *a;
    const char *b;
    int sign;
  };
  const Case cases[] = {
      {"100#", "101#", -1},
      {"0A100100#", "0A105695#", -1},
      {"100#", "04000000#", -1},  // same base identifier: the standard frame's IDE is dominant
      {"100#R", "04000000#", -1},  // even as a remote frame
      {"100#", "100#R", -1},       // data before remote
      {"0A100100#", "0A100100#R", -1},
      {"7FF#", "00000000#", 1},
      {"123#11", "123#22", 0},
  };
  for (const Case &c : cases) {
    const int got = sim::arbitration_compare(frame(c.a), frame(c.b));
    EXPECT_EQ(got < 0 ? -1 : (got > 0 ? 1 : 0), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(sim::arbitration_compare(frame(c.b), frame(c.a)) < 0 ? -1 : 1, c.sign == 0 ? 1 : -c.sign)
        << c.b << " vs " << c.a;
  }
}

TEST_F(CanModel, BackToBackFramesOccupyTheirBitsAndTheIntermission) {
  const sim::Time t0 = now();
  const char *const texts[] = {"0A105695#23A5A537005A0000", "123#", "0A100100#0000000000000000"};
  for (const char *t : texts) sim::can_bus(1).send(frame(t));
  run_for(sim::ms(10));
  const auto rx = frames_on(1, sim::CanDir::Rx);
  ASSERT_EQ(rx.size(), 3U);
  sim::Time start = t0;
  for (size_t i = 0; i < 3; ++i) {
    const sim::FrameBits b = sim::frame_bits(frame(texts[i]));
    EXPECT_EQ(rx[i].t, start + b.to_eof * kBit) << texts[i];
    start = rx[i].t + 3 * kBit;
  }
}

TEST_F(CanModel, BoardAndNodeStartingTogetherLowestIdentifierWinsAndTheLoserBoardFrameIsDropped) {
  struct Case {
    const char *node;
    bool board_wins;
  };
  bool first = true;
  for (const Case c : {Case{"00000001#01", false}, Case{"1FFFFFFF#01", true}, Case{"100#01", false}}) {
    SCOPED_TRACE(c.node);
    restart(first);
    first = false;
    bring_up(2, link_init());
    seen.clear();
    // A frame on the bus; meanwhile both queue theirs.
    sim::can_bus(2).send(frame("1FFFFFFF#0000000000000000"));
    run_for(kBit * 10);
    sim::can_bus(2).send(frame(c.node));
    ASSERT_EQ(add(2, "0A100100#0102030405060708"), HAL_OK);
    run_for(sim::ms(10));
    const auto tx = frames_on(2, sim::CanDir::Tx);
    const auto rx = frames_on(2, sim::CanDir::Rx);
    ASSERT_EQ(rx.size(), 2U);
    EXPECT_EQ(sim::format_frame(rx[1].f), std::string(c.node));
    if (c.board_wins) {
      ASSERT_EQ(tx.size(), 1U);
      EXPECT_LT(tx[0].t, rx[1].t);
    } else {
      // One attempt only: lost arbitration ends it, and the mailbox is free.
      EXPECT_TRUE(tx.empty());
      EXPECT_EQ(HAL_CAN_GetTxMailboxesFreeLevel(&g_h[2]), 3U);
      EXPECT_TRUE(sim::bxcan(2).mailbox(0).alst);
    }
  }
}

// --- Filters ---------------------------------------------------------------------------

struct FilterCase {
  const char *name;
  uint32_t bank, mode, scale, fifo, id_high, id_low, mask_high, mask_low, slave_start;
  const char *frame;
  int ctrl;       // 0 CAN1, 1 CAN2
  int fifo_out;   // -1: rejected
  uint32_t fmi;
};

class CanFilterMatch : public CanModel, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(CanFilterMatch, FrameLandsInTheFifoOfTheFilterThatTakesIt) {
  const FilterCase &c = GetParam();
  bring_up(1, link_init(16, CAN_BS1_8TQ, CAN_BS2_3TQ), false, false);
  bring_up(2, link_init(16, CAN_BS1_8TQ, CAN_BS2_3TQ), false, false);
  CAN_FilterTypeDef f{};
  f.FilterBank = c.bank;
  f.FilterMode = c.mode;
  f.FilterScale = c.scale;
  f.FilterFIFOAssignment = c.fifo;
  f.FilterIdHigh = c.id_high;
  f.FilterIdLow = c.id_low;
  f.FilterMaskIdHigh = c.mask_high;
  f.FilterMaskIdLow = c.mask_low;
  f.FilterActivation = CAN_FILTER_ENABLE;
  f.SlaveStartFilterBank = c.slave_start;
  // Bank 0 (accept all, CAN1) is out of the way for CAN2's cases.
  f.FilterActivation = CAN_FILTER_ENABLE;
  CAN_FilterTypeDef off = accept_all(0);
  off.FilterActivation = CAN_FILTER_DISABLE;
  off.SlaveStartFilterBank = c.slave_start;
  ASSERT_EQ(HAL_CAN_ConfigFilter(&g_h[1], &off), HAL_OK);
  // Only the controller whose share holds the bank may set it up; the other
  // is refused and the bank keeps what it had.
  const bool can1s = c.bank < c.slave_start;
  CAN_HandleTypeDef &owner = can1s ? g_h[1] : g_h[2];
  CAN_HandleTypeDef &other = can1s ? g_h[2] : g_h[1];
  const sim::CanFilters::Bank before = sim::can_filters().bank(c.bank);
  EXPECT_EQ(HAL_CAN_ConfigFilter(&other, &f), HAL_ERROR);
  EXPECT_NE(other.ErrorCode & HAL_CAN_ERROR_PARAM, 0U);
  const sim::CanFilters::Bank &after = sim::can_filters().bank(c.bank);
  EXPECT_EQ(after.active, before.active);
  EXPECT_EQ(after.fr1, before.fr1);
  EXPECT_EQ(after.fr2, before.fr2);
  EXPECT_EQ(sim::can_filters().slave_start(), c.slave_start);
  ASSERT_EQ(HAL_CAN_ConfigFilter(&owner, &f), HAL_OK);
  uint32_t fmi = 99;
  EXPECT_EQ(sim::can_filters().match(c.ctrl, frame(c.frame), &fmi), c.fifo_out);
  if (c.fifo_out >= 0) {
    EXPECT_EQ(fmi, c.fmi);
  }
}

// The board's CAN2 filter: 0x0A105695 << 3 | IDE under 0x1FFFFFFF. Filter
// numbers count every bank of the FIFO below, active or not: CAN2's banks 1
// to 13 hold two 16-bit filters each after reset, so bank 14's is number 26.
#define CMD32 14, CAN_FILTERMODE_IDMASK, CAN_FILTERSCALE_32BIT, CAN_FILTER_FIFO0, 0x5082, 0xB4AC, 0x1FFF, 0xFFFF, 1
INSTANTIATE_TEST_SUITE_P(
    Banks, CanFilterMatch,
    ::testing::Values(
        FilterCase{"cmd_exact", CMD32, "0A105695#00", 1, 0, 26},
        FilterCase{"cmd_top_bits_free", CMD32, "1E105695#00", 1, 0, 26},
        FilterCase{"cmd_low_bit", CMD32, "0A105694#00", 1, -1, 0},
        FilterCase{"cmd_bit25", CMD32, "08105695#00", 1, -1, 0},
        FilterCase{"cmd_standard", CMD32, "695#00", 1, -1, 0},
        FilterCase{"cmd_remote", CMD32, "0A105695#R8", 1, -1, 0},
        FilterCase{"cmd_not_can1s", CMD32, "0A105695#00", 0, -1, 0},
        // Start bank 20: bank 14 is CAN1's.
        FilterCase{"split_moves_bank", 14, CAN_FILTERMODE_IDMASK, CAN_FILTERSCALE_32BIT, CAN_FILTER_FIFO1, 0x5082,
                   0xB4AC, 0x1FFF, 0xFFFF, 20, "0A105695#00", 0, 1, 0},
        FilterCase{"split_leaves_can2", 14, CAN_FILTERMODE_IDMASK, CAN_FILTERSCALE_32BIT, CAN_FILTER_FIFO1, 0x5082,
                   0xB4AC, 0x1FFF, 0xFFFF, 20, "0A105695#00", 1, -1, 0},
        // 32-bit list: standard 0x7FF (0xFFE00000) and extended 0x123.
        FilterCase{"list32_first", 5, CAN_FILTERMODE_IDLIST, CAN_FILTERSCALE_32BIT, CAN_FILTER_FIFO1, 0xFFE0, 0x0000,
                   0x0000, 0x091C, 14, "7FF#", 0, 1, 0},
        FilterCase{"list32_second", 5, CAN_FILTERMODE_IDLIST, CAN_FILTERSCALE_32BIT, CAN_FILTER_FIFO1, 0xFFE0, 0x0000,
                   0x0000, 0x091C, 14, "00000123#", 0, 1, 1},
        FilterCase{"list32_remote_differs", 5, CAN_FILTERMODE_IDLIST, CAN_FILTERSCALE_32BIT, CAN_FILTER_FIFO1, 0xFFE0,
                   0x0000, 0x0000, 0x091C, 14, "7FF#R", 0, -1, 0},
        // 16-bit mask: first filter std 0x100..0x10F data (RTR and IDE compared), second std 0x200 any type.
        FilterCase{"mask16_first", 3, CAN_FILTERMODE_IDMASK, CAN_FILTERSCALE_16BIT, CAN_FILTER_FIFO0, 0x4000, 0x2000,
                   0xFFE0, 0xFE18, 14, "10A#", 0, 0, 5},
        FilterCase{"mask16_first_rejects_ext", 3, CAN_FILTERMODE_IDMASK, CAN_FILTERSCALE_16BIT, CAN_FILTER_FIFO0,
                   0x4000, 0x2000, 0xFFE0, 0xFE18, 14, "0428A000#", 0, -1, 0},
        FilterCase{"mask16_second", 3, CAN_FILTERMODE_IDMASK, CAN_FILTERSCALE_16BIT, CAN_FILTER_FIFO0, 0x4000, 0x2000,
                   0xFFE0, 0xFE18, 14, "200#R", 0, 0, 6},
        // 16-bit list: four standard identifiers, 0x001..0x004.
        FilterCase{"list16_third", 2, CAN_FILTERMODE_IDLIST, CAN_FILTERSCALE_16BIT, CAN_FILTER_FIFO0, 0x0060, 0x0020,
                   0x0080, 0x0040, 14, "003#", 0, 0, 5},
        FilterCase{"list16_fourth", 2, CAN_FILTERMODE_IDLIST, CAN_FILTERSCALE_16BIT, CAN_FILTER_FIFO0, 0x0060, 0x0020,
                   0x0080, 0x0040, 14, "004#", 0, 0, 6},
        FilterCase{"list16_other", 2, CAN_FILTERMODE_IDLIST, CAN_FILTERSCALE_16BIT, CAN_FILTER_FIFO0, 0x0060, 0x0020,
                   0x0080, 0x0040, 14, "005#", 0, -1, 0}),
    [](const auto &info) { return std::string(info.param.name); });
#undef CMD32

TEST_F(CanModel, FilterMatchIndexCountsEveryBankOfTheFifoBeforeIt) {
  bring_up(1, link_init(16, CAN_BS1_8TQ, CAN_BS2_3TQ), false, false);
  // Bank 0: accept all on FIFO 0 (one number there). Bank 1: 16-bit list on
  // FIFO 1 (numbers 0..3 there). Bank 2: 32-bit mask on FIFO 1, inactive
  // (number 4). Bank 3: 32-bit list on FIFO 1 (numbers 5, 6).
  CAN_FilterTypeDef b0 = accept_all(0);
  b0.FilterActivation = CAN_FILTER_DISABLE;
  CAN_FilterTypeDef b1{};
  b1.FilterBank = 1;
  b1.FilterMode = CAN_FILTERMODE_IDLIST;
  b1.FilterScale = CAN_FILTERSCALE_16BIT;
  b1.FilterFIFOAssignment = CAN_FILTER_FIFO1;
  b1.FilterActivation = CAN_FILTER_ENABLE;
  b1.SlaveStartFilterBank = 14;
  CAN_FilterTypeDef b2 = accept_all(2);
  b2.FilterFIFOAssignment = CAN_FILTER_FIFO1;
  b2.FilterActivation = CAN_FILTER_DISABLE;
  CAN_FilterTypeDef b3 = b1;
  b3.FilterBank = 3;
  b3.FilterScale = CAN_FILTERSCALE_32BIT;
  b3.FilterIdHigh = 0x0000;
  b3.FilterIdLow = 0x091C;  // extended 0x123
  b3.FilterMaskIdHigh = 0x2460;
  b3.FilterMaskIdLow = 0x0000;  // standard 0x123
  for (CAN_FilterTypeDef *f : {&b0, &b1, &b2, &b3}) ASSERT_EQ(HAL_CAN_ConfigFilter(&g_h[1], f), HAL_OK);
  uint32_t fmi = 0;
  EXPECT_EQ(sim::can_filters().match(0, frame("00000123#"), &fmi), 1);
  EXPECT_EQ(fmi, 5U);
  EXPECT_EQ(sim::can_filters().match(0, frame("123#"), &fmi), 1);
  EXPECT_EQ(fmi, 6U);
  EXPECT_EQ(sim::can_filters().match(0, frame("000#"), &fmi), 1);  // bank 1 holds zeros: four std 0x000 entries
  EXPECT_EQ(fmi, 0U);
  EXPECT_EQ(sim::can_filters().match(0, frame("456#"), &fmi), -1);  // only the inactive bank would take it
}

TEST_F(CanModel, FiltersRefusedBeforeInitialisationAndIgnoredWithoutTheCan1Clock) {
  CAN_FilterTypeDef f = accept_all(0);
  g_h[1].Instance = CAN1;
  EXPECT_EQ(HAL_CAN_ConfigFilter(&g_h[1], &f), HAL_ERROR);
  EXPECT_NE(g_h[1].ErrorCode & HAL_CAN_ERROR_NOT_INITIALIZED, 0U);
  EXPECT_FALSE(sim::can_filters().bank(0).active);
  // A handle that claims to be ready changes nothing while the banks have no clock.
  g_h[1].State = HAL_CAN_STATE_READY;
  EXPECT_EQ(HAL_CAN_ConfigFilter(&g_h[1], &f), HAL_OK);
  EXPECT_FALSE(sim::can_filters().bank(0).active);
  EXPECT_TRUE(sim::can_filters().init());
}

// --- Receive FIFOs ------------------------------------------------------------------------

TEST_F(CanModel, FifoHoldsThreeFramesAndTheFourthReplacesTheLastUnlessLocked) {
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "not locked");
    restart(!locked);
    CAN_InitTypeDef init = link_init();
    init.ReceiveFifoLocked = locked ? ENABLE : DISABLE;
    bring_up(2, init, false);
    for (const char *t : {"00000001#01", "00000002#0202", "00000003#03", "00000004#04"}) {
      sim::can_bus(2).send(frame(t));
    }
    run_for(sim::ms(10));
    EXPECT_EQ(HAL_CAN_GetRxFifoFillLevel(&g_h[2], CAN_RX_FIFO0), 3U);
    EXPECT_TRUE(sim::bxcan(2).overrun(0));
    const uint32_t expected[] = {1, 2, locked ? 3U : 4U};
    for (uint32_t id : expected) {
      CAN_RxHeaderTypeDef h{};
      uint8_t d[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
      ASSERT_EQ(HAL_CAN_GetRxMessage(&g_h[2], CAN_RX_FIFO0, &h, d), HAL_OK);
      EXPECT_EQ(h.ExtId, id);
      EXPECT_EQ(h.IDE, CAN_ID_EXT);
      // All eight bytes are copied; beyond a short frame they read zero.
      for (int i = static_cast<int>(h.DLC); i < 8; ++i) EXPECT_EQ(d[i], 0U) << i;
    }
    CAN_RxHeaderTypeDef h{};
    uint8_t d[8];
    EXPECT_EQ(HAL_CAN_GetRxMessage(&g_h[2], CAN_RX_FIFO0, &h, d), HAL_ERROR);
    EXPECT_TRUE(g_rx0_irqs[2].empty());
  }
}

TEST_F(CanModel, Fifo0InterruptComesOnlyUnderItsNotification) {
  bring_up(1, link_init(16, CAN_BS1_8TQ, CAN_BS2_3TQ), false);
  bring_up(2, link_init(), true);
  sim::can_bus(1).send(frame("123#01"));
  sim::can_bus(2).send(frame("0A105695#01"));
  run_for(sim::ms(5));
  EXPECT_TRUE(g_rx0_irqs[1].empty());
  EXPECT_EQ(HAL_CAN_GetRxFifoFillLevel(&g_h[1], CAN_RX_FIFO0), 1U);
  ASSERT_EQ(g_rx0_irqs[2].size(), 1U);
  // At the end of the frame, and the handler found it.
  ASSERT_EQ(frames_on(2, sim::CanDir::Rx).size(), 1U);
  EXPECT_EQ(g_rx0_irqs[2][0], frames_on(2, sim::CanDir::Rx)[0].t);
  ASSERT_EQ(g_got.size(), 1U);
  EXPECT_EQ(g_got[0].h.ExtId, 0x0A105695U);
  // Enabling the notification with a frame waiting raises it at once.
  ASSERT_EQ(HAL_CAN_ActivateNotification(&g_h[1], CAN_IT_RX_FIFO0_MSG_PENDING), HAL_OK);
  run_for(sim::ms(1));
  EXPECT_EQ(g_rx0_irqs[1].size(), 1U);
  EXPECT_EQ(HAL_CAN_GetRxFifoFillLevel(&g_h[1], CAN_RX_FIFO0), 0U);
}

// --- Modes and their handshakes ----------------------------------------------------------

TEST_F(CanModel, LeavingInitialisationWaitsForElevenRecessiveBits) {
  bring_up(2, link_init(), true, false);
  sim::Time asked = 0, done = 0;
  // On an idle bus: 11 bits.
  on_board([&] {
    asked = now();
    ASSERT_EQ(HAL_CAN_Start(&g_h[2]), HAL_OK);
    done = now();
  });
  EXPECT_EQ(done - asked, 11 * kBit);
  // Behind frames on the bus: the end and intermission of the one in
  // progress are those 11 bits.
  on_board([&] { ASSERT_EQ(HAL_CAN_Stop(&g_h[2]), HAL_OK); });
  seen.clear();
  for (int i = 0; i < 3; ++i) sim::can_bus(2).send(frame("1FFFFFFF#0000000000000000"));
  on_board([&] {
    asked = now();
    ASSERT_EQ(HAL_CAN_Start(&g_h[2]), HAL_OK);
    done = now();
  });
  const auto rx = frames_on(2, sim::CanDir::Rx);
  ASSERT_EQ(rx.size(), 3U);
  size_t i = 0;
  while (i < rx.size() && rx[i].t < asked) ++i;
  ASSERT_LT(i, rx.size());
  ASSERT_LT(asked, rx[i].t - 8 * kBit);  // asked before that frame's recessive tail
  EXPECT_EQ(done, rx[i].t + 3 * kBit);
  EXPECT_EQ(HAL_CAN_GetState(&g_h[2]), HAL_CAN_STATE_LISTENING);
}

// Another node keeps the bus busy with its shortest frames back to back, as a
// restarted board meets it: the ACK delimiter, EOF and intermission of each
// frame are 11 recessive bits, so CAN1 set up from reset still joins at the
// first frame end after it asks, and takes the frames from then on.
TEST_F(CanModel, Can1StartsFromResetOnABusLoadedBackToBack) {
  const sim::CanFrame shortest = frame("000#");
  const sim::Time period = (sim::frame_bits(shortest).to_eof + 3) * kBit;
  for (int i = 0; i < 60; ++i) sim::can_bus(1).send(shortest);  // 25 ms of traffic
  sim::Time asked = 0, inited = 0, started = 0;
  HAL_StatusTypeDef init = HAL_ERROR, start = HAL_ERROR;
  on_board([&] {
    CAN_HandleTypeDef &h = g_h[1];
    h.Instance = CAN1;
    h.Init = link_init(16, CAN_BS1_8TQ, CAN_BS2_3TQ);
    __HAL_RCC_CAN1_CLK_ENABLE();
    HAL_NVIC_SetPriority(CAN1_RX0_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(CAN1_RX0_IRQn);
    asked = now();
    init = HAL_CAN_Init(&h);
    inited = now();
    CAN_FilterTypeDef f = accept_all(0);
    ASSERT_EQ(HAL_CAN_ConfigFilter(&h, &f), HAL_OK);
    ASSERT_EQ(HAL_CAN_ActivateNotification(&h, CAN_IT_RX_FIFO0_MSG_PENDING), HAL_OK);
    start = HAL_CAN_Start(&h);
    started = now();
  });
  ASSERT_EQ(init, HAL_OK);
  EXPECT_LT(inited - asked, period);
  ASSERT_EQ(start, HAL_OK);
  EXPECT_EQ(HAL_CAN_GetState(&g_h[1]), HAL_CAN_STATE_LISTENING);
  const auto rx = frames_on(1, sim::CanDir::Rx);
  ASSERT_EQ(rx.size(), 60U);
  for (size_t i = 1; i < rx.size(); ++i) ASSERT_EQ(rx[i].t - rx[i - 1].t, period) << "the bus went idle";
  // Joined at the end of the intermission of the first frame to end after
  // the request, while the next frame starts.
  size_t i = 0;
  while (i < rx.size() && rx[i].t - 8 * kBit < inited) ++i;
  ASSERT_LT(i + 1, rx.size());
  EXPECT_EQ(started, rx[i].t + 3 * kBit);
  // Every frame from the one starting then on reaches the FIFO.
  size_t took = 0;
  for (const Got &g : g_got) took += g.ctrl == 1 && g.t > started ? 1U : 0U;
  EXPECT_EQ(took, rx.size() - 1 - i);
}

TEST_F(CanModel, Can2WithoutTheCan1ClockNeverAcknowledgesAndTheHalGivesUpAfterTenMilliseconds) {
  sim::Time asked = 0, done = 0;
  HAL_StatusTypeDef st = HAL_OK;
  on_board([&] {
    __HAL_RCC_CAN2_CLK_ENABLE();
    g_h[2].Instance = CAN2;
    g_h[2].Init = link_init();
    // Past its platform hook, which would switch the CAN1 clock on.
    g_h[2].State = HAL_CAN_STATE_ERROR;
    asked = now();
    st = HAL_CAN_Init(&g_h[2]);
    done = now();
  });
  EXPECT_EQ(st, HAL_ERROR);
  EXPECT_EQ(g_h[2].State, HAL_CAN_STATE_ERROR);
  EXPECT_NE(g_h[2].ErrorCode & HAL_CAN_ERROR_TIMEOUT, 0U);
  EXPECT_GE(done - asked, sim::ms(10));
  EXPECT_LE(done - asked, sim::ms(12));
  // Refused from then on.
  EXPECT_EQ(add(2, "0A100100#00"), HAL_ERROR);
}

TEST_F(CanModel, Can2StopsWithTheCan1ClockAndResumesWithIt) {
  bring_up(2, link_init());
  sim::rcc().gate(BHAL_CLK_CAN1, false);
  sim::can_bus(2).send(frame("0A105695#01"));
  run_for(sim::ms(3));
  EXPECT_TRUE(g_got.empty());
  EXPECT_EQ(add(2, "0A100100#01"), HAL_ERROR);  // its mailboxes read as taken
  sim::rcc().gate(BHAL_CLK_CAN1, true);
  sim::can_bus(2).send(frame("0A105695#02"));
  run_for(sim::ms(3));
  ASSERT_EQ(g_got.size(), 1U);
  EXPECT_EQ(g_got[0].d[0], 2U);
  EXPECT_EQ(add(2, "0A100100#01"), HAL_OK);
  run_for(sim::ms(3));
  EXPECT_EQ(frames_on(2, sim::CanDir::Tx).size(), 1U);
}

TEST_F(CanModel, DeInitResetsTheControllerButNotTheFilterBanks) {
  bring_up(2, link_init());
  ASSERT_EQ(add(2, "0A100100#01"), HAL_OK);
  on_board([] { ASSERT_EQ(HAL_CAN_DeInit(&g_h[2]), HAL_OK); });
  EXPECT_EQ(g_h[2].State, HAL_CAN_STATE_RESET);
  EXPECT_TRUE(sim::bxcan(2).slak());
  EXPECT_EQ(sim::bxcan(2).ier(), 0U);
  EXPECT_EQ(sim::bxcan(2).free_mailboxes(), 3);
  EXPECT_TRUE(sim::can_filters().bank(14).active);
  sim::can_bus(2).send(frame("0A105695#01"));
  run_for(sim::ms(3));
  EXPECT_TRUE(g_got.empty());
  EXPECT_EQ(add(2, "0A100100#01"), HAL_ERROR);
  // Set up again from the reset state, it works as before.
  on_board([] {
    ASSERT_EQ(HAL_CAN_Init(&g_h[2]), HAL_OK);
    ASSERT_EQ(HAL_CAN_ActivateNotification(&g_h[2], CAN_IT_RX_FIFO0_MSG_PENDING), HAL_OK);
    ASSERT_EQ(HAL_CAN_Start(&g_h[2]), HAL_OK);
  });
  sim::can_bus(2).send(frame("0A105695#02"));
  run_for(sim::ms(3));
  ASSERT_EQ(g_got.size(), 1U);
  EXPECT_EQ(g_got[0].d[0], 2U);
}

TEST_F(CanModel, StateMachineRefusesOperationsOutOfTurn) {
  g_h[2].Instance = CAN2;
  g_h[2].Init = link_init();
  CAN_RxHeaderTypeDef h{};
  uint8_t d[8];
  EXPECT_EQ(HAL_CAN_Start(&g_h[2]), HAL_ERROR);
  EXPECT_NE(g_h[2].ErrorCode & HAL_CAN_ERROR_NOT_READY, 0U);
  EXPECT_EQ(HAL_CAN_Stop(&g_h[2]), HAL_ERROR);
  EXPECT_NE(g_h[2].ErrorCode & HAL_CAN_ERROR_NOT_STARTED, 0U);
  EXPECT_EQ(HAL_CAN_ActivateNotification(&g_h[2], CAN_IT_RX_FIFO0_MSG_PENDING), HAL_ERROR);
  EXPECT_EQ(HAL_CAN_GetRxMessage(&g_h[2], CAN_RX_FIFO0, &h, d), HAL_ERROR);
  EXPECT_EQ(add(2, "0A100100#01"), HAL_ERROR);
  EXPECT_NE(g_h[2].ErrorCode & HAL_CAN_ERROR_NOT_INITIALIZED, 0U);
  // Settings the controller cannot hold are refused before anything is touched.
  g_h[2].Init.TimeSeg2 = 9;
  const uint32_t codes = g_h[2].ErrorCode;
  on_board([] { EXPECT_EQ(HAL_CAN_Init(&g_h[2]), HAL_ERROR); });
  EXPECT_EQ(g_h[2].ErrorCode, codes);
  EXPECT_EQ(g_h[2].State, HAL_CAN_STATE_RESET);
  // A started controller takes no second start.
  bring_up(2, link_init());
  EXPECT_EQ(HAL_CAN_Start(&g_h[2]), HAL_ERROR);
  EXPECT_EQ(HAL_CAN_GetState(&g_h[2]), HAL_CAN_STATE_LISTENING);
}

TEST_F(CanModel, InterruptHandlerServesEachEnabledSourceOnce) {
  vectors_.set(CAN2_TX_IRQn, can2_through_hal);
  vectors_.set(CAN2_RX0_IRQn, can2_through_hal);
  vectors_.set(CAN2_SCE_IRQn, can2_through_hal);
  g_callbacks.clear();
  bring_up(2, link_init(), false);
  on_board([] {
    for (IRQn_Type irq : {CAN2_TX_IRQn, CAN2_SCE_IRQn}) {
      HAL_NVIC_SetPriority(irq, 0, 0);
      HAL_NVIC_EnableIRQ(irq);
    }
    ASSERT_EQ(HAL_CAN_ActivateNotification(&g_h[2], CAN_IT_TX_MAILBOX_EMPTY | CAN_IT_RX_FIFO0_FULL | CAN_IT_ERROR |
                                                        CAN_IT_ERROR_PASSIVE | CAN_IT_BUSOFF),
              HAL_OK);
  });
  // Two frames sent: one completion each, from its own mailbox.
  ASSERT_EQ(add(2, "0A100100#01"), HAL_OK);
  ASSERT_EQ(add(2, "0A100101#02"), HAL_OK);
  run_for(sim::ms(5));
  EXPECT_EQ(g_callbacks, (std::vector<std::string>{"tx0", "tx1"}));
  // A third frame fills FIFO 0: one full callback, the frames stay.
  g_callbacks.clear();
  for (const char *t : {"00000001#", "00000002#", "00000003#"}) sim::can_bus(2).send(frame(t));
  run_for(sim::ms(5));
  EXPECT_EQ(g_callbacks, std::vector<std::string>{"full0"});
  EXPECT_EQ(HAL_CAN_GetRxFifoFillLevel(&g_h[2], CAN_RX_FIFO0), 3U);
  // Error states reach the handle's error code through the error interrupt.
  g_callbacks.clear();
  sim::can_bus(2).set_line(sim::LineState::Short);
  for (int k = 0; k < 16; ++k) {
    ASSERT_EQ(add(2, "0A100102#00"), HAL_OK);
    run_for(sim::ms(1));
  }
  EXPECT_EQ(g_h[2].ErrorCode & (HAL_CAN_ERROR_EPV | HAL_CAN_ERROR_BOF), HAL_CAN_ERROR_EPV);
  for (int k = 0; k < 16; ++k) {
    ASSERT_EQ(add(2, "0A100102#00"), HAL_OK);
    run_for(sim::ms(1));
  }
  EXPECT_NE(g_h[2].ErrorCode & HAL_CAN_ERROR_BOF, 0U);
  EXPECT_FALSE(sim::bxcan(2).erri());  // served
  // Failed attempts complete their requests without a completion callback.
  EXPECT_TRUE(g_callbacks.empty());
}

// --- Bit timing --------------------------------------------------------------------------------

struct RateCase {
  const char *name;
  uint32_t prescaler, bs1, bs2;
  bool matches;
};

class CanBitRate : public CanModel, public ::testing::WithParamInterface<RateCase> {};

TEST_P(CanBitRate, ControllerOffTheBusRateNeitherReceivesNorSends) {
  const RateCase &c = GetParam();
  bring_up(2, link_init(c.prescaler, c.bs1, c.bs2));
  // Bit time from PCLK1 (24 MHz): prescaler x quanta cycles.
  ASSERT_EQ(sim::rcc().pclk1_hz(), 24000000U);
  const sim::Time bit = static_cast<sim::Time>(c.prescaler * (1 + c.bs1 + c.bs2) * 2);
  EXPECT_EQ(sim::bxcan(2).bit_time(), bit);
  sim::can_bus(2).send(frame("0A105695#0102"));
  run_for(sim::ms(3));
  const sim::Time asked = now();
  ASSERT_EQ(add(2, "0A100100#0102030405060708"), HAL_OK);
  run_for(sim::ms(3));
  const auto tx = frames_on(2, sim::CanDir::Tx);
  if (c.matches) {
    EXPECT_EQ(g_got.size(), 1U);
    ASSERT_EQ(tx.size(), 1U);
    // The board's own frame takes its bits at its own bit time.
    EXPECT_EQ(tx[0].t - asked, sim::frame_bits(frame("0A100100#0102030405060708")).to_eof * bit);
    EXPECT_EQ(sim::bxcan(2).rec(), 0);
    EXPECT_TRUE(error_kinds(2).empty());
  } else {
    EXPECT_TRUE(g_got.empty());
    EXPECT_TRUE(tx.empty());
    EXPECT_EQ(sim::bxcan(2).rec(), 1);
    EXPECT_EQ(sim::bxcan(2).tec(), 8);
    EXPECT_EQ(error_kinds(2), std::vector<std::string>{"bit"});
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, CanBitRate,
                         ::testing::Values(RateCase{"board_can2", 16, 10, 1, true},
                                           RateCase{"board_can1", 16, 8, 3, true},
                                           RateCase{"half_prescaler_more_quanta", 12, 13, 2, true},
                                           RateCase{"prescaler_15", 15, 10, 1, false},
                                           RateCase{"one_quantum_more", 16, 11, 1, false},
                                           RateCase{"250k", 8, 10, 1, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Transmit mailboxes ----------------------------------------------------------------------------

TEST_F(CanModel, PendingMailboxesGoLowestIdentifierFirstOrInRequestOrder) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo priority" : "identifier priority");
    restart(!fifo);
    CAN_InitTypeDef init = link_init();
    init.TransmitFifoPriority = fifo ? ENABLE : DISABLE;
    bring_up(2, init);
    seen.clear();
    // Held behind a long frame so that all three wait together.
    sim::can_bus(2).send(frame("1FFFFFFF#0000000000000000"));
    run_for(kBit * 5);
    uint32_t mb[4] = {};
    ASSERT_EQ(add(2, "0A100102#01", &mb[0]), HAL_OK);
    ASSERT_EQ(add(2, "0A100100#02", &mb[1]), HAL_OK);
    ASSERT_EQ(add(2, "0A100101#03", &mb[2]), HAL_OK);
    EXPECT_EQ(mb[0] | mb[1] | mb[2], CAN_TX_MAILBOX0 | CAN_TX_MAILBOX1 | CAN_TX_MAILBOX2);
    EXPECT_EQ(HAL_CAN_GetTxMailboxesFreeLevel(&g_h[2]), 0U);
    EXPECT_EQ(add(2, "0A100103#04", &mb[3]), HAL_ERROR);
    EXPECT_NE(g_h[2].ErrorCode & HAL_CAN_ERROR_PARAM, 0U);
    run_for(sim::ms(10));
    const auto tx = frames_on(2, sim::CanDir::Tx);
    ASSERT_EQ(tx.size(), 3U);
    const std::vector<std::string> order = {sim::format_frame(tx[0].f), sim::format_frame(tx[1].f),
                                            sim::format_frame(tx[2].f)};
    if (fifo) {
      EXPECT_EQ(order, (std::vector<std::string>{"0A100102#01", "0A100100#02", "0A100101#03"}));
    } else {
      EXPECT_EQ(order, (std::vector<std::string>{"0A100100#02", "0A100101#03", "0A100102#01"}));
    }
  }
}

TEST_F(CanModel, AbortWithdrawsPendingRequests) {
  bring_up(2, link_init(), true, false);  // initialisation mode: nothing leaves
  ASSERT_EQ(add(2, "0A100102#01"), HAL_OK);
  ASSERT_EQ(add(2, "0A100100#02"), HAL_OK);
  EXPECT_EQ(HAL_CAN_GetTxMailboxesFreeLevel(&g_h[2]), 1U);
  ASSERT_EQ(HAL_CAN_AbortTxRequest(&g_h[2], CAN_TX_MAILBOX0 | CAN_TX_MAILBOX1 | CAN_TX_MAILBOX2), HAL_OK);
  EXPECT_EQ(HAL_CAN_GetTxMailboxesFreeLevel(&g_h[2]), 3U);
  on_board([] { ASSERT_EQ(HAL_CAN_Start(&g_h[2]), HAL_OK); });
  run_for(sim::ms(5));
  EXPECT_TRUE(frames_on(2, sim::CanDir::Tx).empty());
}

// --- Error confinement ---------------------------------------------------------------------------------

TEST_F(CanModel, LoneNodeWithoutAcknowledgementStopsCountingAtErrorPassive) {
  bring_up(2, link_init());
  sim::can_bus(2).set_line(sim::LineState::NoAck);
  for (int k = 1; k <= 40; ++k) {
    ASSERT_EQ(add(2, "0A100102#0000000000000000"), HAL_OK);
    run_for(sim::ms(2));
    // One attempt each, and a free mailbox again.
    ASSERT_EQ(HAL_CAN_GetTxMailboxesFreeLevel(&g_h[2]), 3U) << k;
    EXPECT_EQ(sim::bxcan(2).tec(), k <= 16 ? 8 * k : 128) << k;
  }
  std::vector<std::string> expected(40, "no-ack");
  expected.insert(expected.begin() + 16, "error-passive");
  EXPECT_EQ(error_kinds(2), expected);
  EXPECT_FALSE(sim::bxcan(2).bof());
  EXPECT_TRUE(frames_on(2, sim::CanDir::Tx).empty());
  // Back on a working bus every success takes one off.
  sim::can_bus(2).set_line(sim::LineState::Ok);
  ASSERT_EQ(add(2, "0A100102#00"), HAL_OK);
  run_for(sim::ms(2));
  EXPECT_EQ(sim::bxcan(2).tec(), 127);
  EXPECT_FALSE(sim::bxcan(2).epv());
  EXPECT_EQ(state_names(2), (std::vector<std::string>{"error-passive", "error-active"}));
}

TEST_F(CanModel, ShortedBusDrivesTheControllerBusOffAndOnlyTheSoftwareBringsItBack) {
  bring_up(2, link_init());
  sim::can_bus(2).set_line(sim::LineState::Short);
  for (int k = 1; k <= 32; ++k) {
    ASSERT_EQ(add(2, "0A100102#0000000000000000"), HAL_OK);
    run_for(sim::ms(1));
  }
  std::vector<std::string> expected(32, "bit");
  expected.insert(expected.begin() + 16, "error-passive");
  expected.push_back("bus-off");
  EXPECT_EQ(error_kinds(2), expected);
  EXPECT_TRUE(sim::bxcan(2).bof());
  EXPECT_EQ(HAL_CAN_GetFlag(&g_h[2], CAN_FLAG_BOF), CAN_FLAG_BOF);
  EXPECT_EQ(state_names(2), (std::vector<std::string>{"error-passive", "bus-off"}));
  // Off the bus: frames keep their mailboxes, then the HAL refuses.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(add(2, "0A100100#01"), HAL_OK);
  EXPECT_EQ(add(2, "0A100100#01"), HAL_ERROR);
  // A working line is not enough without the software's request...
  sim::can_bus(2).set_line(sim::LineState::Ok);
  run_for(sim::sec(1));
  EXPECT_TRUE(sim::bxcan(2).bof());
  EXPECT_TRUE(frames_on(2, sim::CanDir::Tx).empty());
  // ...entering and leaving initialisation mode is, after 128 x 11 recessive bits.
  sim::Time left = 0;
  on_board([&] {
    ASSERT_EQ(HAL_CAN_Stop(&g_h[2]), HAL_OK);
    ASSERT_EQ(HAL_CAN_Start(&g_h[2]), HAL_OK);
    left = now();
  });
  EXPECT_FALSE(sim::bxcan(2).bof());
  EXPECT_EQ(sim::bxcan(2).tec(), 0);
  const auto tx = frames_on(2, sim::CanDir::Tx);
  ASSERT_EQ(tx.size(), 3U);
  const sim::Time first_len = sim::frame_bits(frame("0A100100#01")).to_eof * kBit;
  EXPECT_EQ(tx[0].t - first_len - left, 128 * 11 * kBit);
  // Back on the bus is said once, when the recovery ends.
  ASSERT_EQ(state_names(2), (std::vector<std::string>{"error-passive", "bus-off", "error-active"}));
  EXPECT_EQ(states.back().t, left + 128 * 11 * kBit);
}

TEST_F(CanModel, ReceiverAtTheWrongRateCountsReceiveErrorsUpToErrorPassiveOnly) {
  bring_up(2, link_init(15));
  for (int k = 1; k <= 140; ++k) sim::can_bus(2).send(frame("0A105695#00"));
  run_for(sim::ms(200));
  EXPECT_EQ(frames_on(2, sim::CanDir::Rx).size(), 140U);
  EXPECT_TRUE(g_got.empty());
  EXPECT_EQ(sim::bxcan(2).rec(), 140);
  EXPECT_TRUE(sim::bxcan(2).epv());
  EXPECT_FALSE(sim::bxcan(2).bof());
  EXPECT_EQ(error_kinds(2), std::vector<std::string>{"error-passive"});
}

// A receiver whose count went above 127 (at the wrong rate) and is then set
// to the bus's rate: the first good frame sets the count to a value between
// 119 and 127, which leaves error-passive at once; each good frame after
// that takes one off.
TEST_F(CanModel, ReceiverAboveErrorPassiveComesBackOnTheFirstGoodFrame) {
  constexpr uint32_t kEpvf = 1U << 1;  // ESR: error-passive
  bring_up(2, link_init(15));
  for (int k = 1; k <= 140; ++k) sim::can_bus(2).send(frame("0A105695#00"));
  run_for(sim::ms(200));
  ASSERT_EQ(sim::bxcan(2).rec(), 140);
  ASSERT_TRUE(sim::bxcan(2).epv());
  // The bus's rate, set as the layer sets it: the counts survive the
  // initialisation mode.
  on_board([] {
    ASSERT_EQ(HAL_CAN_Stop(&g_h[2]), HAL_OK);
    g_h[2].Init = link_init();
    ASSERT_EQ(HAL_CAN_Init(&g_h[2]), HAL_OK);
    ASSERT_EQ(HAL_CAN_Start(&g_h[2]), HAL_OK);
  });
  ASSERT_EQ(sim::bxcan(2).rec(), 140);
  ASSERT_TRUE(sim::bxcan(2).epv());
  uint32_t esr = 0;
  const auto read_esr = [&esr] { on_board([&esr] { esr = CAN2->ESR; }); };
  read_esr();
  EXPECT_EQ(esr >> 24, 140U);
  EXPECT_NE(esr & kEpvf, 0U);
  sim::can_bus(2).send(frame("0A105695#01"));
  run_for(sim::ms(2));
  ASSERT_EQ(g_got.size(), 1U);
  const int rec = sim::bxcan(2).rec();
  EXPECT_GE(rec, 119);
  EXPECT_LE(rec, 127);
  EXPECT_FALSE(sim::bxcan(2).epv());
  read_esr();
  EXPECT_EQ(esr >> 24, static_cast<uint32_t>(rec));
  EXPECT_EQ(esr & kEpvf, 0U);
  EXPECT_EQ(state_names(2), (std::vector<std::string>{"error-passive", "error-active"}));
  sim::can_bus(2).send(frame("0A105695#02"));
  run_for(sim::ms(2));
  EXPECT_EQ(g_got.size(), 2U);
  EXPECT_EQ(sim::bxcan(2).rec(), rec - 1);
  EXPECT_FALSE(sim::bxcan(2).epv());
}

}  // namespace
