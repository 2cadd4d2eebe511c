#include "can_bus.h"

#include <vector>

#include "core/kernel.h"
#include "core/snapshot.h"
#include "wiring.h"

namespace sim {

namespace {
// Bits after the CRC sequence: CRC delimiter, ACK slot and delimiter, EOF.
constexpr int kAfterCrc = 1 + 2 + 7;
constexpr int kIntermission = 3;
// Error flag, error delimiter, intermission.
constexpr int kErrorTail = 6 + 8 + kIntermission;
// A bus reads 11 recessive bits at the end of every frame or error frame
// (ACK delimiter and EOF, or the error delimiter, and the intermission).
constexpr int kRecessiveTail = 11;

void push(std::vector<uint8_t> &bits, uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i) bits.push_back(static_cast<uint8_t>((value >> i) & 1U));
}

// SOF to the end of the data field, before stuffing.
std::vector<uint8_t> raw_bits(const CanFrame &f) {
  std::vector<uint8_t> b;
  b.reserve(160);
  const uint32_t dlc = f.dlc > 8 ? 8U : f.dlc;
  push(b, 0, 1);  // SOF
  if (f.ext) {
    const uint32_t id = f.id & 0x1FFFFFFFU;
    push(b, id >> 18, 11);
    push(b, 1, 1);  // SRR
    push(b, 1, 1);  // IDE
    push(b, id & 0x3FFFFU, 18);
    push(b, f.rtr ? 1U : 0U, 1);
    push(b, 0, 2);  // r1, r0
  } else {
    push(b, f.id & 0x7FFU, 11);
    push(b, f.rtr ? 1U : 0U, 1);
    push(b, 0, 2);  // IDE, r0
  }
  push(b, dlc, 4);
  if (!f.rtr) {
    for (uint32_t i = 0; i < dlc; ++i) push(b, f.data[i], 8);
  }
  return b;
}

uint16_t crc15(const std::vector<uint8_t> &bits) {
  uint16_t crc = 0;
  for (uint8_t bit : bits) {
    const bool next = (bit ^ ((crc >> 14) & 1U)) != 0;
    crc = static_cast<uint16_t>((crc << 1) & 0x7FFFU);
    if (next) crc ^= 0x4599U;
  }
  return crc;
}

// The arbitration field as sent, with the IDE bit of a standard frame.
std::vector<uint8_t> arbitration_bits(const CanFrame &f) {
  std::vector<uint8_t> b;
  if (f.ext) {
    const uint32_t id = f.id & 0x1FFFFFFFU;
    push(b, id >> 18, 11);
    push(b, 1, 1);
    push(b, 1, 1);
    push(b, id & 0x3FFFFU, 18);
    push(b, f.rtr ? 1U : 0U, 1);
  } else {
    push(b, f.id & 0x7FFU, 11);
    push(b, f.rtr ? 1U : 0U, 1);
    push(b, 0, 1);
  }
  return b;
}
}  // namespace

uint16_t frame_crc(const CanFrame &frame) { return crc15(raw_bits(frame)); }

FrameBits frame_bits(const CanFrame &frame) {
  std::vector<uint8_t> bits = raw_bits(frame);
  push(bits, crc15(bits), 15);
  // After five equal bits the sender inserts one of the other level, which
  // itself starts the next run.
  int stuff = 0;
  int run = 0;
  uint8_t last = 2;
  for (uint8_t bit : bits) {
    if (bit == last) {
      ++run;
    } else {
      last = bit;
      run = 1;
    }
    if (run == 5) {
      ++stuff;
      last = static_cast<uint8_t>(1U - last);
      run = 1;
    }
  }
  FrameBits fb;
  fb.stuff_bits = stuff;
  fb.stuffed = static_cast<int>(bits.size()) + stuff;
  fb.to_eof = fb.stuffed + kAfterCrc;
  return fb;
}

int arbitration_compare(const CanFrame &a, const CanFrame &b) {
  const std::vector<uint8_t> x = arbitration_bits(a);
  const std::vector<uint8_t> y = arbitration_bits(b);
  const size_t n = x.size() < y.size() ? x.size() : y.size();
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;  // dominant (0) wins
  }
  return 0;
}

CanBus &can_bus(int number) {
  static CanBus one(1), two(2);
  return number == 1 ? one : two;
}

namespace {
// A controller's link: its bus, and its pins as the board's wiring routes
// them.
class BoardCanLink final : public CanLink {
 public:
  explicit BoardCanLink(int number) : number_(number) {}
  void attach(CanPort *port) override { bus().attach(port); }
  void kick() override { bus().kick(); }
  void port_gone() override { bus().port_gone(); }
  bool idle() const override { return bus().idle(); }
  Time free_at() const override { return bus().free_at(); }
  Time bit_time() const override { return bus().bit_time(); }
  bool shorted() const override { return bus().line() == LineState::Short; }
  bool rx_connected() const override { return signal_routed(number_ == 1 ? Signal::Can1Rx : Signal::Can2Rx); }
  bool tx_connected() const override { return signal_routed(number_ == 1 ? Signal::Can1Tx : Signal::Can2Tx); }

 private:
  CanBus &bus() const { return can_bus(number_); }
  int number_;
};
}  // namespace

CanLink &can_link(int number) {
  static BoardCanLink one(1), two(2);
  return number == 1 ? one : two;
}

static ResetHook can_bus_power_on(
    [] {
      can_bus(1).defaults();
      can_bus(2).defaults();
    },
    0, true);
static const SnapshotObject snap_can_bus1(can_bus(1)), snap_can_bus2(can_bus(2));

CanBus::CanBus(int number) : number_(number) { timer_ = kernel().add_timer(&CanBus::on_timer, this); }

void CanBus::defaults() {
  kernel().cancel(timer_);
  queue_.clear();
  line_ = LineState::Ok;
  phase_ = Phase::Idle;
  start_pending_ = false;
  end_ = free_ = 0;
}

Time CanBus::free_at() const { return phase_ == Phase::Idle ? kernel().now() : free_; }

void CanBus::send(const CanFrame &frame) {
  CanFrame f = frame;
  if (f.dlc > 8) f.dlc = 8;
  for (int i = f.rtr ? 0 : f.dlc; i < 8; ++i) f.data[i] = 0;
  if (queue_.size() >= kMaxQueued) {
    const Time t = kernel().now();
    const int n = number_;
    kernel().notify([&](Observer &o) { o.on_can_dropped(t, n, f); });
    return;
  }
  queue_.push_back(f);
  kick();
}

void CanBus::set_line(LineState state) {
  if (state == line_) return;
  line_ = state;
  // Scripted nodes hold their frames while the bus is shorted.
  if (state != LineState::Short) kick();
}

void CanBus::kick() {
  if (phase_ == Phase::Idle && !start_pending_) schedule_start(kernel().now());
}

void CanBus::schedule_start(Time at) {
  start_pending_ = true;
  kernel().schedule(timer_, at);
}

void CanBus::on_timer(void *ctx) {
  auto *b = static_cast<CanBus *>(ctx);
  switch (b->phase_) {
    case Phase::Idle:
      b->start();
      break;
    case Phase::Frame:
      b->finish();
      break;
    case Phase::Tail:
      b->go_idle();
      break;
  }
}

void CanBus::start() {
  start_pending_ = false;
  Kernel &k = kernel();
  const Time t = k.now();
  const bool node = !queue_.empty() && line_ != LineState::Short;
  CanFrame board;
  const bool mine = port_ != nullptr && port_->tx_candidate(board);
  if (!node && !mine) return;
  bool board_wins = mine;
  if (node && mine) {
    board_wins = arbitration_compare(board, queue_.front()) < 0;
    // One attempt: a lost arbitration ends it.
    if (!board_wins) port_->tx_result(CanPort::TxResult::Lost);
  }
  Time bt;
  int tail = kIntermission;
  if (board_wins) {
    who_ = Who::Board;
    frame_ = board;
    bt = port_->bit_time();
    const FrameBits fb = frame_bits(board);
    if (!port_->in_step() || line_ == LineState::Short || !port_->reads_back()) {
      // The first dominant bit does not read back.
      result_ = CanPort::TxResult::BitError;
      end_ = t + bt;
      tail = kErrorTail;
    } else if (line_ == LineState::NoAck) {
      result_ = CanPort::TxResult::NoAck;
      end_ = t + static_cast<Time>(fb.stuffed + 2) * bt;  // error flag after the ACK slot
      tail = kErrorTail;
    } else {
      result_ = CanPort::TxResult::Ok;
      end_ = t + static_cast<Time>(fb.to_eof) * bt;
    }
  } else {
    who_ = Who::Node;
    frame_ = queue_.front();
    bt = bit_time();
    const FrameBits fb = frame_bits(frame_);
    const bool acked = line_ == LineState::Ok ||
                       (port_ != nullptr && port_->listening() && port_->in_step() && port_->reads_back());
    if (acked) {
      result_ = CanPort::TxResult::Ok;
      end_ = t + static_cast<Time>(fb.to_eof) * bt;
    } else {
      result_ = CanPort::TxResult::NoAck;
      end_ = t + static_cast<Time>(fb.stuffed + 2) * bt;
      tail = kErrorTail;
    }
  }
  free_ = end_ + static_cast<Time>(tail) * bt;
  phase_ = Phase::Frame;
  k.schedule(timer_, end_);
  if (port_ != nullptr) port_->bus_busy();
}

void CanBus::finish() {
  Kernel &k = kernel();
  const Time t = k.now();
  const int n = number_;
  const CanFrame f = frame_;
  phase_ = Phase::Tail;
  k.schedule(timer_, free_);
  if (who_ == Who::Board) {
    if (result_ == CanPort::TxResult::Ok) {
      k.notify([&](Observer &o) { o.on_can(t, n, CanDir::Tx, f); });
    } else {
      const char *kind = result_ == CanPort::TxResult::NoAck ? "no-ack" : "bit";
      k.notify([&](Observer &o) { o.on_can_error(t, n, kind); });
    }
    if (port_ != nullptr) port_->tx_result(result_);
    return;
  }
  // A scripted node: one attempt when nobody acknowledges, else done.
  if (!queue_.empty()) queue_.pop_front();
  if (result_ != CanPort::TxResult::Ok) return;
  k.notify([&](Observer &o) { o.on_can(t, n, CanDir::Rx, f); });
  if (port_ != nullptr && port_->listening()) {
    if (port_->in_step()) {
      port_->rx_frame(f);
    } else {
      port_->rx_error();
    }
  }
}

void CanBus::go_idle() {
  phase_ = Phase::Idle;
  const Time bt = who_ == Who::Board && port_ != nullptr ? port_->bit_time() : bit_time();
  if (port_ != nullptr) port_->bus_idle(free_ - static_cast<Time>(kRecessiveTail) * bt);
  start();
}

void CanBus::port_gone() {
  if (phase_ != Phase::Frame || who_ != Who::Board) return;
  // The receivers see the frame break off and signal an error.
  Kernel &k = kernel();
  phase_ = Phase::Tail;
  who_ = Who::Node;  // the tail runs at the bus's own rate
  free_ = k.now() + static_cast<Time>(kErrorTail) * bit_time();
  k.schedule(timer_, free_);
}

}  // namespace sim
