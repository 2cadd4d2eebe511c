// The board the fuzzers drive, every peripheral running, the converter
// included. It boots once, at the first input, through the states worth
// starting from, and keeps a snapshot of each; every input picks one with its
// first byte, starts from it and runs about a second of traffic under the
// invariant checker. Without snapshots in the simulator each input boots
// afresh to its state instead (slow, but the same inputs mean the same).
//
// Records of the outside world are shared by the targets: CAN traffic, line
// states, field inputs, resets and refused sends (can_record); the monitor's
// line (serial_record); the analogue inputs (analog_record); refused
// operations (fault_record). Each starts with an operation byte and a delay.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/kernel.h"
#include "core/ops.h"
#include "core/trace.h"
#include "ctrllink.h"
#include "invariants.h"
#include "oracle.h"
#include "models/adc.h"
#include "models/bxcan.h"
#include "stm32f4xx_it.h"
#include "tim.h"
#include "world/analog.h"
#include "world/can_bus.h"
#include "world/serial_line.h"
#include "world/world.h"

#if __has_include("core/snapshot.h")
#include "core/snapshot.h"
#define BRENLO_FUZZ_SNAPSHOTS 1
#else
#define BRENLO_FUZZ_SNAPSHOTS 0
#endif

namespace brenlo_fuzz {

class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  uint8_t u8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }

 private:
  const uint8_t *p_;
  size_t n_;
};

inline sim::Time us(int64_t v) { return v * (sim::kUnitsPerSecond / 1000000); }
inline sim::Time ms(int64_t v) { return v * (sim::kUnitsPerSecond / 1000); }

// When the last 8-byte window that begins with the identifier completed.
// A reset also ends the refusals still armed: they stand for a fault of the
// running board, and the start-up's calls have their own sweep
// (test_fault_injection.cpp), where a refusal the firmware tests stops it.
class Blocks : public sim::Observer {
 public:
  void on_serial(sim::Time t, uint8_t byte, std::string_view) override {
    for (int i = 0; i < 7; ++i) w_[i] = w_[i + 1];
    w_[7] = byte;
    if (++n_ >= 8 && w_[0] == 0xA5 && w_[1] == 0x5A && w_[2] == 0x08) last = t;
  }
  void on_reset(sim::Time t, sim::ResetCause) override {
    n_ = 0;
    last = t;
    sim::clear_faults();
  }
  sim::Time last = 0;

 private:
  uint8_t w_[8] = {};
  int n_ = 0;
};

// What the harness keeps beside each snapshot: the observers' own state.
// The checker looks into the board; the oracle sees only what the outside
// world sees (BRENLO_FUZZ_NO_ORACLE leaves it out, to weigh its cost).
struct Watch {
  brenlo_test::InvariantChecker check;
  brenlo_test::SafetyOracle oracle;
  Blocks blocks;
  bool ok() const { return check.ok() && oracle.ok(); }
};

class Board;
struct State {
  const char *name;
  int parent;  // -1: from power-on
  void (*reach)(Board &);
};

class Board {
 public:
  static constexpr sim::Time kTraffic = sim::kUnitsPerSecond;  // per input
  // 201 periodic ticks of 66.754 ms after the last accepted block. A block
  // that did not end on the reception's 8-byte rounds is taken only once the
  // line has stayed quiet for a while: two ticks at best, and inputs have
  // been found where it took five and a half.
  static constexpr int64_t kSilenceUs = (201 + 8) * 66754;

  static Board &get() {
    static Board b;
    return b;
  }
  static const std::vector<State> &states();

  // Starts an input from the state its first byte picks; traffic may run
  // until start() + kTraffic.
  void start(uint8_t pick);
  sim::Time traffic_end() const { return start_ + kTraffic; }
  bool more(const Reader &in) const { return !in.empty() && sim::kernel().now() < traffic_end(); }

  // Runs on, the invariants polled every 10 ms.
  void run_to(sim::Time t) {
    sim::Kernel &k = sim::kernel();
    while (k.now() < t) {
      const sim::Time step = k.now() + ms(10) < t ? k.now() + ms(10) : t;
      k.run_until(step);
      w.check.poll();
      if (oracle_) w.oracle.poll(k.now());
    }
  }
  // The caller injected a fault that costs answers in that interval.
  void excuse(sim::Time from, sim::Time to) {
    w.check.excuse(from, to);
    w.oracle.excuse(from, to);
  }
  void run_for(sim::Time d) { run_to(sim::kernel().now() + d); }
  // A record's delay, ended by the end of the traffic: what comes after is
  // the board's own doing, which finish() gives the time it needs.
  void run_gap(sim::Time d) {
    const sim::Time to = sim::kernel().now() + d;
    run_to(to < traffic_end() ? to : traffic_end());
  }
  // After each record: the monitor's silence is reported as it is.
  void check_monitor() {
    const sim::Time now = sim::kernel().now();
    if (now - w.blocks.last > us(kSilenceUs) && imd1_errorFlag == 0) {
      fail("no block for " + std::to_string(sim::to_seconds(now - w.blocks.last)) + " s, monitor not reported silent");
    }
    if (imd1_errorFlag != ((SWstatus & 0x04U) != 0 ? 1 : 0) && now > ms(100)) {
      // The status bit follows the flag on the next 1 ms tick at the latest.
      run_for(ms(1));
      if (imd1_errorFlag != ((SWstatus & 0x04U) != 0 ? 1 : 0)) fail("SWstatus bit 2 does not follow the silence flag");
    }
  }
  // Judges what is left, once every command sent has had its time to be
  // answered; a broken invariant is a finding.
  void finish() {
    run_for(brenlo_test::InvariantChecker::kAnswerDeadline + ms(10));
    w.check.finish();
    w.oracle.finish(sim::kernel().now());
    if (w.ok()) return;
    for (const std::string &v : w.check.violations()) std::fprintf(stderr, "invariant violated: %s\n", v.c_str());
    for (const std::string &v : w.oracle.violations()) std::fprintf(stderr, "invariant violated: oracle: %s\n", v.c_str());
    std::fprintf(stderr, "%s\n%s\n", w.check.summary().c_str(), w.oracle.summary().c_str());
    std::abort();
  }
  [[noreturn]] static void fail(const std::string &what) {
    std::fprintf(stderr, "invariant violated: %s\n", what.c_str());
    std::abort();
  }

  // For the boot steps: runs to t with the monitor sending a block every
  // 500 ms from the moment its reception is armed (1 s), or silent.
  void boot_to(sim::Time t, bool monitor);
  static void command(const uint8_t (&b)[8]);

  Watch w;

 private:
  Board() : oracle_(std::getenv("BRENLO_FUZZ_NO_ORACLE") == nullptr) {
    sim::kernel().add_observer(&w.check);
    if (oracle_) sim::kernel().add_observer(&w.oracle);
    sim::kernel().add_observer(&w.blocks);
  }
  void power_on();
  void reach(size_t i);

  sim::Time start_ = 0;
  bool oracle_;
#if BRENLO_FUZZ_SNAPSHOTS
  struct Saved {
    sim::Snapshot snap;
    Watch w;
  };
  std::vector<Saved> saved_;
#endif
};

inline void Board::power_on() {
  sim::clear_faults();
  w = Watch();
  sim::kernel().power_on();
  // Warm enough to read, different enough to tell apart.
  for (int i = 1; i <= 5; ++i) sim::analog().set_code(i, static_cast<uint16_t>(1200 + 250 * i));
}

inline void Board::boot_to(sim::Time t, bool monitor) {
  static const uint8_t block[8] = {0xA5, 0x5A, 0x08, 0x11, 0x22, 0x33, 0x44, 0x00};
  sim::Kernel &k = sim::kernel();
  while (k.now() < t) {
    if (monitor && k.now() >= ms(1200) && k.now() % ms(500) == 0) sim::monitor_line().send(block, 8);
    const sim::Time next = (k.now() / ms(500) + 1) * ms(500);
    run_to(next < t ? next : t);
  }
}

inline void Board::command(const uint8_t (&b)[8]) {
  sim::CanFrame f;
  f.id = CMD_FRAME_ID;
  f.ext = true;
  f.dlc = 8;
  for (int i = 0; i < 8; ++i) f.data[i] = b[i];
  sim::can_bus(2).send(f);
}

namespace steps {
constexpr uint8_t kCharge[8] = {35, C_ON, C_ON, 55, C_OFF, C_ON, 0x00, C_ON};
constexpr uint8_t kAcOff[8] = {35, C_OFF, 0, 55, 0, 0, 0, 0};
inline void first_pause(Board &b) { b.boot_to(ms(500), true); }
inline void second_pause(Board &b) { b.boot_to(ms(5500), true); }
inline void gate_closing(Board &b) { b.boot_to(ms(29900), true); }
inline void gate_open(Board &b) { b.boot_to(ms(30100), true); }
inline void charging(Board &b) {
  Board::command(kCharge);
  b.boot_to(sim::kernel().now() + ms(300), true);
}
inline void estop_latched(Board &b) {
  sim::world().set_input("USER_IN3", false);
  b.boot_to(sim::kernel().now() + ms(300), true);
}
// AC mains opens on the 31st order in a row.
inline void ac_off_orders(Board &b, int n) {
  for (int i = 0; i < n; ++i) {
    Board::command(kAcOff);
    b.run_for(ms(20));
  }
}
inline void ac_one_order_from_opening(Board &b) { ac_off_orders(b, 30); }
inline void ac_opened(Board &b) { ac_off_orders(b, 1); }
inline void monitor_nearly_silent(Board &b) { b.boot_to(sim::kernel().now() + ms(13300), false); }
inline void monitor_silent(Board &b) { b.boot_to(sim::kernel().now() + ms(1000), false); }
// The converter's next start refused: the acquisition stops, and the second
// fan decision from here (within the next second) starts it again.
inline void converter_stopped(Board &b) {
  sim::fail_next("HAL_ADC_Start_DMA", 1);
  b.w.check.excuse_temperatures(sim::kernel().now() + ms(4000));
  b.boot_to(sim::kernel().now() + ms(1500), true);
}
// A shorted CAN2 through failed sends (one attempt each) until the next
// failure takes it off the bus; the line stays shorted.
inline void can2_nearly_off_bus(Board &b) {
  sim::can_bus(2).set_line(sim::LineState::Short);
  const sim::Time give_up = sim::kernel().now() + ms(60000);
  while (sim::bxcan(2).tec() < 248 && sim::kernel().now() < give_up) b.boot_to(sim::kernel().now() + ms(100), true);
}
// From there the answer to a command, its line shorted once it is queued,
// takes CAN2 off the bus; its restart is refused, and the next one falls due
// within an input's second.
inline void can2_restart_due(Board &b) {
  sim::Kernel &k = sim::kernel();
  const auto queued = [] {
    for (int m = 0; m < 3; ++m) {
      if (sim::bxcan(2).mailbox(m).pending) return true;
    }
    return false;
  };
  sim::can_bus(2).set_line(sim::LineState::Ok);
  Board::command(kCharge);
  const sim::Time give_up = k.now() + ms(100);
  while (!queued() && k.now() < give_up) b.run_for(us(20));
  sim::can_bus(2).set_line(sim::LineState::Short);
  while (!sim::bxcan(2).bof() && k.now() < give_up) b.run_for(us(20));
  sim::fail_next("HAL_CAN_Start", 1);
  b.excuse(k.now() - brenlo_test::InvariantChecker::kAnswerDeadline, k.now() + ms(3000));
  b.boot_to(k.now() + ms(500), true);
}
}  // namespace steps

inline const std::vector<State> &Board::states() {
  // Parents before children.
  static const std::vector<State> s = {
      {"in the 1 s start-up pause", -1, steps::first_pause},
      {"late in the 5 s start-up pause", 0, steps::second_pause},
      {"just before the command gate opens", 1, steps::gate_closing},
      {"just after the command gate opened, the monitor talking", 2, steps::gate_open},
      {"gun 1 and gun 2 charging", 3, steps::charging},
      {"emergency stop latched while charging", 4, steps::estop_latched},
      {"AC mains one off order from opening", 3, steps::ac_one_order_from_opening},
      {"AC mains opened by 31 orders", 6, steps::ac_opened},
      {"monitor about to be reported silent", 3, steps::monitor_nearly_silent},
      {"monitor silent", 8, steps::monitor_silent},
      {"converter stopped, its restart due", 3, steps::converter_stopped},
      {"CAN2 one failed send from bus-off while charging, its line shorted", 4, steps::can2_nearly_off_bus},
      {"CAN2 off the bus, its first restart refused, the line shorted", 11, steps::can2_restart_due},
  };
  return s;
}

inline void Board::reach(size_t i) {
  const State &st = states()[i];
  if (st.parent < 0) {
    power_on();
  } else {
    reach(static_cast<size_t>(st.parent));
  }
  st.reach(*this);
}

inline void Board::start(uint8_t pick) {
  const size_t i = pick % states().size();
#if BRENLO_FUZZ_SNAPSHOTS
  if (saved_.empty()) {
    saved_.resize(states().size());
    for (size_t j = 0; j < states().size(); ++j) {
      const State &st = states()[j];
      if (st.parent < 0) {
        power_on();
      } else {
        sim::restore_board(saved_[static_cast<size_t>(st.parent)].snap);
        w = saved_[static_cast<size_t>(st.parent)].w;
      }
      st.reach(*this);
      if (!w.ok()) finish();  // a boot step itself broke a promise
      sim::save_board(saved_[j].snap);
      saved_[j].w = w;
      if (std::getenv("BRENLO_FUZZ_STATES") != nullptr) {
        std::fprintf(stderr, "state %zu at %.3f s: %s; %s\n", j, sim::to_seconds(sim::kernel().now()), st.name,
                     w.check.summary().c_str());
      }
    }
  }
  sim::restore_board(saved_[i].snap);
  w = saved_[i].w;
#else
  reach(i);
#endif
  start_ = sim::kernel().now();
  // An input replayed by hand shows what the board did from its state on.
  static sim::TraceWriter trace([](const std::string &l) { std::fprintf(stderr, "%s\n", l.c_str()); });
  static const bool traced = std::getenv("BRENLO_FUZZ_TRACE") != nullptr;
  if (traced) {
    sim::kernel().remove_observer(&trace);
    sim::kernel().add_observer(&trace);
  }
}

// The board, started from the state the input's first byte picks.
inline Board &begin(Reader &in) {
  Board &b = Board::get();
  b.start(in.u8());
  return b;
}

// --- Records --------------------------------------------------------------------

// What a burst repeats before any frame was sent.
inline sim::CanFrame first_burst() {
  sim::CanFrame f;
  f.id = CMD_FRAME_ID;
  f.ext = true;
  f.dlc = 8;
  return f;
}

// Any identifier, type, length and data; or the command identifier, one of
// the identifiers CAN2's filter lets through as well, or the board's own.
inline sim::CanFrame read_frame(uint8_t op, Reader &in) {
  sim::CanFrame f;
  const uint8_t flags = in.u8();
  f.ext = (flags & 1U) != 0;
  f.rtr = (flags & 2U) != 0;
  f.dlc = static_cast<uint8_t>(flags >> 4);  // 9..15 are clipped to 8 by the bus
  switch ((op >> 4) & 3U) {
    case 0:
      f.id = in.u32() & (f.ext ? 0x1FFFFFFFU : 0x7FFU);
      break;
    case 1:
      f.id = CMD_FRAME_ID;
      f.ext = true;
      break;
    case 2:
      f.id = (static_cast<uint32_t>(in.u8() & 7U) << 26) | (CMD_FRAME_ID & 0x03FFFFFFU);
      f.ext = true;
      break;
    default:
      f.id = (in.u8() & 1U) != 0 ? STATUS_FRAME_ID : INSULATION_FRAME_ID;
      f.ext = true;
      break;
  }
  const int n = f.dlc > 8 ? 8 : f.dlc;
  for (int i = 0; i < n; ++i) f.data[i] = in.u8();
  return f;
}

// Operation byte, a 16-bit delay in 20 us steps, the operation's bytes.
// Returns the delay.
inline sim::Time can_record(Board &b, Reader &in, sim::CanFrame &last) {
  using brenlo_test::InvariantChecker;
  const uint8_t op = in.u8();
  const sim::Time gap = us(20 * static_cast<int64_t>(in.u16()));
  const int bus = ((op >> 3) & 1U) != 0 ? 2 : 1;
  switch (op & 7U) {
    case 0:
    case 1:
    case 2:
    case 3:
      last = read_frame(op, in);
      sim::can_bus(bus).send(last);
      break;
    case 4: {
      const sim::LineState s[3] = {sim::LineState::Ok, sim::LineState::NoAck, sim::LineState::Short};
      sim::can_bus(bus).set_line(s[((op >> 4) & 0xFU) % 3]);
      break;
    }
    case 5:
      switch ((op >> 4) & 3U) {
        case 0:
        case 1:  // the emergency stop pressed (low) or released
          sim::world().set_input("USER_IN3", ((op >> 4) & 1U) != 0);
          break;
        case 2: {  // the next sends are refused, as with every mailbox pending
          sim::fail_next("HAL_CAN_AddTxMessage", static_cast<uint32_t>((op >> 6) + 1U));
          const sim::Time now = sim::kernel().now();
          b.excuse(now - InvariantChecker::kAnswerDeadline, now + ms(3000));
          break;
        }
        default:  // a reset from outside
          sim::kernel().external_reset();
          break;
      }
      break;
    case 6: {
      const char *labels[8] = {"USER_IN1", "USER_IN2", "USER_IN4", "USER_IN5",
                               "USER_IN6", "USER_IN7", "USER_IN8", "USER_IN9"};
      sim::world().set_input(labels[(op >> 4) & 7U], ((op >> 7) & 1U) != 0);
      break;
    }
    default:  // a burst of the last frame, back to back
      for (int i = 0; i <= (op >> 4); ++i) sim::can_bus(bus).send(last);
      break;
  }
  const sim::Time now = sim::kernel().now();
  if (sim::can_bus(2).line() != sim::LineState::Ok) {
    b.excuse(now - InvariantChecker::kAnswerDeadline, now + gap + InvariantChecker::kAnswerDeadline);
  }
  return gap;
}

// Operation byte, a 16-bit delay in 50 us steps, the operation's bytes: raw
// bytes, a block with the identifier, a line error, or a baud rate slightly
// or badly wrong.
inline sim::Time serial_record(Reader &in) {
  const uint8_t op = in.u8();
  const sim::Time gap = us(50 * static_cast<int64_t>(in.u16()));
  sim::SerialLine &line = sim::monitor_line();
  switch (op & 3U) {
    case 0: {
      uint8_t bytes[64];
      const int n = (op >> 2) + 1;
      for (int i = 0; i < n; ++i) bytes[i] = in.u8();
      line.send(bytes, static_cast<size_t>(n));
      break;
    }
    case 1: {
      uint8_t bytes[8] = {0xA5, 0x5A, 0x08, 0, 0, 0, 0, 0};
      for (int i = 3; i < 8; ++i) bytes[i] = in.u8();
      const int repeat = ((op >> 2) & 7U) + 1;
      for (int r = 0; r < repeat; ++r) line.send(bytes, 8);
      break;
    }
    case 2:
      line.send_fault(((op >> 2) & 1U) != 0 ? sim::SerialFault::Framing : sim::SerialFault::Noise, in.u8());
      break;
    default: {
      const uint32_t bauds[6] = {9600, 9500, 9700, 4800, 19200, 9600};
      line.set_baud(bauds[(op >> 2) % 6]);
      break;
    }
  }
  return gap;
}

// Operation byte, a 16-bit delay in 50 us steps: one input's code (12 bits
// and the top of the range), noise on every input, or a ripple.
inline sim::Time analog_record(Reader &in) {
  const uint8_t op = in.u8();
  const sim::Time gap = us(50 * static_cast<int64_t>(in.u16()));
  const int input = static_cast<int>((op >> 2) % 5U) + 1;
  switch (op & 3U) {
    case 0:
    case 1:
      sim::analog().set_code(input, static_cast<uint16_t>(in.u16() & 0x1FFFU));
      break;
    case 2: {
      const uint32_t amplitude = in.u8();
      sim::analog().set_noise(amplitude, in.u8());
      break;
    }
    default: {
      uint16_t codes[8];
      const size_t n = (op >> 5) + 1U;
      for (size_t i = 0; i < n; ++i) codes[i] = static_cast<uint16_t>(in.u16() & 0xFFFU);
      sim::analog().set_cycle(input, codes, (op & 0x10U) != 0 ? 0 : n);
      break;
    }
  }
  return gap;
}

// Operation byte, a 16-bit delay in 50 us steps: the next few calls of an
// operation the firmware calls while it runs are refused, or the converter
// overruns (its stream served late).
inline sim::Time fault_record(Board &b, Reader &in) {
  using brenlo_test::InvariantChecker;
  static const char *const kOps[8] = {"HAL_CAN_AddTxMessage", "HAL_ADC_Start_DMA",     "HAL_ADC_Stop_DMA",
                                      "HAL_UART_Receive_DMA", "HAL_UART_AbortReceive", "HAL_CAN_Init",
                                      "HAL_CAN_Start",        "HAL_IWDG_Refresh"};
  const uint8_t op = in.u8();
  const sim::Time gap = us(50 * static_cast<int64_t>(in.u16()));
  const uint32_t count = ((op >> 3) & 3U) + 1U;
  const int which = op & 7U;
  const sim::Time now = sim::kernel().now();
  if ((op & 0x20U) != 0) {
    sim::adc2().inject_overrun();
    return gap;
  }
  // Until CAN2's start-up set-up is done, a refused HAL_CAN_Init would hit
  // the start-up's calls, whose refusal stops the board by design (their
  // own sweep); the reset that began this start-up already ended those
  // armed before it.
  if (which == 5 && hcan2.State == HAL_CAN_STATE_RESET) return gap;
  sim::fail_next(kOps[which], count);
  // A refused send or restart of CAN2 costs the answers of the next seconds;
  // a refused converter start is retried at each fan decision.
  b.excuse(now - InvariantChecker::kAnswerDeadline, now + ms(3000));
  if (which == 1 || which == 2) b.w.check.excuse_temperatures(now + ms(1002) * static_cast<sim::Time>(count + 3));
  return gap;
}

}  // namespace brenlo_fuzz
