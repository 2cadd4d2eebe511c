// Placeholder until the bus model lands.
#include "can_bus.h"

namespace sim {

CanBus &can_bus(int number) {
  static CanBus one(1), two(2);
  return number == 1 ? one : two;
}

void CanBus::send(const CanFrame &) {}
void CanBus::set_line(LineState state) { line_ = state; }

}  // namespace sim
