#include "reset.h"

#include <algorithm>

#include "firmware_sections.h"

namespace sim {

namespace {
// Pristine copy of the firmware's initialised data, taken before it first
// runs: what the target's reset entry copies from flash.
std::vector<unsigned char> &pristine_data() {
  static std::vector<unsigned char> copy;
  return copy;
}

// Byte loops that the address sanitizer leaves alone: the sections hold its
// red zones between the firmware's variables, and those bytes are copied too.
__attribute__((no_sanitize("address"))) void copy_bytes(unsigned char *dst, const unsigned char *src, size_t n) {
  volatile unsigned char *d = dst;
  for (size_t i = 0; i < n; ++i) d[i] = src[i];
}

__attribute__((no_sanitize("address"))) void zero_bytes(unsigned char *dst, size_t n) {
  volatile unsigned char *d = dst;
  for (size_t i = 0; i < n; ++i) d[i] = 0;
}

// Taken at static initialisation, before any firmware code could run.
struct PristineSnapshot {
  PristineSnapshot() { ResetControl::restore_firmware_memory(); }
} pristine_snapshot;
}  // namespace

void ResetControl::restore_firmware_memory() {
  if (__start_fw_data != nullptr && __stop_fw_data != nullptr) {
    auto &copy = pristine_data();
    const size_t n = static_cast<size_t>(__stop_fw_data - __start_fw_data);
    if (copy.size() != n) {
      copy.resize(n);
      copy_bytes(copy.data(), __start_fw_data, n);
    } else {
      copy_bytes(__start_fw_data, copy.data(), n);
    }
  }
  if (__start_fw_bss != nullptr && __stop_fw_bss != nullptr) {
    zero_bytes(__start_fw_bss, static_cast<size_t>(__stop_fw_bss - __start_fw_bss));
  }
}

void ResetControl::add(std::vector<OrderedHook> &hooks, Hook fn, int order) {
  hooks.push_back({fn, order});
  std::stable_sort(hooks.begin(), hooks.end(), [](const OrderedHook &a, const OrderedHook &b) { return a.order < b.order; });
}

void ResetControl::add_reset_hook(Hook fn, int order) { add(reset_hooks_, fn, order); }
void ResetControl::add_world_hook(Hook fn, int order) { add(world_hooks_, fn, order); }

void ResetControl::run_reset_hooks() const {
  for (const OrderedHook &h : reset_hooks_) h.fn();
}

void ResetControl::run_world_hooks() const {
  for (const OrderedHook &h : world_hooks_) h.fn();
}

}  // namespace sim
