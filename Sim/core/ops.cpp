/*
 * Gives each board operation a numeric id and keeps a count of the failures it still has to hand
 * out. Counts are set by name through fail_next and used up by id through fault_take, while
 * log_call reports a call to the kernel's observers. The running total g_outstanding equals the
 * sum of all counts, early ones included, and drives the armed flag that ops_watched reads. The
 * end of the code registers this fault state with board snapshots.
 */
#include "ops.h"

#include <map>

#include "ops_table.h"
#include "snapshot.h"

namespace sim {

OpWatch g_op_watch = {false, false};
static_assert(sizeof(OpWatch) == 2, "one 16-bit test covers both flags");
bool &g_faults_armed = g_op_watch.faults_armed;
bool &g_record_calls = g_op_watch.record_calls;
static uint64_t g_outstanding = 0;  // failures still to hand out

namespace {
// An id is an index into both names and fail_counts, so the two must grow together.
struct Registry {
  std::vector<std::string> names;
  std::map<std::string, int> ids;
  std::vector<uint32_t> fail_counts;
  std::map<std::string, uint32_t> early;  // armed before the op registered
};
// Built on first use, so static initialisers elsewhere can register operations in whatever order
// they run.
Registry &registry() {
  static Registry r;
  return r;
}
}  // namespace

int op_id(const char *name) {
  Registry &r = registry();
  auto it = r.ids.find(name);
  if (it != r.ids.end()) return it->second;
  const int id = static_cast<int>(r.names.size());
  r.names.emplace_back(name);
  r.ids[name] = id;
  // A count armed early moves to the new id; g_outstanding already includes it and must not be
  // raised again.
  uint32_t pending = 0;
  auto e = r.early.find(name);
  if (e != r.early.end()) {
    pending = e->second;
    r.early.erase(e);
  }
  r.fail_counts.push_back(pending);
  return id;
}

// The pointer refers into the registry and may dangle once another new name registers; id is not
// range-checked.
const char *op_name(int id) { return registry().names[static_cast<size_t>(id)].c_str(); }

int find_op(const std::string &name) {
  Registry &r = registry();
  auto it = r.ids.find(name);
  return it == r.ids.end() ? -1 : it->second;
}

// Replaces the count rather than adding to it: with 5 outstanding and a slot of 2, a count of 3
// gives 5 - 2 + 3 = 6. A count of 0 disarms the name.
void fail_next(const std::string &name, uint32_t count) {
  Registry &r = registry();
  auto it = r.ids.find(name);
  uint32_t &slot = it == r.ids.end() ? r.early[name] : r.fail_counts[static_cast<size_t>(it->second)];
  g_outstanding -= slot;
  slot = count;
  g_outstanding += count;
  g_faults_armed = g_outstanding != 0;
}

namespace {
// Status operations the firmware never calls itself, with the ones of its
// calls that reach them inside the layer. Kept equal to the firmware's
// references by a test.
struct LayerOnly {
  const char *op;
  const char *inside;  // nullptr: nothing the firmware calls reaches it
};
const LayerOnly kLayerOnly[] = {
    {"HAL_InitTick", "HAL_Init and HAL_RCC_ClockConfig"},
    {"HAL_DMA_Start_IT", "HAL_UART_Receive_DMA and HAL_ADC_Start_DMA"},
    {"HAL_DMA_Abort", "HAL_ADC_Stop_DMA and HAL_UART_IRQHandler"},
    {"HAL_UART_AbortReceive", nullptr},
    {"HAL_CAN_DeInit", nullptr},
    {"HAL_CAN_Stop", nullptr},
    {"HAL_CAN_DeactivateNotification", nullptr},
    {"HAL_TIM_Base_Stop_IT", nullptr},
    {"HAL_RTC_GetTime", nullptr},
    {"HAL_RTC_GetDate", nullptr},
};
}  // namespace

std::string fail_refusal(const std::string &name) {
  if (!can_fail(name.c_str())) {
    if (find_op(name) < 0) return "unknown operation '" + name + "'";
    return "operation '" + name + "' reports no status and cannot fail (brenlo-sim --help lists those that can)";
  }
  for (const LayerOnly &l : kLayerOnly) {
    if (name != l.op) continue;
    std::string why = "cannot fail " + name + ": the firmware never calls " + name;
    if (l.inside != nullptr) why += std::string(" (the board layer calls it inside ") + l.inside + ")";
    return why;
  }
  return "";
}

std::vector<std::string> failable_ops() {
  std::vector<std::string> out;
  for (const std::string &op : registry().names) {
    if (fail_refusal(op).empty()) out.push_back(op);
  }
  return out;
}

void clear_faults() {
  Registry &r = registry();
  // Zeroed in place, since existing ids still index this vector.
  for (uint32_t &c : r.fail_counts) c = 0;
  r.early.clear();
  g_outstanding = 0;
  g_faults_armed = false;
}

bool fault_take(int id) {
  uint32_t &c = registry().fail_counts[static_cast<size_t>(id)];
  if (c == 0) return false;
  --c;
  // The flag drops only with the last failure of all operations, so one armed early keeps it set.
  if (--g_outstanding == 0) g_faults_armed = false;
  return true;
}

void log_call(int id) {
  Kernel &k = kernel();
  const Time t = k.now();
  const char *name = op_name(id);
  k.notify([&](Observer &o) { o.on_call(t, name); });
}

}  // namespace sim

namespace sim {
namespace {
// What board snapshots keep of fault injection: the failures still to hand
// out. Names armed before registering stay few; copied only when changed.
struct FaultState {
  std::vector<uint32_t> fail_counts;
  std::map<std::string, uint32_t> early;
  uint64_t outstanding = 0;
  bool armed = false;
};
void save_faults(FaultState &s) {
  const Registry &r = registry();
  s.fail_counts = r.fail_counts;
  if (s.early != r.early) s.early = r.early;
  s.outstanding = g_outstanding;
  s.armed = g_faults_armed;
}
void restore_faults(const FaultState &s) {
  Registry &r = registry();
  r.fail_counts = s.fail_counts;
  if (r.early != s.early) r.early = s.early;
  g_outstanding = s.outstanding;
  g_faults_armed = s.armed;
}
// The comma expression makes registration run as part of initialising this constant.
const bool faults_saved = (snapshot_state<FaultState>(&save_faults, &restore_faults), true);
}  // namespace
}  // namespace sim
