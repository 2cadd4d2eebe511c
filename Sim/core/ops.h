// Board-layer operations as the simulator sees them: every call is a
// preemption point, can be logged in order, and can be made to fail.
#pragma once

#include <cstdint>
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
void clear_faults();
bool fault_take(int id);
extern bool g_faults_armed;
extern bool g_record_calls;
void log_call(int id);

class OpSite {
 public:
  explicit OpSite(const char *name) : id_(op_id(name)) {}
  int id() const { return id_; }

 private:
  int id_;
};

// An operation that changes something. True when an injected fault makes
// the call fail.
inline bool enter_op(const OpSite &site) {
  if (g_record_calls) log_call(site.id());
  Kernel &k = kernel();
  k.mark_activity();
  k.preempt();
  return g_faults_armed && fault_take(site.id());
}

// A status-returning operation that is not itself activity (the watchdog
// refresh at the top of every main-loop pass).
inline bool enter_op_quiet(const OpSite &site) {
  if (g_record_calls) log_call(site.id());
  kernel().preempt();
  return g_faults_armed && fault_take(site.id());
}

// A read: a preemption point, but no activity that keeps the loop busy.
inline void enter_query(const OpSite &site) {
  if (g_record_calls) log_call(site.id());
  kernel().preempt();
}

}  // namespace sim
