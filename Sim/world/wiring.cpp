#include "wiring.h"

#include <cstdint>

#include "board_hal_def.h"

namespace sim {

namespace {
constexpr uint8_t A = 0, B = 1, C = 2, D = 3, E = 4;
const PinLabel kLabels[] = {
    {"USER_OUT1", B, 14, PinRole::Contactor, 0}, {"USER_OUT2", B, 15, PinRole::Contactor, 0},
    {"USER_OUT3", D, 8, PinRole::Contactor, 0},  {"USER_OUT4", D, 9, PinRole::Contactor, 0},
    {"USER_OUT5", D, 10, PinRole::Contactor, 0}, {"USER_OUT6", D, 11, PinRole::Contactor, 0},
    {"USER_OUT7", B, 10, PinRole::Contactor, 0}, {"heartbeat", E, 15, PinRole::PlainOutput, 0},
    {"test", B, 11, PinRole::PlainOutput, 0},    {"USER_IN1", A, 15, PinRole::FieldInput, 0},
    {"USER_IN2", C, 10, PinRole::FieldInput, 0}, {"USER_IN3", C, 11, PinRole::FieldInput, 1},
    {"USER_IN4", C, 12, PinRole::FieldInput, 0}, {"USER_IN5", D, 0, PinRole::FieldInput, 0},
    {"USER_IN6", D, 1, PinRole::FieldInput, 0},  {"USER_IN7", D, 2, PinRole::FieldInput, 1},
    {"USER_IN8", D, 3, PinRole::FieldInput, 0},  {"USER_IN9", D, 4, PinRole::FieldInput, 0},
    {"temp1", C, 0, PinRole::Analog, 0},         {"temp2", C, 1, PinRole::Analog, 0},
    {"temp3", C, 2, PinRole::Analog, 0},         {"temp4", C, 3, PinRole::Analog, 0},
    {"temp5", C, 4, PinRole::Analog, 0},         {"fan1", A, 1, PinRole::Fan, 0},
    {"fan2", A, 2, PinRole::Fan, 0},             {"blue1", A, 6, PinRole::Light, 0},
    {"green1", A, 7, PinRole::Light, 0},         {"red1", B, 0, PinRole::Light, 0},
    {"blue2", B, 7, PinRole::Light, 0},          {"green2", B, 8, PinRole::Light, 0},
    {"red2", B, 9, PinRole::Light, 0},
};
}  // namespace

const PinLabel *pin_labels(size_t *count) {
  *count = sizeof kLabels / sizeof kLabels[0];
  return kLabels;
}

const PinLabel *find_label(std::string_view label) {
  for (const PinLabel &l : kLabels) {
    if (label == l.label) return &l;
  }
  return nullptr;
}

const PinLabel *label_at(uint8_t port, uint8_t pin) {
  for (const PinLabel &l : kLabels) {
    if (l.port == port && l.pin == pin &&
        (l.role == PinRole::Contactor || l.role == PinRole::PlainOutput || l.role == PinRole::FieldInput)) {
      return &l;
    }
  }
  return nullptr;
}

// Provisional: every signal connected, until the pin model checks the mux.
bool signal_routed(Signal) { return true; }

}  // namespace sim
