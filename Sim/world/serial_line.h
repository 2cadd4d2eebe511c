// The insulation monitor's serial line into USART1 (PA10).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

enum class SerialFault { None, Framing, Noise };

class SerialLine {
 public:
  // The monitor sends these bytes back to back at its baud rate (9600, 8N1),
  // starting now or when its previous bytes are out.
  void send(const uint8_t *bytes, size_t count);
  // One character carrying that fault.
  void send_fault(SerialFault fault);
  uint32_t baud() const { return baud_; }
  void set_baud(uint32_t baud) { baud_ = baud; }

 private:
  uint32_t baud_ = 9600;
};

SerialLine &monitor_line();

}  // namespace sim
