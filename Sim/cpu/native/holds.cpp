// Which hardware condition makes an operation fail: a model's switch, held
// for the length of the failing call.
#include <cstring>

#include "ops_table.h"

namespace sim {

namespace {
struct Route {
  const char *op;
  HoldFn hold;
};
// Operations without a hardware failure are refused instead (not listed).
const Route kRoutes[] = {
    {"", nullptr},
};
}  // namespace

HoldFn hold_for(const char *op) {
  for (const Route &r : kRoutes) {
    if (std::strcmp(r.op, op) == 0) return r.hold;
  }
  return nullptr;
}

}  // namespace sim
