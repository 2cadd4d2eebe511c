// The two CAN buses outside the board, with the other nodes on them.
#pragma once

#include <cstdint>

#include "core/events.h"

namespace sim {

enum class LineState { Ok, NoAck, Short };

class CanBus {
 public:
  explicit CanBus(int number) : number_(number) {}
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

 private:
  int number_;
  LineState line_ = LineState::Ok;
};

// Buses 1 and 2.
CanBus &can_bus(int number);

}  // namespace sim
