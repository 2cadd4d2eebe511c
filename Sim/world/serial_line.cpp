// Placeholder until the line model lands.
#include "serial_line.h"

namespace sim {

SerialLine &monitor_line() {
  static SerialLine line;
  return line;
}

void SerialLine::send(const uint8_t *, size_t) {}
void SerialLine::send_fault(SerialFault) {}

}  // namespace sim
