// The insulation monitor's serial link: blocks relayed into the insulation
// frame, the silence count, and reception through line faults and blocks that
// lose or gain a byte.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "ctrllink.h"
#include "main.h"
#include "models/tim.h"
#include "stm32f4xx_it.h"
#include "tim.h"
#include "usart.h"
#include "world/serial_line.h"

using namespace brenlo_test;

namespace {

using Bytes = std::vector<uint8_t>;
using Payload = std::array<uint8_t, 8>;

Bytes block(uint8_t id2, uint8_t s1, uint8_t e1, uint8_t s2, uint8_t e2, uint8_t validity) {
  return {0xA5, 0x5A, id2, s1, e1, s2, e2, validity};
}

// Block number k of a series: every byte tells which block it came from.
Bytes numbered(int k) {
  const auto b = static_cast<uint8_t>(k);
  return block(0x08, b, static_cast<uint8_t>(0x20 + k), static_cast<uint8_t>(0x40 + k),
               static_cast<uint8_t>(0x60 + k), k % 3 == 0 ? 0xFF : 0x00);
}

// What the insulation frame carries after accepting `b`.
Payload relayed(const Bytes &b) {
  const bool invalid = b[7] == 0xFF;
  return {b[3], b[4], static_cast<uint8_t>(invalid ? 0x00 : 0xE8), static_cast<uint8_t>(invalid ? 0x00 : 0x03),
          b[5], b[6], 0xE8, 0x03};
}

Payload insulation() {
  Payload p{};
  for (size_t i = 0; i < 8; ++i) p[i] = can2TX_msg[i];
  return p;
}

class Serial : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    find_tick();
  }
  // Runs into the first ticks and notes when TIM5 started.
  void find_tick() {
    run_until_s(0.9);
    const sim::Timer *t5 = sim::timer(5);
    ASSERT_NE(t5, nullptr);
    ASSERT_TRUE(t5->counter_enabled());
    period_ = t5->period();
    tick0_ = t5->next_update() - static_cast<sim::Time>(t5->updates() + 1) * period_;
  }
  // Time of periodic tick n, counted from the start of TIM5.
  sim::Time tick(double n) const { return tick0_ + static_cast<sim::Time>(n * static_cast<double>(period_)); }
  static sim::Time char_time() { return sim::monitor_line().char_time(); }
  static void send(const Bytes &b) { sim::monitor_line().send(b.data(), b.size()); }

  // Runs until t, one character time at a time, noting every change of the
  // insulation payload: the number of the series block it relays, or -1 for
  // anything that is not one of them.
  void follow_until(sim::Time t, int blocks) {
    std::vector<Bytes> series;
    for (int k = 1; k <= blocks; ++k) series.push_back(numbered(k));
    follow(t, series);
  }
  // The same for any list of blocks: their positions, counted from 1.
  void follow(sim::Time t, const std::vector<Bytes> &blocks) {
    while (now() < t) {
      run_until(std::min(t, now() + char_time()));
      const Payload p = insulation();
      if (p == last_) continue;
      last_ = p;
      int which = -1;
      for (size_t k = 0; k < blocks.size(); ++k) {
        if (relayed(blocks[k]) == p) which = static_cast<int>(k) + 1;
      }
      seen_.push_back(which);
    }
  }

  sim::Time tick0_ = 0;
  sim::Time period_ = 0;
  Payload last_{};
  std::vector<int> seen_;
};

// The reception starts about a second after the periodic tick.
constexpr double kListening = 20.0;  // in ticks: well after the start

TEST_F(Serial, TickPeriodAndTheReceptionStart) {
  EXPECT_EQ(period_, 1001 * 3201);
  run_until(tick(14));
  EXPECT_NE(huart1.RxState, HAL_UART_STATE_BUSY_RX);  // nothing listens before the start
  run_until(tick(kListening));
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX);
}

TEST_F(Serial, AcceptedBlocksAreRelayed) {
  struct Case {
    Bytes in;
    Payload out;
  };
  const Case cases[] = {
      {block(0x08, 0x11, 0x22, 0x33, 0x44, 0x00), {0x11, 0x22, 0xE8, 0x03, 0x33, 0x44, 0xE8, 0x03}},
      {block(0x08, 0x11, 0x22, 0x33, 0x44, 0xFF), {0x11, 0x22, 0x00, 0x00, 0x33, 0x44, 0xE8, 0x03}},
      // Only byte 7 marks monitor 1 invalid; nothing marks monitor 2.
      {block(0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F), {0xFF, 0xFF, 0xE8, 0x03, 0xFF, 0xFF, 0xE8, 0x03}},
      {block(0x08, 0x00, 0x01, 0x5A, 0xA5, 0xFE), {0x00, 0x01, 0xE8, 0x03, 0x5A, 0xA5, 0xE8, 0x03}},
  };
  run_until(tick(kListening) + period_ / 3);
  for (const Case &c : cases) {
    const sim::Time start = now();
    send(c.in);
    run_until(start + 8 * char_time());
    EXPECT_EQ(insulation(), c.out);
    EXPECT_EQ(imd1_timeouttick, 200U);
    // Well clear of the next tick for the next case.
    run_until(now() + 2 * period_);
  }
}

TEST_F(Serial, BlockWithoutTheIdentifierIsIgnored) {
  const Bytes good = block(0x08, 0x11, 0x22, 0x33, 0x44, 0x00);
  const Bytes wrong[] = {block(0x07, 0x11, 0x22, 0x33, 0x44, 0x00), {0xA4, 0x5A, 0x08, 1, 2, 3, 4, 0},
                         {0xA5, 0x5B, 0x08, 1, 2, 3, 4, 0}, {0x5A, 0xA5, 0x08, 1, 2, 3, 4, 0}};
  run_until(tick(kListening) + period_ / 3);
  send(good);
  run_until(now() + sim::ms(20));
  for (const Bytes &w : wrong) {
    // Gaps long enough for the line to count as quiet between blocks.
    run_until(now() + 3 * period_);
    const uint8_t count = imd1_timeouttick;
    send(w);
    run_until(now() + 9 * char_time());
    EXPECT_EQ(insulation(), relayed(good));
    EXPECT_LE(imd1_timeouttick, count);  // counted down by a tick at most
    EXPECT_GE(imd1_timeouttick + 1, count);
  }
  run_until(now() + 3 * period_);
  send(numbered(4));
  run_until(now() + 9 * char_time());
  EXPECT_EQ(insulation(), relayed(numbered(4)));
}

TEST_F(Serial, ZeroPayloadUntilTheFirstBlockAndTheBufferTailStaysZero) {
  run_until(tick(60));
  EXPECT_EQ(insulation(), Payload{});
  run_until(tick(110));  // the main loop sends from about tick 90 on
  EXPECT_EQ(insulation(), Payload{});
  // 12-byte transmissions with pauses the line counts as quiet: the
  // buffer's last four bytes are never written and every block is found.
  // (Back to back, the four bytes after each block would leave no boundary
  // that the next block confirms.)
  sim::Time at = now();
  for (int k = 1; k <= 6; ++k) {
    follow_until(at, 6);
    Bytes b = numbered(k);
    b.insert(b.end(), {0x01, 0x02, 0x03, 0x04});
    send(b);
    at = sim::monitor_line().busy_until() + sim::ms(200);
  }
  follow_until(at + sim::ms(700), 6);
  EXPECT_EQ(seen_, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  for (int i = 8; i < 12; ++i) EXPECT_EQ(ImdRx[i], 0U) << i;
  // On the bus: zeros until the first block, then the last block's payload.
  const std::vector<std::string> frames = trace_with("can2 tx 0A100102#");
  ASSERT_GE(frames.size(), 4U);
  EXPECT_NE(frames.front().find("#0000000000000000"), std::string::npos) << frames.front();
  std::string last = "#";
  for (uint8_t b : relayed(numbered(6))) {
    static const char *const hex = "0123456789ABCDEF";
    last += hex[b >> 4];
    last += hex[b & 15];
  }
  EXPECT_EQ(last, "#062600004666E803");
  EXPECT_NE(frames.back().find(last), std::string::npos) << frames.back();
}

TEST_F(Serial, SilentFromTick76WithoutABlock) {
  ASSERT_LT(now(), tick(14));
  for (int n : {14, 40, 75}) {
    run_until(tick(n + 0.5));
    EXPECT_EQ(imd1_errorFlag, 0U) << n;
    EXPECT_EQ(imd1_timeouttick, 75 - n) << n;
  }
  for (int n : {76, 77, 100}) {
    run_until(tick(n + 0.5));
    EXPECT_EQ(imd1_errorFlag, 1U) << n;
    EXPECT_EQ(imd1_timeouttick, 0U) << n;
  }
  EXPECT_NE(SWstatus & 0x04U, 0U);
}

TEST_F(Serial, BlockBetweenTicks100And101ClearsOn101AndSilenceReturnsOn301) {
  run_until(tick(100.3));
  send(numbered(1));
  run_until(tick(100.9));
  EXPECT_EQ(imd1_timeouttick, 200U);
  EXPECT_EQ(imd1_errorFlag, 1U);
  run_until(tick(101.5));
  EXPECT_EQ(imd1_errorFlag, 0U);
  EXPECT_EQ(imd1_timeouttick, 199U);
  run_until(tick(300.5));
  EXPECT_EQ(imd1_errorFlag, 0U);
  EXPECT_EQ(imd1_timeouttick, 0U);
  run_until(tick(301.5));
  EXPECT_EQ(imd1_errorFlag, 1U);
  // Silent, the frame keeps the last block's values.
  EXPECT_EQ(insulation(), relayed(numbered(1)));
  run_until(tick(320.5));
  EXPECT_EQ(imd1_errorFlag, 1U);
  EXPECT_EQ(insulation(), relayed(numbered(1)));
}

}  // namespace

// A disturbance in block 3 of six. Every payload the frame shows after the
// disturbed block is a true block of the series, acceptance resumes within
// two blocks, and every block from there on is accepted.
TEST_F(Serial, ReceptionRecoversFromDisturbances) {
  enum Kind { Framing, Noise, Lost, Extra, LateStart };
  struct Case {
    const char *name;
    Kind kind;
    bool gaps;
    int first_after;  // latest block accepted first after the disturbance
  };
  const Case cases[] = {
      {"framing, back to back", Framing, false, 4},       {"framing, gaps", Framing, true, 4},
      {"noise, back to back", Noise, false, 4},           {"noise, gaps", Noise, true, 4},
      {"lost byte, back to back", Lost, false, 5},        {"lost byte, gaps", Lost, true, 4},
      {"extra byte, back to back", Extra, false, 3},      {"extra byte, gaps", Extra, true, 3},
      {"starts mid-block, back to back", LateStart, false, 3}, {"starts mid-block, gaps", LateStart, true, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    seen_.clear();
    last_ = Payload{};
    run_until(tick(kListening) + period_ / 3);
    const sim::Time gap = c.gaps ? sim::ms(200) : 0;
    sim::Time at = now();
    if (c.kind == LateStart) {
      // The monitor comes up in the middle of a block: its last five bytes.
      const Bytes b = numbered(0);
      sim::monitor_line().send(b.data() + 3, 5);
      at = sim::monitor_line().busy_until() + gap;
    }
    for (int k = 1; k <= 6; ++k) {
      follow_until(at, 6);
      Bytes b = numbered(k);
      if (k == 3) {
        switch (c.kind) {
          case Framing:
          case Noise:
            sim::monitor_line().send(b.data(), 4);
            sim::monitor_line().send_fault(c.kind == Framing ? sim::SerialFault::Framing : sim::SerialFault::Noise,
                                           b[4]);
            sim::monitor_line().send(b.data() + 5, 3);
            b.clear();
            break;
          case Lost:
            b.erase(b.begin() + 5);
            break;
          case Extra:
            b.push_back(0x00);  // a stray character after the block
            break;
          case LateStart:
            break;
        }
      }
      if (!b.empty()) send(b);
      at = sim::monitor_line().busy_until() + gap;
    }
    follow_until(at + 3 * period_, 6);
    // Blocks 1 and 2 came before the disturbance.
    if (seen_.size() < 2U) {
      ADD_FAILURE() << "blocks 1 and 2 not relayed";
      continue;
    }
    EXPECT_EQ(seen_[0], 1);
    EXPECT_EQ(seen_[1], 2);
    // After it: true blocks only, from no later than two blocks on, and every
    // one of them. A block that lost a byte and is completed by the next
    // block's first byte passes the identifier check, as it always did: that
    // one payload is the only exception.
    std::vector<int> after(seen_.begin() + 2, seen_.end());
    if (!after.empty() && (after[0] == -1 || after[0] == 3) && c.kind == Lost) after.erase(after.begin());
    if (after.empty()) {
      ADD_FAILURE() << "nothing accepted after the disturbance";
      continue;
    }
    EXPECT_LE(after[0], c.first_after);
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i], after[0] + static_cast<int>(i)) << "payload " << i;
    }
    EXPECT_EQ(after.back(), 6);
    EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX);
  }
}

// Bytes that only look like the start of a block never join the next block:
// four bytes of a rejected block, or a start at the end of a stray run that
// the line leaves unfinished.
TEST_F(Serial, NoBlockIsBuiltOfARejectedBlockOrAnUnfinishedStart) {
  struct Case {
    const char *name;
    double first_at;
    Bytes first;
    double second_at;
  };
  const Case cases[] = {
      {"rejected block", 11.0, {0xA5, 0x5A, 0x07, 0x11, 0xA5, 0x5A, 0x08, 0x33}, 11.5},
      {"stray bytes", 10.0, {0x00, 0x00, 0x00, 0x00, 0x00, 0xA5, 0x5A, 0x08}, 10.2},
  };
  const Bytes second = {0xA5, 0x5A, 0x08, 0x01, 0x02, 0x03, 0x04, 0xFF};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    trace.lines.clear();
    SetUp();
    seen_.clear();
    last_ = Payload{};
    run_until_s(c.first_at);
    ASSERT_EQ(imd1_errorFlag, 1U);  // silent since start-up
    send(c.first);
    follow(seconds(c.second_at), {second});
    EXPECT_TRUE(seen_.empty());
    EXPECT_EQ(imd1_timeouttick, 0U);
    EXPECT_EQ(imd1_errorFlag, 1U);
    send(second);
    follow(now() + 9 * char_time(), {second});
    EXPECT_EQ(seen_, std::vector<int>{1});
    EXPECT_EQ(insulation(), (Payload{0x01, 0x02, 0x00, 0x00, 0x03, 0x04, 0xE8, 0x03}));
    EXPECT_EQ(imd1_timeouttick, 200U);
    follow(seconds(c.second_at + 0.7), {second});
    EXPECT_EQ(seen_, std::vector<int>{1});
    EXPECT_EQ(imd1_errorFlag, 0U);
    // What the main controller is told: zeros, then monitor 1's reading
    // marked invalid, never 1000.
    const std::vector<std::string> frames = trace_with("can2 tx 0A100102#");
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames.back().find("#010200000304E803"), std::string::npos) << frames.back();
    for (const std::string &f : frames) {
      EXPECT_TRUE(f.find("#0000000000000000") != std::string::npos ||
                  f.find("#010200000304E803") != std::string::npos)
          << f;
    }
  }
}

// The identifier inside bytes 1 to 7, at every offset (cut short at the
// block's end), of two blocks in a row that are accepted or that are both
// rejected, so that each look-alike is followed by another 8 bytes on. They
// arrive in step or right after a stray byte has put the stream out of step,
// back to back with their neighbours or with pauses. Only the blocks sent are
// relayed, each of them, in order. (At offset 1 the block no longer starts
// A5 5A; two such blocks in a row would be a true series of blocks one byte
// on, so only one block carries it.)
TEST_F(Serial, IdentifierInsideAPayloadNeverStartsABlock) {
  static const uint8_t kId[3] = {0xA5, 0x5A, 0x08};
  for (const bool accepted : {true, false}) {
    // An accepted block keeps its own identifier in bytes 0 to 2.
    for (int at = accepted ? 3 : 1; at <= 7; ++at) {
      for (const bool stray : {false, true}) {
        for (const bool gaps : {false, true}) {
          SCOPED_TRACE(testing::Message() << (accepted ? "accepted" : "rejected") << " block, identifier at " << at
                                          << (stray ? ", after a stray byte" : "") << (gaps ? ", pauses" : ""));
          TearDown();
          SetUp();
          seen_.clear();
          last_ = Payload{};
          std::vector<Bytes> series;
          for (int k = 1; k <= 6; ++k) series.push_back(numbered(k));
          const int twice = at == 1 ? 1 : 2;
          for (int k = 2; k < 2 + twice; ++k) {
            Bytes &x = series[static_cast<size_t>(k)];
            if (!accepted) x[2] = 0x07;
            for (int i = 0; i < 3 && at + i < 8; ++i) x[static_cast<size_t>(at + i)] = kId[i];
          }
          std::vector<int> want = {1, 2};
          for (int k = 3; k <= 6; ++k) {
            if (accepted || k > 2 + twice) want.push_back(k);
          }
          run_until(tick(kListening) + period_ / 3);
          sim::Time t = now();
          for (size_t k = 0; k < series.size(); ++k) {
            follow(t, series);
            Bytes b = series[k];
            if (stray && k == 1) b.push_back(0x00);
            send(b);
            t = sim::monitor_line().busy_until() + (gaps ? sim::ms(200) : 0);
          }
          follow(t + 3 * period_, series);
          EXPECT_EQ(seen_, want);
        }
      }
    }
  }
}

// A start that fails, at start-up or after a receive error, is made good by
// the periodic tick: blocks are accepted again a tick later.
TEST_F(Serial, FailedStartIsArmedAgainByTheTick) {
  struct Case {
    const char *name;
    bool at_start_up;
  };
  for (const Case c : {Case{"start-up", true}, Case{"after an error", false}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    BoardTest::SetUp();
    if (c.at_start_up) sim::fail_next("HAL_UART_Receive_DMA", 1);  // the start-up sequence's start
    find_tick();
    if (c.at_start_up) {
      run_until(tick(16.5));
    } else {
      run_until(tick(kListening + 0.2));
      // The handler's own request (refused while armed) and the callback's.
      sim::fail_next("HAL_UART_Receive_DMA", 2);
      sim::monitor_line().send_fault(sim::SerialFault::Framing);
      run_until(now() + 2 * char_time());
    }
    EXPECT_NE(huart1.RxState, HAL_UART_STATE_BUSY_RX);
    run_until(now() + period_);
    EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX);
    send(numbered(7));
    run_until(now() + 9 * char_time());
    EXPECT_EQ(insulation(), relayed(numbered(7)));
  }
}

// A block whose last byte is stored at the very instant of a periodic tick:
// the tick's interrupt is taken first, and it must not take the line for
// quiet while the round's completion is still pending behind it.
TEST_F(Serial, BlockEndingAtATickIsNotTakenForAQuietLine) {
  const sim::Time end = tick(30);
  run_until(end - 8 * char_time());
  send(numbered(1));
  run_until(end - 1);
  ASSERT_EQ(__HAL_DMA_GET_COUNTER(&hdma_usart1_rx), 1U);  // the 8th byte still to come
  run_until(end + 1);
  ASSERT_EQ(__HAL_DMA_GET_COUNTER(&hdma_usart1_rx), 8U);  // and stored by now
  follow_until(tick(33), 2);
  send(numbered(2));
  follow_until(tick(36), 2);
  EXPECT_EQ(seen_, (std::vector<int>{1, 2}));
}

namespace {

// Transmission k of a monitor that sends `length` bytes: a block, then bytes
// of its own that never look like a block start.
Bytes transmission(int k, int length) {
  Bytes b = numbered(k % 64);  // A5 never appears in the payload
  for (int i = 8; i < length; ++i) b.push_back(static_cast<uint8_t>(0xC0 + i));
  return b;
}

}  // namespace

// Monitors of any transmission length and period: every transmission's block
// is relayed, never fewer than the 8-byte boundaries counted from the start
// of the reception would relay, and the monitor is never reported silent.
// Each run starts with the tail of a transmission (none, or its last three
// bytes) at two phases of the periodic tick. A run from a whole transmission
// lasts past the silence time-out: a framer that relays only the first block
// is reported silent 13.4 s after it. From a tail only the first
// transmissions differ (back to back, 3 s hold every phase of the bytes
// against 8-byte boundaries many times over).
TEST_F(Serial, EveryTransmissionIsRelayedWhateverItsLengthAndPeriod) {
  const int lengths[] = {8, 9, 10, 12, 16};
  const double periods_ms[] = {0, 50, 75, 89, 100, 100.13, 200, 1000};  // 0: back to back
  struct Phase {
    double tick;
    int tail;
    double span;  // seconds
  };
  const Phase phases[] = {{kListening, 0, 14.0}, {kListening + 0.37, 3, 3.0}};
  for (const int length : lengths) {
    for (const double period_ms : periods_ms) {
      for (const Phase &ph : phases) {
        SCOPED_TRACE(testing::Message() << length << " bytes every " << period_ms << " ms, tail " << ph.tail);
        TearDown();
        SetUp();
        run_until(tick(ph.tick));
        const sim::Time t0 = now();
        const sim::Time step = period_ms > 0 ? seconds(period_ms / 1000.0) : length * char_time();
        const Bytes first = transmission(0, length);
        sim::monitor_line().send(first.data() + length - ph.tail, static_cast<size_t>(ph.tail));
        const sim::Time start = t0 + ph.tail * char_time();
        // What 8-byte boundaries from the first byte would relay.
        int fixed = 0;
        int got = 0;
        int n = 0;
        bool silent = false;
        for (int k = 1; start + (k - 1) * step < t0 + seconds(ph.span); ++k, ++n) {
          const sim::Time at = start + (k - 1) * step;
          if (now() < at) run_until(at);
          if (k == 1) send(transmission(k, length));
          if (period_ms == 0) {
            send(transmission(k + 1, length));  // queued behind it, no gap
          } else if (k > 1) {
            send(transmission(k, length));
          }
          if ((ph.tail + (k - 1) * length) % 8 == 0) ++fixed;
          run_until(at + 14 * char_time());
          if (insulation() == relayed(transmission(k, length))) ++got;
          silent = silent || imd1_errorFlag != 0U || (SWstatus & 0x04U) != 0U;
        }
        EXPECT_EQ(got, n) << "fixed boundaries: " << fixed;
        EXPECT_GE(got, fixed);
        EXPECT_FALSE(silent);
        EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX);
      }
    }
  }
}

// A receive error ends the reception at the faulty character: a block that
// ended just before it is relayed, a block holding it never is, and the next
// transmission is found again. 12-byte transmissions back to back,
// after a three-byte tail, so that a block's last bytes are still waiting for
// the next half round when the error strikes.
TEST_F(Serial, BlockRightBeforeAFaultyCharacterIsRelayed) {
  for (const sim::SerialFault fault : {sim::SerialFault::Framing, sim::SerialFault::Noise}) {
    // The block's last byte, or the first or last byte after it.
    for (const int faulty : {7, 8, 11}) {
      SCOPED_TRACE(testing::Message() << (fault == sim::SerialFault::Framing ? "framing" : "noise") << " on byte "
                                      << faulty);
      TearDown();
      SetUp();
      seen_.clear();
      last_ = Payload{};
      std::vector<Bytes> series;
      for (int k = 1; k <= 6; ++k) series.push_back(transmission(k, 12));
      run_until(tick(kListening) + period_ / 3);
      const Bytes tail = transmission(0, 12);
      sim::monitor_line().send(tail.data() + 9, 3);
      for (size_t k = 0; k < series.size(); ++k) {
        const Bytes &b = series[k];
        if (k == 2) {
          sim::monitor_line().send(b.data(), static_cast<size_t>(faulty));
          sim::monitor_line().send_fault(fault, b[static_cast<size_t>(faulty)]);
          sim::monitor_line().send(b.data() + faulty + 1, b.size() - static_cast<size_t>(faulty) - 1);
        } else {
          send(b);
        }
      }
      follow(sim::monitor_line().busy_until() + 3 * period_, series);
      if (faulty < 8) {
        EXPECT_EQ(seen_, (std::vector<int>{1, 2, 4, 5, 6}));
      } else {
        EXPECT_EQ(seen_, (std::vector<int>{1, 2, 3, 4, 5, 6}));
      }
      EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX);
    }
  }
}

// A sender faster than the line loses what the queue has no room for and
// says how much; what it kept still goes out, and room that frees up is
// taken again.
TEST_F(Serial, SenderFasterThanTheLineLosesTheOverflowAndSaysSo) {
  sim::SerialLine &line = sim::monitor_line();
  constexpr size_t kMax = sim::SerialLine::kMaxQueued;
  const sim::Time t0 = now();
  send(Bytes(kMax - 3, 0x00));
  send(numbered(1));  // 3 of its 8 bytes fit
  line.send_fault(sim::SerialFault::Noise);
  EXPECT_EQ(line.queued(), kMax);
  const std::string at = sim::format_time(t0);
  EXPECT_EQ(trace_with("serial dropped"), (std::vector<std::string>{at + " serial dropped 5", at + " serial dropped 1"}));
  EXPECT_EQ(line.busy_until(), t0 + static_cast<sim::Time>(kMax) * char_time());
  run_until(t0 + char_time() + 1);
  EXPECT_EQ(line.queued(), kMax - 1);
  send(Bytes{0x55});
  EXPECT_EQ(line.queued(), kMax);
  EXPECT_EQ(trace_with("serial dropped").size(), 2U);
}
