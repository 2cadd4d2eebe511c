// The board layer's operations as the simulator sees them. The host link
// wraps every call the firmware (or a test) makes into the layer
// (-Wl,--wrap=NAME): the call is logged, and `fail NAME` makes it fail,
// through the hardware condition under which the layer's own error path runs
// where the hardware has one (a ready flag that never rises, an
// acknowledgement that never comes), else by refusing the call.
//
// The layer itself is the chip's, unchanged; nothing here runs on the chip.
#include "ops_table.h"

#include "board_hal.h"
#include "core/ops.h"

namespace {

// Holds the hardware condition for the length of one failing call.
class Held {
 public:
  explicit Held(sim::HoldFn hold) : hold_(hold) {
    if (hold_ != nullptr) hold_(true);
  }
  ~Held() {
    if (hold_ != nullptr) hold_(false);
  }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;

 private:
  sim::HoldFn hold_;
};

// Calls are not activity of their own: the register accesses they make are
// (see the native CPU's main-loop pass).
template <class F>
HAL_StatusTypeDef status_op(const sim::OpSite &site, sim::HoldFn hold, F &&call) {
  if (sim::g_record_calls) sim::log_call(site.id());
  if (!(sim::g_faults_armed && sim::fault_take(site.id()))) return call();
  if (hold == nullptr) return HAL_ERROR;
  HAL_StatusTypeDef st;
  {
    Held held(hold);
    st = call();
  }
  // The condition the hardware offers did not stop this call (it found the
  // peripheral already where it wanted it): it fails all the same.
  return st == HAL_OK ? HAL_ERROR : st;
}

template <class F>
auto plain_op(const sim::OpSite &site, F &&call) {
  if (sim::g_record_calls) sim::log_call(site.id());
  return call();
}

}  // namespace

// Unwatched (nothing logged, and for a status operation no failure armed), a
// wrapper is one test and a jump to the layer's operation; the rest stays
// out of line.
#define BRENLO_OP_STATUS(name, params, args)                                            \
  extern "C" HAL_StatusTypeDef __real_##name params;                                    \
  static const sim::OpSite site_##name(#name);                                          \
  static const sim::HoldFn hold_##name = sim::hold_for(#name);                          \
  [[gnu::noinline]] static HAL_StatusTypeDef watched_##name params {                    \
    return status_op(site_##name, hold_##name, [&] { return __real_##name args; });     \
  }                                                                                     \
  extern "C" HAL_StatusTypeDef __wrap_##name params {                                   \
    if (__builtin_expect(sim::ops_watched(), 0)) return watched_##name args;            \
    return __real_##name args;                                                          \
  }
#define BRENLO_OP(ret, name, params, args)                                                          \
  extern "C" ret __real_##name params;                                                              \
  static const sim::OpSite site_##name(#name);                                                      \
  [[gnu::noinline, gnu::cold]] static ret watched_##name params {                                   \
    return plain_op(site_##name, [&] { return __real_##name args; });                               \
  }                                                                                                 \
  extern "C" ret __wrap_##name params {                                                             \
    if (__builtin_expect(sim::g_op_watch.record_calls, 0)) return watched_##name args;              \
    return __real_##name args;                                                                      \
  }

BRENLO_WRAPPED_OPS(BRENLO_OP_STATUS, BRENLO_OP)
