// What a test keeps of the CAN buses: each frame and each error as the
// observer hears of it, and frames written as text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/time.h"
#include "world/can_bus.h"

namespace brenlo_test {

struct CanSeen {
  sim::Time t;
  int bus;
  sim::CanDir dir;
  sim::CanFrame f;
};

struct CanErr {
  sim::Time t;
  int bus;
  std::string kind;
};

// "ID#DATA" as the tool writes it; a text that does not parse fails the test.
inline sim::CanFrame frame(const std::string &text) {
  sim::CanFrame f;
  EXPECT_TRUE(sim::parse_frame(text, f)) << text;
  return f;
}

}  // namespace brenlo_test
