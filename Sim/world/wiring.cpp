#include "wiring.h"

#include <cstdint>

#include "main.h"
#include "ports/pin_drive.h"
#include "ports/pin_mux.h"

namespace sim {

namespace {
// The firmware's own pin map (main.h) is the board's wiring: a label moved
// there moves here.
uint8_t port_of(const GPIO_TypeDef *p) {
  return static_cast<uint8_t>((reinterpret_cast<uintptr_t>(p) - BHAL_GPIOA_BASE) / BHAL_GPIO_STRIDE);
}
uint8_t pin_of(uint32_t mask) { return static_cast<uint8_t>(__builtin_ctz(mask)); }
#define BOARD_PIN(label, role, healthy) \
  PinLabel { #label, port_of(label##_GPIO_Port), pin_of(label##_Pin), PinRole::role, healthy }

const PinLabel *labels(size_t *count) {
  // Field inputs rest at their healthy level (USER_IN3 and USER_IN7 high).
  static const PinLabel l[] = {
      BOARD_PIN(USER_OUT1, Contactor, 0),  BOARD_PIN(USER_OUT2, Contactor, 0),  BOARD_PIN(USER_OUT3, Contactor, 0),
      BOARD_PIN(USER_OUT4, Contactor, 0),  BOARD_PIN(USER_OUT5, Contactor, 0),  BOARD_PIN(USER_OUT6, Contactor, 0),
      BOARD_PIN(USER_OUT7, Contactor, 0),  BOARD_PIN(heartbeat, PlainOutput, 0), BOARD_PIN(test, PlainOutput, 0),
      BOARD_PIN(USER_IN1, FieldInput, 0),  BOARD_PIN(USER_IN2, FieldInput, 0),  BOARD_PIN(USER_IN3, FieldInput, 1),
      BOARD_PIN(USER_IN4, FieldInput, 0),  BOARD_PIN(USER_IN5, FieldInput, 0),  BOARD_PIN(USER_IN6, FieldInput, 0),
      BOARD_PIN(USER_IN7, FieldInput, 1),  BOARD_PIN(USER_IN8, FieldInput, 0),  BOARD_PIN(USER_IN9, FieldInput, 0),
      BOARD_PIN(temp1, Analog, 0),         BOARD_PIN(temp2, Analog, 0),         BOARD_PIN(temp3, Analog, 0),
      BOARD_PIN(temp4, Analog, 0),         BOARD_PIN(temp5, Analog, 0),         BOARD_PIN(fan1, Fan, 0),
      BOARD_PIN(fan2, Fan, 0),             BOARD_PIN(blue1, Light, 0),          BOARD_PIN(green1, Light, 0),
      BOARD_PIN(red1, Light, 0),           BOARD_PIN(blue2, Light, 0),          BOARD_PIN(green2, Light, 0),
      BOARD_PIN(red2, Light, 0),
  };
  *count = sizeof l / sizeof l[0];
  return l;
}

// A board signal: the pin its line is wired to and the function it needs.
struct Route {
  uint8_t port, pin;
  int af;  // -1: the chip cannot put the signal on that pin
};
Route route(uint8_t port, uint8_t pin, PinSignal s) { return Route{port, pin, af_for(port, pin, s)}; }
#define BOARD_ROUTE(label, signal) route(port_of(label##_GPIO_Port), pin_of(label##_Pin), PinSignal::signal)

const Route &route_of(Signal s) {
  // The monitor's line reaches USART1's receiver at the pin main.h labels
  // uart_tx (its labels name the other pin's function).
  static const Route r[] = {BOARD_ROUTE(CAN1_RX, Can1Rx), BOARD_ROUTE(CAN1_TX, Can1Tx), BOARD_ROUTE(CAN2_RX, Can2Rx),
                            BOARD_ROUTE(CAN2_TX, Can2Tx), BOARD_ROUTE(uart_tx, Usart1Rx)};
  return r[static_cast<size_t>(s)];
}
}  // namespace

const PinLabel *pin_labels(size_t *count) { return labels(count); }

const PinLabel *find_label(std::string_view label) {
  size_t n = 0;
  const PinLabel *all = labels(&n);
  for (size_t i = 0; i < n; ++i) {
    if (label == all[i].label) return &all[i];
  }
  return nullptr;
}

const PinLabel *label_at(uint8_t port, uint8_t pin) {
  size_t n = 0;
  const PinLabel *all = labels(&n);
  for (size_t i = 0; i < n; ++i) {
    const PinLabel &l = all[i];
    if (l.port == port && l.pin == pin &&
        (l.role == PinRole::Contactor || l.role == PinRole::PlainOutput || l.role == PinRole::FieldInput)) {
      return &l;
    }
  }
  return nullptr;
}

const char *output_label(uint8_t port, uint8_t pin) {
  const PinLabel *l = label_at(port, pin);
  return l != nullptr && l->role != PinRole::FieldInput ? l->label : nullptr;
}

bool signal_routed(Signal s) {
  const Route &r = route_of(s);
  return r.af >= 0 && pin_carries(r.port, r.pin, static_cast<uint8_t>(r.af));
}

bool signal_pin(Signal s, uint8_t *port, uint8_t *pin) {
  const Route &r = route_of(s);
  *port = r.port;
  *pin = r.pin;
  return r.af >= 0;
}

}  // namespace sim
