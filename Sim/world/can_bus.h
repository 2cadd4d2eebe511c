// The two CAN buses outside the board, with the other nodes on them.
//
// A bus carries one frame at a time. Whoever waits when it falls idle starts
// together and the arbitration field decides (lowest identifier wins, a
// standard frame before an extended one of the same base identifier). The
// board's controller reaches the bus through a CanPort; the other nodes are
// scripted: their frames wait until they win, as a node with automatic
// retransmission would.
//
// Line states: `ok` (the main controller is there and acknowledges),
// `no-ack` (nobody but the board acknowledges), `short` (the two wires are
// shorted together: the bus reads recessive whatever anyone drives, so every
// transmission meets a bit error on its first dominant bit, while idle
// detection and bus-off recovery still see recessive bits).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/can_link.h"
#include "core/events.h"
#include "core/fifo.h"
#include "core/time.h"

namespace sim {

enum class LineState { Ok, NoAck, Short };

// Bits of a frame on the bus, stuff bits included.
struct FrameBits {
  int stuffed;     // SOF to the end of the CRC sequence, as sent
  int stuff_bits;  // of which stuff bits
  int to_eof;      // SOF to the end of end-of-frame
};
FrameBits frame_bits(const CanFrame &frame);
// The 15-bit CRC of the frame's destuffed bits from SOF to the data.
uint16_t frame_crc(const CanFrame &frame);

class CanBus {
 public:
  // Frames the other nodes hold for the bus at most: 26 s of the shortest
  // frames back to back. A frame sent while as many wait is dropped (trace
  // "canN dropped FRAME") instead of growing the queue without end.
  static constexpr size_t kMaxQueued = 65536;
  explicit CanBus(int number);
  int number() const { return number_; }
  // Another node sends this frame, starting now or as soon as the bus is
  // free. It completes on the bus (trace "rx") whether or not the board takes
  // it.
  void send(const CanFrame &frame);
  // ok: the main controller is there and acknowledges; no-ack: no other node
  // acknowledges; short: every transmission meets bit errors.
  void set_line(LineState state);
  LineState line() const { return line_; }
  // Nominal bit rate of the bus.
  uint32_t bitrate() const { return 125000; }
  Time bit_time() const { return kUnitsPerSecond / bitrate(); }

  // The board's controller on this bus.
  void attach(CanPort *port) { port_ = port; }
  // The controller has something to send.
  void kick();
  // The controller was reset or left the bus: its frame in progress is cut.
  void port_gone();
  // No frame (or error frame) is on the bus now.
  bool idle() const { return phase_ == Phase::Idle; }
  // When the bus next falls idle (now when it is idle).
  Time free_at() const;
  size_t queued() const { return queue_.size(); }
  // Power-on: no frames queued, line ok.
  void defaults();

 private:
  enum class Phase { Idle, Frame, Tail };
  enum class Who { Node, Board };
  static void on_timer(void *ctx);
  void start();
  void finish();
  void go_idle();
  void schedule_start(Time at);

  int number_;
  LineState line_ = LineState::Ok;
  Fifo<CanFrame> queue_;
  CanPort *port_ = nullptr;
  Phase phase_ = Phase::Idle;
  Who who_ = Who::Node;
  CanFrame frame_;
  CanPort::TxResult result_ = CanPort::TxResult::Ok;
  Time end_ = 0;   // when the current frame ends or fails
  Time free_ = 0;  // end of its intermission
  bool start_pending_ = false;
  int timer_;
};

// Buses 1 and 2.
CanBus &can_bus(int number);

}  // namespace sim
