// The board's pin description (board_pins.h) against the board's pin map as
// the firmware's documentation gives it, typed here on its own: a pin moved,
// a role changed or a label added in the description fails here. Then the
// names derived from it, main.h's labels and the simulator's wiring, must
// follow it.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "board_pins.h"
#include "main.h"
#include "world/wiring.h"

namespace {

struct Pin {
  std::string label;
  std::string pin;  // as the pin map writes it: "PB14"
  std::string role;
  int rest;         // field inputs: the level while healthy
};

bool operator==(const Pin &a, const Pin &b) {
  return a.label == b.label && a.pin == b.pin && a.role == b.role && a.rest == b.rest;
}
std::ostream &operator<<(std::ostream &os, const Pin &p) {
  return os << p.label << " " << p.pin << " " << p.role << " rest " << p.rest;
}

// The pin map. Field inputs whose condition is raised by a low level
// (emergency stop, surge protector) rest high.
const std::vector<Pin> kPinMap = {
    {"USER_OUT1", "PB14", "Contactor", 0},  {"USER_OUT2", "PB15", "Contactor", 0},
    {"USER_OUT3", "PD8", "Contactor", 0},   {"USER_OUT4", "PD9", "Contactor", 0},
    {"USER_OUT5", "PD10", "Contactor", 0},  {"USER_OUT6", "PD11", "Contactor", 0},
    {"USER_OUT7", "PB10", "Contactor", 0},  {"heartbeat", "PE15", "PlainOutput", 0},
    {"test", "PB11", "PlainOutput", 0},     {"USER_IN1", "PA15", "FieldInput", 0},
    {"USER_IN2", "PC10", "FieldInput", 0},  {"USER_IN3", "PC11", "FieldInput", 1},
    {"USER_IN4", "PC12", "FieldInput", 0},  {"USER_IN5", "PD0", "FieldInput", 0},
    {"USER_IN6", "PD1", "FieldInput", 0},   {"USER_IN7", "PD2", "FieldInput", 1},
    {"USER_IN8", "PD3", "FieldInput", 0},   {"USER_IN9", "PD4", "FieldInput", 0},
    {"temp1", "PC0", "Analog", 0},          {"temp2", "PC1", "Analog", 0},
    {"temp3", "PC2", "Analog", 0},          {"temp4", "PC3", "Analog", 0},
    {"temp5", "PC4", "Analog", 0},          {"fan1", "PA1", "Fan", 0},
    {"fan2", "PA2", "Fan", 0},              {"blue1", "PA6", "Light", 0},
    {"green1", "PA7", "Light", 0},          {"red1", "PB0", "Light", 0},
    {"blue2", "PB7", "Light", 0},           {"green2", "PB8", "Light", 0},
    {"red2", "PB9", "Light", 0},            {"CAN1_RX", "PA11", "Can", 0},
    {"CAN1_TX", "PA12", "Can", 0},          {"CAN2_RX", "PB12", "Can", 0},
    {"CAN2_TX", "PB13", "Can", 0},          {"uart_rx", "PA9", "Serial", 0},
    {"uart_tx", "PA10", "Serial", 0},
};

#define STR_(x) #x
#define STR(x) STR_(x)

struct Described {
  Pin pin;
  unsigned port_index;
  unsigned number;
  uint32_t label_mask;  // main.h's <label>_Pin
  uintptr_t label_port;  // main.h's <label>_GPIO_Port
};
#define DESCRIBED(label)                                                                                            \
  Described{Pin{#label, std::string("P") + STR(BOARD_PORT_LETTER(label)) + STR(BOARD_PIN_NUMBER(label)),            \
                STR(BOARD_ROLE(label)), BOARD_REST_LEVEL(label)},                                                   \
            BOARD_PORT_INDEX(label), BOARD_PIN_NUMBER(label), label##_Pin,                                          \
            reinterpret_cast<uintptr_t>(label##_GPIO_Port)},
const std::vector<Described> kDescribed = {BOARD_EACH_PIN(DESCRIBED)};

TEST(BoardPins, DescriptionIsTheBoardsPinMap) {
  std::vector<Pin> described;
  for (const Described &d : kDescribed) described.push_back(d.pin);
  EXPECT_EQ(described, kPinMap);
}

TEST(BoardPins, NoTwoLabelsShareAPin) {
  std::set<std::pair<unsigned, unsigned>> seen;
  for (const Described &d : kDescribed) {
    EXPECT_LT(d.number, 16U) << d.pin;
    EXPECT_TRUE(seen.insert({d.port_index, d.number}).second) << d.pin;
  }
}

// main.h's labels are the description's pins, as the layer names them.
TEST(BoardPins, FirmwareLabelsFollowTheDescription) {
  for (const Described &d : kDescribed) {
    EXPECT_EQ(d.label_mask, 1U << d.number) << d.pin;
    EXPECT_EQ(d.label_port, BHAL_GPIOA_BASE + d.port_index * BHAL_GPIO_STRIDE) << d.pin;
  }
}

// The simulator's wiring: every labelled pin but the bus lines, in the
// description's order, and the bus lines as its routes.
TEST(BoardPins, WiringFollowsTheDescription) {
  size_t n = 0;
  const sim::PinLabel *labels = sim::pin_labels(&n);
  std::vector<std::string> wired, expected;
  for (size_t i = 0; i < n; ++i) {
    wired.push_back(std::string(labels[i].label) + " " + std::to_string(labels[i].port) + "." +
                    std::to_string(labels[i].pin) + " rest " + std::to_string(labels[i].healthy));
  }
  for (const Described &d : kDescribed) {
    if (d.pin.role == "Can" || d.pin.role == "Serial") continue;
    expected.push_back(d.pin.label + " " + std::to_string(d.port_index) + "." + std::to_string(d.number) + " rest " +
                       std::to_string(d.pin.rest));
  }
  EXPECT_EQ(wired, expected);

  const struct {
    sim::Signal signal;
    const char *pin;
  } routes[] = {{sim::Signal::Can1Rx, "PA11"}, {sim::Signal::Can1Tx, "PA12"}, {sim::Signal::Can2Rx, "PB12"},
                {sim::Signal::Can2Tx, "PB13"}, {sim::Signal::MonitorRx, "PA10"}};
  for (const auto &r : routes) {
    uint8_t port = 0, pin = 0;
    EXPECT_TRUE(sim::signal_pin(r.signal, &port, &pin)) << r.pin;
    EXPECT_EQ(std::string("P") + static_cast<char>('A' + port) + std::to_string(pin), r.pin);
  }
}

}  // namespace
