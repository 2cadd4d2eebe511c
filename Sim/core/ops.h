// Board-layer operations as the simulator sees them: every call can be
// logged in order and made to fail (Sim/cpu/native/ops.cpp wraps them).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel.h"

namespace sim {

int op_id(const char *name);
const char *op_name(int id);
// -1 when no operation of that name exists.
int find_op(const std::string &name);

// The next `count` calls of `name` return HAL_ERROR.
void fail_next(const std::string &name, uint32_t count);
// Empty when `fail NAME` can take effect; else the scenario error saying why
// it never can: the operation reports no status, or the firmware never calls
// it (the layer's own calls inside another operation are not the firmware's,
// and are not failed on the native CPU).
std::string fail_refusal(const std::string &name);
// The operations `fail` takes, in the order they registered.
std::vector<std::string> failable_ops();
void clear_faults();
bool fault_take(int id);
// Whether calls are logged, and whether any failure is armed: side by side,
// so that the wrapper of every hot operation tests both at once.
struct OpWatch {
  bool record_calls;
  bool faults_armed;
};
extern OpWatch g_op_watch __attribute__((visibility("hidden")));
inline bool ops_watched() {
  uint16_t both;
  std::memcpy(&both, &g_op_watch, sizeof both);
  return both != 0;
}
extern bool &g_faults_armed;
extern bool &g_record_calls;
void log_call(int id);

class OpSite {
 public:
  explicit OpSite(const char *name) : id_(op_id(name)) {}
  int id() const { return id_; }

 private:
  int id_;
};

}  // namespace sim
