#include "wiring.h"

#include <cstdint>

#include "board_pins.h"
#include "ports/pin_drive.h"
#include "ports/pin_mux.h"

namespace sim {

namespace {
// The board's pin description (board_pins.h) is the board's wiring: a pin
// moved there moves here. The lines of the buses and the monitor are routes
// (below), not labels.
#define WIRED_PIN(label) WIRED_PIN_(label, BOARD_ROLE(label))
#define WIRED_PIN_(label, role) WIRED_PIN__(label, role)
#define WIRED_PIN__(label, role) WIRED_##role(label)
#define WIRED_LABEL(label, role)                                                                                   \
  PinLabel{#label, BOARD_PORT_INDEX(label), BOARD_PIN_NUMBER(label), PinRole::role, BOARD_REST_LEVEL(label)},
#define WIRED_Contactor(label) WIRED_LABEL(label, Contactor)
#define WIRED_PlainOutput(label) WIRED_LABEL(label, PlainOutput)
#define WIRED_FieldInput(label) WIRED_LABEL(label, FieldInput)
#define WIRED_Analog(label) WIRED_LABEL(label, Analog)
#define WIRED_Fan(label) WIRED_LABEL(label, Fan)
#define WIRED_Light(label) WIRED_LABEL(label, Light)
#define WIRED_Can(label)
#define WIRED_Serial(label)

const PinLabel *labels(size_t *count) {
  static const PinLabel l[] = {BOARD_EACH_PIN(WIRED_PIN)};
  *count = sizeof l / sizeof l[0];
  return l;
}

// A board signal: the pin its line is wired to and the function it needs.
struct Route {
  uint8_t port, pin;
  int af;  // -1: the chip cannot put the signal on that pin
};
Route route(uint8_t port, uint8_t pin, PinSignal s) { return Route{port, pin, af_for(port, pin, s)}; }
#define BOARD_ROUTE(label, signal) route(BOARD_PORT_INDEX(label), BOARD_PIN_NUMBER(label), PinSignal::signal)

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
