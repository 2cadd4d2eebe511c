// The insulation monitor's serial line into USART1 (PA10): characters of one
// start bit, 8 data bits and one stop bit, back to back at the monitor's baud
// rate. The monitor carries on across the board's resets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/fifo.h"
#include "core/time.h"

namespace sim {

enum class SerialFault { None, Framing, Noise };

class SerialLine {
 public:
  SerialLine();
  void defaults();
  // Characters waiting for the line at most: over a minute of it at 9600
  // baud, and more than one statement can carry. A sender faster than the
  // line loses what does not fit (trace "serial dropped COUNT") instead of
  // growing the queue without end.
  static constexpr size_t kMaxQueued = 65536;
  // The monitor sends these bytes back to back at its baud rate (9600, 8N1),
  // starting now or when its previous bytes are out.
  void send(const uint8_t *bytes, size_t count);
  // One character carrying that fault, queued like any other.
  void send_fault(SerialFault fault, uint8_t byte = 0x00);
  uint32_t baud() const { return baud_; }
  void set_baud(uint32_t baud) { baud_ = baud == 0 ? 9600 : baud; }
  Time bit_time() const;
  Time char_time() const { return 10 * bit_time(); }
  // When the last queued character has been sent (now when idle).
  Time busy_until() const;
  size_t queued() const { return queue_.size(); }

 private:
  struct Char {
    uint8_t byte;
    SerialFault fault;
  };
  static void on_char(void *ctx);
  void push(Char c);
  size_t room() const { return kMaxQueued - queue_.size(); }
  static void dropped(size_t count);
  uint32_t baud_ = 9600;
  Fifo<Char> queue_;
  Time last_end_ = 0;  // end of the last queued character
  int timer_;
};

SerialLine &monitor_line();

}  // namespace sim
