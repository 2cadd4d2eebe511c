// The controller link on the simulated buses with the whole firmware: set-up
// of both controllers and their filters, what each bus lets through, the
// status and insulation frames, and the link's faults with CAN2's recovery.
#include <string>
#include <vector>

#include "board_fixture.h"
#include "can.h"
#include "can_records.h"
#include "ctrllink.h"
#include "main.h"
#include "models/bxcan.h"
#include "models/iwdg.h"
#include "models/rcc.h"
#include "stm32f4xx_it.h"
#include "tim.h"
#include "world/can_bus.h"

using namespace brenlo_test;

namespace {

constexpr uint32_t kStatusId = 0x0A100100;
constexpr uint32_t kInsulationId = 0x0A100102;
// One periodic tick: 1001 x 3201 cycles of 48 MHz.
constexpr sim::Time kTick = 1001 * 3201;

class CanLink : public BoardTest {
 protected:
  using Seen = brenlo_test::CanSeen;
  using Err = brenlo_test::CanErr;

  void on_can(sim::Time t, int bus, sim::CanDir dir, const sim::CanFrame &f) override { seen.push_back({t, bus, dir, f}); }
  // Only the CAN operations are kept: runs of tens of seconds log millions
  // of calls.
  void on_call(sim::Time t, std::string_view op) override {
    if (op.substr(0, 7) == "HAL_CAN" && op != "HAL_CAN_GetFlag" && op != "HAL_CAN_GetState") {
      calls.push_back({t, std::string(op), sim::kernel().execution_priority()});
    }
  }
  void on_can_error(sim::Time t, int bus, std::string_view kind) override {
    errors.push_back({t, bus, std::string(kind)});
  }

  // The command gate opens 30.04 s after the periodic tick starts.
  void open_gate() {
    run_until_s(31.0);
    ASSERT_EQ(startCAN, 1U);
  }
  void send(int bus, const std::string &text) { sim::can_bus(bus).send(frame(text)); }

  std::vector<Seen> board_frames(uint32_t id) const {
    std::vector<Seen> out;
    for (const Seen &s : seen) {
      if (s.bus == 2 && s.dir == sim::CanDir::Tx && s.f.id == id) out.push_back(s);
    }
    return out;
  }
  size_t count_errors(int bus, const std::string &kind) const {
    size_t n = 0;
    for (const Err &e : errors) n += (e.bus == bus && e.kind == kind) ? 1 : 0;
    return n;
  }
  size_t thread_count(const std::string &op) const {
    size_t n = 0;
    for (const Call &c : calls) n += (c.priority == sim::kThreadPriority && c.op == op) ? 1 : 0;
    return n;
  }

  std::vector<Seen> seen;
  std::vector<Err> errors;
};

// --- Set-up --------------------------------------------------------------------------

TEST_F(CanLink, BothControllersRunAt125kWithTheirSettingsAndTheSharedClockCounterAtTwo) {
  run_until_s(1.0);
  EXPECT_EQ(HAL_RCC_CAN1_CLK_ENABLED, 2U);
  EXPECT_TRUE(sim::rcc().gated_on(BHAL_CLK_CAN1));
  EXPECT_TRUE(sim::rcc().gated_on(BHAL_CLK_CAN2));
  struct Expect {
    int n;
    CAN_HandleTypeDef *h;
    uint32_t bs1, bs2;
    int irq0;
  };
  for (const Expect &e : {Expect{1, &hcan1, 8, 3, CAN1_TX_IRQn}, Expect{2, &hcan2, 10, 1, CAN2_TX_IRQn}}) {
    SCOPED_TRACE(e.n);
    const sim::Bxcan &c = sim::bxcan(e.n);
    EXPECT_EQ(e.h->State, HAL_CAN_STATE_LISTENING);
    EXPECT_EQ(c.mode(), sim::Bxcan::Mode::Normal);
    EXPECT_EQ(c.settings().prescaler, 16U);
    EXPECT_EQ(c.settings().sjw, 1U);
    EXPECT_EQ(c.settings().bs1, e.bs1);
    EXPECT_EQ(c.settings().bs2, e.bs2);
    EXPECT_TRUE(c.settings().nart);
    EXPECT_FALSE(c.settings().abom || c.settings().awum || c.settings().rflm || c.settings().txfp ||
                 c.settings().ttcm || c.settings().silent || c.settings().loopback);
    EXPECT_EQ(c.bit_time(), 384);  // 8 us from PCLK1 = 24 MHz
    EXPECT_TRUE(c.in_step());
    EXPECT_EQ(c.ier(), CAN_IT_RX_FIFO0_MSG_PENDING | CAN_IT_BUSOFF);
    for (int irq = e.irq0; irq < e.irq0 + 4; ++irq) {
      EXPECT_TRUE(k().irq_enabled(irq)) << irq;
      EXPECT_EQ(k().preempt_priority(irq), 0U) << irq;
    }
  }
}

TEST_F(CanLink, FilterBanksAfterSetUp) {
  run_until_s(1.0);
  const sim::CanFilters &f = sim::can_filters();
  EXPECT_FALSE(f.init());
  EXPECT_EQ(f.slave_start(), 1U);
  for (uint32_t n = 0; n < sim::CanFilters::kBanks; ++n) {
    EXPECT_EQ(f.bank(n).active, n == 0 || n == 14) << n;
  }
  struct Expect {
    uint32_t bank, fr1, fr2;
  };
  for (const Expect &e : {Expect{0, 0, 0}, Expect{14, 0x5082B4AC, 0x1FFFFFFF}}) {
    const sim::CanFilters::Bank &b = f.bank(e.bank);
    EXPECT_EQ(b.fr1, e.fr1) << e.bank;
    EXPECT_EQ(b.fr2, e.fr2) << e.bank;
    EXPECT_TRUE(b.scale32) << e.bank;
    EXPECT_FALSE(b.list) << e.bank;
    EXPECT_EQ(b.fifo, 0U) << e.bank;
  }
}

TEST_F(CanLink, Can2InitialisationWithoutTheCan1ClockStopsTheBoardBeforeTheWatchdogRuns) {
  // Someone switches the CAN1 clock off between the two set-ups: the shared
  // counter does not switch it on again, and CAN2 never acknowledges.
  struct Hook : sim::Observer {
    int inits = 0;
    void on_call(sim::Time, std::string_view op) override {
      if (op == "HAL_CAN_Init" && ++inits == 2) sim::rcc().gate(BHAL_CLK_CAN1, false);
    }
  } hook;
  k().add_observer(&hook);
  record_calls(true);
  run_until_s(40.0);
  k().remove_observer(&hook);
  ASSERT_EQ(error_handler_entries.size(), 1U);
  sim::Time second_init = 0;
  int n = 0;
  for (const Call &c : calls) {
    if (c.op == "HAL_CAN_Init" && ++n == 2) second_init = c.t;
  }
  const sim::Time waited = error_handler_entries[0] - second_init;
  EXPECT_GE(waited, sim::ms(10));
  EXPECT_LE(waited, sim::ms(12));
  EXPECT_EQ(hcan2.State, HAL_CAN_STATE_ERROR);
  EXPECT_EQ(resets.size(), 1U);  // no watchdog yet: it stays stopped
}

// --- What each bus lets through --------------------------------------------------------------

TEST_F(CanLink, Can2TakesTheEightIdentifiersOfBank14AndActsOnlyOnTheCommand) {
  open_gate();
  const uint32_t ids[] = {0x02105695, 0x06105695, 0x0A105695, 0x0E105695,
                          0x12105695, 0x16105695, 0x1A105695, 0x1E105695};
  for (uint32_t id : ids) {
    SCOPED_TRACE(id);
    tx_can2flag = 0;
    char text[40];
    std::snprintf(text, sizeof text, "%08X#2A00000000000000", id);
    temp_min = 35;
    send(2, text);
    run_for_ms(5);
    EXPECT_EQ(rx_header2.ExtId, id);  // fetched
    EXPECT_EQ(HAL_CAN_GetRxFifoFillLevel(&hcan2, CAN_RX_FIFO0), 0U);
    const bool command = id == 0x0A105695;
    EXPECT_EQ(temp_min, command ? 0x2AU : 35U);
    EXPECT_EQ(tx_can2flag, command ? 1U : 0U);
    run_for_ms(20);
  }
}

TEST_F(CanLink, Can2NeverSeesStandardRemoteOrOtherExtendedFrames) {
  open_gate();
  record_calls(true);
  const char *const frames[] = {"695#2A00000000000000", "0A105695#R8", "0A105695#R", "0A105694#2A00000000000000",
                                "08105695#2A00000000000000", "123#", "1FFFFFFF#"};
  for (const char *f : frames) {
    SCOPED_TRACE(f);
    send(2, f);
    run_for_ms(5);
    EXPECT_EQ(HAL_CAN_GetRxFifoFillLevel(&hcan2, CAN_RX_FIFO0), 0U);
  }
  size_t fetches = 0;
  for (const Call &c : calls) fetches += c.op == "HAL_CAN_GetRxMessage" ? 1 : 0;
  EXPECT_EQ(fetches, 0U);
  EXPECT_EQ(temp_min, 35U);
  EXPECT_TRUE(board_frames(kStatusId).empty());
}

TEST_F(CanLink, EveryCan1FrameIsDrainedAndChangesNothing) {
  open_gate();
  const uint8_t out4 = static_cast<uint8_t>(pin("USER_OUT4"));
  const char *const frames[] = {"123#0102", "7FF#", "0A105695#00A5A50000A5A5A5", "0A105695#R8", "000#R", "1FFFFFFF#FF"};
  for (const char *f : frames) {
    SCOPED_TRACE(f);
    const sim::CanFrame sent = frame(f);
    send(1, f);
    run_for_ms(5);
    EXPECT_EQ(HAL_CAN_GetRxFifoFillLevel(&hcan1, CAN_RX_FIFO0), 0U);
    EXPECT_EQ(rx_header.IDE, sent.ext ? CAN_ID_EXT : CAN_ID_STD);
    EXPECT_EQ(sent.ext ? rx_header.ExtId : rx_header.StdId, sent.id);
    EXPECT_EQ(rx_header.RTR, sent.rtr ? CAN_RTR_REMOTE : CAN_RTR_DATA);
  }
  EXPECT_EQ(temp_min, 35U);
  EXPECT_EQ(temp_max, 55U);
  EXPECT_EQ(onstarttimeouttick, 0U);
  EXPECT_EQ(chrgsts.charging_G1, 0U);
  EXPECT_EQ(tx_can2flag, 0U);
  EXPECT_EQ(static_cast<uint8_t>(pin("USER_OUT4")), out4);
  EXPECT_EQ(pin("USER_OUT1"), '1');
  EXPECT_TRUE(board_frames(kStatusId).empty());
  for (const Seen &s : seen) EXPECT_FALSE(s.bus == 1 && s.dir == sim::CanDir::Tx);
}

TEST_F(CanLink, InterruptServesOnlyTheNotificationsThatAreActive) {
  run_until_s(2.0);
  // Without its notification a waiting frame raises nothing...
  ASSERT_EQ(HAL_CAN_DeactivateNotification(&hcan1, CAN_IT_RX_FIFO0_MSG_PENDING), HAL_OK);
  rx_header.StdId = 0;
  send(1, "123#01");
  run_for_ms(5);
  EXPECT_EQ(HAL_CAN_GetRxFifoFillLevel(&hcan1, CAN_RX_FIFO0), 1U);
  // ...and even an interrupt raised by hand does not call the callback.
  k().set_pending(CAN1_RX0_IRQn);
  run_for_ms(1);
  EXPECT_EQ(HAL_CAN_GetRxFifoFillLevel(&hcan1, CAN_RX_FIFO0), 1U);
  EXPECT_EQ(rx_header.StdId, 0U);
  // With it, the waiting frame is served at once.
  ASSERT_EQ(HAL_CAN_ActivateNotification(&hcan1, CAN_IT_RX_FIFO0_MSG_PENDING), HAL_OK);
  run_for_ms(1);
  EXPECT_EQ(HAL_CAN_GetRxFifoFillLevel(&hcan1, CAN_RX_FIFO0), 0U);
  EXPECT_EQ(rx_header.StdId, 0x123U);
  EXPECT_TRUE(error_handler_entries.empty());
}

// --- The board's frames ---------------------------------------------------------------------------

TEST_F(CanLink, InsulationFrameEveryNineTicksFromTheFirstPass) {
  run_until_s(20.0);
  const auto ins = board_frames(kInsulationId);
  ASSERT_GE(ins.size(), 20U);
  // The requests of the first 6 s are served by one frame in the first pass.
  EXPECT_GT(ins[0].t, sim::sec(6));
  EXPECT_LT(ins[0].t, sim::sec(7));
  for (size_t i = 2; i < ins.size(); ++i) {
    const sim::Time gap = ins[i].t - ins[i - 1].t;
    // Frame lengths vary by a few stuff bits.
    EXPECT_NEAR(static_cast<double>(gap), static_cast<double>(9 * kTick), 10 * 384.0) << i;
  }
  EXPECT_EQ(sim::format_frame(ins[0].f), "0A100102#0000000000000000");
  EXPECT_TRUE(board_frames(kStatusId).empty());  // never on its own
}

TEST_F(CanLink, EveryAcceptedCommandGetsAStatusFrameAndOneDuringThePauseIsAbsorbed) {
  open_gate();
  std::vector<sim::Time> sent;
  for (int i = 0; i < 5; ++i) {
    sent.push_back(now());
    send(2, "0A105695#2337000000000000");
    run_for_ms(25);
  }
  auto status = board_frames(kStatusId);
  ASSERT_EQ(status.size(), 5U);
  for (size_t i = 0; i < 5; ++i) {
    // The command's 1.1 ms and the status frame's own.
    EXPECT_GT(status[i].t, sent[i] + sim::us(2000)) << i;
    EXPECT_LT(status[i].t, sent[i] + sim::us(3000)) << i;
  }
  // Two commands 4 ms apart: the second falls into the 10 ms pause.
  send(2, "0A105695#2337000000000000");
  run_for_ms(4);
  send(2, "0A105695#2438000000000000");
  run_for_ms(40);
  EXPECT_EQ(temp_min, 0x24U);  // applied all the same
  EXPECT_EQ(board_frames(kStatusId).size(), 6U);
}

TEST_F(CanLink, StatusPayloadIsTakenWhenTheFrameIsSent) {
  open_gate();
  // Wait for an insulation frame: the main loop then pauses 10 ms.
  const size_t before = board_frames(kInsulationId).size();
  while (board_frames(kInsulationId).size() == before) run_for_ms(0.05);
  send(2, "0A105695#2337000000000000");
  run_for_ms(2.5);
  ASSERT_EQ(tx_can2flag, 1U);  // requested, not yet sent
  EXPECT_TRUE(board_frames(kStatusId).empty());
  // A bit the tick copies into byte 0 from now on; nothing else sets bit 3.
  SWstatus = static_cast<uint8_t>(SWstatus | 0x08U);
  run_for_ms(15);
  const auto status = board_frames(kStatusId);
  ASSERT_EQ(status.size(), 1U);
  EXPECT_EQ(status[0].f.data[0] & 0x08U, 0x08U);
  EXPECT_EQ(status[0].f.data[7], 0U);
  EXPECT_EQ(status[0].f.dlc, 8U);
  EXPECT_TRUE(status[0].f.ext);
  EXPECT_FALSE(status[0].f.rtr);
}

TEST_F(CanLink, StatusFrameGoesBeforeTheInsulationFrameWhenBothArePending) {
  open_gate();
  // Right after an insulation frame, both requests raised together.
  const size_t before = board_frames(kInsulationId).size();
  while (board_frames(kInsulationId).size() == before) run_for_ms(0.05);
  run_for_ms(20);
  tx_can2flag = 1;
  imdFrameTxFlag = 1;
  run_for_ms(40);
  const auto status = board_frames(kStatusId);
  const auto ins = board_frames(kInsulationId);
  ASSERT_EQ(status.size(), 1U);
  ASSERT_EQ(ins.size(), before + 2);
  const sim::Time gap = ins.back().t - status[0].t;
  EXPECT_GE(gap, sim::ms(10));
  EXPECT_LE(gap, sim::ms(11) + sim::us(300));
}

// --- Faults -------------------------------------------------------------------------------------

// Other nodes sending faster than the bus: frames past the queue's bound
// are dropped and traced, the newest the ones to go; the kept ones go out
// in order, the board's command among them.
TEST_F(CanLink, NodesFasterThanTheBusLoseTheOverflowAndSaySo) {
  open_gate();
  constexpr size_t kMax = sim::CanBus::kMaxQueued;
  sim::CanBus &bus = sim::can_bus(2);
  send(2, "1FFFFFFF#01");
  send(2, "0A105695#2A00000000000000");
  for (size_t i = 2; i < kMax; ++i) send(2, "1FFFFFFF#01");
  EXPECT_EQ(bus.queued(), kMax);
  send(2, "1FFFFFFF#02");
  send(2, "0A105695#2B00000000000000");
  EXPECT_EQ(bus.queued(), kMax);
  const std::string at = sim::format_time(now());
  EXPECT_EQ(trace_with("dropped"), (std::vector<std::string>{at + " can2 dropped 1FFFFFFF#02",
                                                             at + " can2 dropped 0A105695#2B00000000000000"}));
  run_for_ms(25);
  EXPECT_EQ(temp_min, 0x2AU);
  EXPECT_LT(bus.queued(), kMax - 10);
  for (const Seen &s : seen) {
    if (s.dir == sim::CanDir::Rx) {
      EXPECT_NE(sim::format_frame(s.f), "0A105695#2B00000000000000");
    }
  }
}

TEST_F(CanLink, WithoutAcknowledgementFramesAreDroppedAfterOneAttemptAndTheBoardCarriesOn) {
  open_gate();
  const size_t requests_before = board_frames(kInsulationId).size();
  sim::can_bus(2).set_line(sim::LineState::NoAck);
  const uint32_t refreshes = sim::iwdg().refreshes();
  run_until_s(60.0);
  // One attempt per insulation frame: 29 s at 600.8 ms.
  const size_t no_acks = count_errors(2, "no-ack");
  EXPECT_NEAR(static_cast<double>(no_acks), 29.0 / 0.6008, 1.5);
  EXPECT_EQ(board_frames(kInsulationId).size(), requests_before);
  EXPECT_EQ(count_errors(2, "error-passive"), 1U);
  EXPECT_EQ(count_errors(2, "bus-off"), 0U);
  EXPECT_EQ(sim::bxcan(2).tec(), 128);
  // The board still takes commands (it acknowledges them itself) and answers.
  send(2, "0A105695#2A00000000000000");
  run_for_ms(25);
  EXPECT_EQ(temp_min, 0x2AU);
  EXPECT_EQ(count_errors(2, "no-ack"), no_acks + 1);
  EXPECT_GT(sim::iwdg().refreshes(), refreshes + 1000);
  EXPECT_TRUE(error_handler_entries.empty());
  EXPECT_EQ(resets.size(), 1U);
  // Back on a working bus the next frames go out.
  sim::can_bus(2).set_line(sim::LineState::Ok);
  run_for_ms(1300);
  EXPECT_GE(board_frames(kInsulationId).size(), requests_before + 2);
}

TEST_F(CanLink, ShortedBusGoesBusOffAndTheMainLoopRecoversCan2) {
  open_gate();
  record_calls(true);
  sim::can_bus(2).set_line(sim::LineState::Short);
  // 32 failed frames at 600.8 ms: about 19 s.
  while (count_errors(2, "bus-off") == 0 && now() < sim::sec(60)) run_for_ms(10);
  ASSERT_EQ(count_errors(2, "bus-off"), 1U);
  EXPECT_EQ(count_errors(2, "bit"), 32U);
  run_for_ms(15);  // the main loop is in the pause after its send
  // Bus-off is flagged for the error interrupt, which is not enabled: no
  // CAN interrupt ran at all while the frames failed.
  EXPECT_TRUE(sim::bxcan(2).erri());
  EXPECT_FALSE(k().pending(CAN2_SCE_IRQn));
  EXPECT_EQ(thread_count("HAL_CAN_IRQHandler"), 0U);
  for (const Call &c : calls) EXPECT_NE(c.op, "HAL_CAN_IRQHandler") << sim::format_time(c.t);
  sim::Time off_at = 0;
  for (const Err &e : errors) {
    if (e.kind == "bus-off") off_at = e.t;
  }
  // The next main-loop pass re-initialises and restarts it...
  std::vector<Call> after;
  for (const Call &c : calls) {
    if (c.t >= off_at && c.priority == sim::kThreadPriority &&
        (c.op == "HAL_CAN_Init" || c.op == "HAL_CAN_AbortTxRequest" || c.op == "HAL_CAN_Start")) {
      after.push_back(c);
    }
  }
  ASSERT_GE(after.size(), 3U);
  EXPECT_EQ(after[0].op, "HAL_CAN_Init");
  EXPECT_EQ(after[1].op, "HAL_CAN_AbortTxRequest");
  EXPECT_EQ(after[2].op, "HAL_CAN_Start");
  EXPECT_LT(after[0].t - off_at, sim::ms(12));
  // ...and the controller is back once it has seen 128 x 11 recessive bits.
  const sim::Time started = after[2].t;
  while (sim::bxcan(2).bof()) run_for_ms(0.1);
  EXPECT_GE(now() - started, (11 + 128 * 11) * 384);
  EXPECT_LE(now() - started, (11 + 128 * 11) * 384 + sim::us(200));
  EXPECT_EQ(hcan2.State, HAL_CAN_STATE_LISTENING);
  EXPECT_EQ(HAL_RCC_CAN1_CLK_ENABLED, 2U);  // no second platform set-up
  // Once the line is ok, frames and commands flow again.
  sim::can_bus(2).set_line(sim::LineState::Ok);
  const size_t ins = board_frames(kInsulationId).size();
  run_for_ms(1300);
  EXPECT_GE(board_frames(kInsulationId).size(), ins + 2);
  send(2, "0A105695#2A00000000000000");
  run_for_ms(25);
  EXPECT_EQ(temp_min, 0x2AU);
  EXPECT_EQ(board_frames(kStatusId).size(), 1U);
  EXPECT_TRUE(error_handler_entries.empty());
  EXPECT_EQ(resets.size(), 1U);
}

TEST_F(CanLink, ShortedBusKeepsFailingWhileItLastsAndCan2IsRecoveredEveryTime) {
  open_gate();
  sim::can_bus(2).set_line(sim::LineState::Short);
  run_until_s(75.0);
  // About 44 s of frames: every 32 failures a bus-off, each one recovered.
  EXPECT_EQ(count_errors(2, "bus-off"), 2U);
  // Nothing the board sends completes while the short lasts, and it goes on
  // trying to the end: a failed frame at least every insulation period.
  const sim::Time shorted_at = seconds(31.0);
  for (const Seen &f : seen) {
    if (f.dir == sim::CanDir::Tx) {
      EXPECT_LT(f.t, shorted_at) << sim::format_frame(f.f);
    }
  }
  std::vector<sim::Time> failed;
  for (const Err &e : errors) {
    if (e.bus == 2 && e.kind == "bit") failed.push_back(e.t);
  }
  ASSERT_FALSE(failed.empty());
  EXPECT_LT(failed.front() - shorted_at, sim::ms(620));
  for (size_t i = 1; i < failed.size(); ++i) EXPECT_LT(failed[i] - failed[i - 1], sim::ms(620)) << i;
  EXPECT_LT(seconds(75.0) - failed.back(), sim::ms(620));
  EXPECT_EQ(sim::bxcan(2).bof(), false);
  EXPECT_TRUE(error_handler_entries.empty());
}

TEST_F(CanLink, AllMailboxesPendingRefusesSendsAndTheMainLoopCarriesOn) {
  // CAN2 never starts (CAN1's start fails too; it does not matter), and the
  // recovery's re-initialisation keeps failing until the fault clears.
  sim::fail_next("HAL_CAN_Start", 2);
  run_until_s(1.0);
  // A start that timed out leaves the controller in initialisation mode
  // behind a handle in its error state.
  ASSERT_EQ(hcan2.State, HAL_CAN_STATE_ERROR);
  EXPECT_TRUE(sim::bxcan(2).inak());
  sim::fail_next("HAL_CAN_Init", 1000);
  record_calls(true);
  run_until_s(45.0);
  // Initialised but in initialisation mode: three frames wait, the rest are refused.
  EXPECT_EQ(HAL_CAN_GetTxMailboxesFreeLevel(&hcan2), 0U);
  EXPECT_TRUE(board_frames(kInsulationId).empty());
  EXPECT_GT(thread_count("HAL_CAN_AddTxMessage"), 60U);
  // The loop keeps refreshing the watchdog well past its 32.8 s, and tries
  // CAN2 again once a second.
  EXPECT_EQ(resets.size(), 1U);
  EXPECT_TRUE(error_handler_entries.empty());
  sim::Time first_try = 0;
  for (const Call &c : calls) {
    if (c.op == "HAL_CAN_Init") {
      first_try = c.t;
      break;
    }
  }
  EXPECT_GT(first_try, sim::sec(6));  // the first pass of the main loop
  EXPECT_LT(first_try, sim::sec(7));
  // Once a second, each try late by at most a send's pause.
  const double tries = static_cast<double>(thread_count("HAL_CAN_Init"));
  EXPECT_LE(tries, static_cast<double>(1 + (sim::sec(45) - first_try) / sim::sec(1)));
  EXPECT_GE(tries, static_cast<double>((sim::sec(45) - first_try) / (sim::sec(1) + sim::ms(12))));
  // Commands are not heard meanwhile.
  send(2, "0A105695#2A00000000000000");
  run_for_ms(25);
  EXPECT_EQ(temp_min, 35U);
  // The fault goes away: within a second CAN2 is started, the stale frames
  // are dropped, and what goes out is current.
  sim::clear_faults();
  run_for_ms(1000);
  EXPECT_EQ(hcan2.State, HAL_CAN_STATE_LISTENING);
  EXPECT_EQ(HAL_CAN_GetTxMailboxesFreeLevel(&hcan2), 3U);
  const size_t sent_at_restart = board_frames(kInsulationId).size();
  EXPECT_LE(sent_at_restart, 1U);
  send(2, "0A105695#2A00000000000000");
  run_for_ms(25);
  EXPECT_EQ(temp_min, 0x2AU);
  EXPECT_EQ(board_frames(kStatusId).size(), 1U);
}

TEST_F(CanLink, Can2ThatKeepsFailingToStartIsParkedAndTriedAgainEverySecond) {
  // Both start-up starts and the first three of the recovery fail.
  sim::fail_next("HAL_CAN_Start", 5);
  record_calls(true);
  run_until_s(12.0);
  std::vector<std::pair<std::string, sim::Time>> seq;
  for (const Call &c : calls) {
    if (c.priority != sim::kThreadPriority || c.t < sim::sec(6)) continue;
    if (c.op == "HAL_CAN_Init" || c.op == "HAL_CAN_AbortTxRequest" || c.op == "HAL_CAN_Start") {
      seq.emplace_back(c.op, c.t);
    }
  }
  // Each failed attempt leaves the controller re-initialised, in
  // initialisation mode: off the bus, behind a usable handle.
  const std::vector<std::string> attempt = {"HAL_CAN_Init", "HAL_CAN_AbortTxRequest", "HAL_CAN_Start", "HAL_CAN_Init"};
  ASSERT_EQ(seq.size(), 3 * attempt.size() + 3);
  for (size_t i = 0; i < seq.size(); ++i) {
    EXPECT_EQ(seq[i].first, attempt[(i % 4) < 3 || i >= 12 ? i % 4 : 3]) << i;
  }
  // Once a second, late by at most a send's pause in the main loop.
  for (size_t a = 1; a < 4; ++a) {
    const sim::Time gap = seq[4 * a].second - seq[4 * (a - 1)].second;
    EXPECT_GE(gap, sim::sec(1)) << a;
    EXPECT_LE(gap, sim::sec(1) + sim::ms(12)) << a;
  }
  EXPECT_EQ(hcan2.State, HAL_CAN_STATE_LISTENING);
  EXPECT_TRUE(error_handler_entries.empty());
  send(2, "0A105695#2A00000000000000");
  run_until_s(31.5);
  EXPECT_EQ(rx_header2.ExtId, 0x0A105695U);
}

TEST_F(CanLink, Can2ThatFailedToStartIsStartedByTheFirstMainLoopPass) {
  sim::fail_next("HAL_CAN_Start", 2);
  run_until_s(8.0);
  EXPECT_EQ(hcan2.State, HAL_CAN_STATE_LISTENING);
  const auto ins = board_frames(kInsulationId);
  ASSERT_FALSE(ins.empty());
  EXPECT_LT(ins[0].t, sim::sec(7));
  // CAN1 stays as its failed start left it: nothing on CAN1 matters.
  EXPECT_EQ(hcan1.State, HAL_CAN_STATE_ERROR);
  EXPECT_TRUE(sim::bxcan(1).inak());
}

}  // namespace
