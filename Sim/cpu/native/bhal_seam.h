// The register seam on the host: a register is an access to the model that
// owns its address, and the core's own operations are the native CPU's.
//
// Same names as the chip's seam (Drivers/BoardHAL/Seam): the board layer is
// compiled unchanged against either, chosen by the include path.
#ifndef BHAL_SEAM_H
#define BHAL_SEAM_H

#include <stdint.h>

#include "core/bus.h"
#include "fields/iwdg.h"
#include "stm32f407.h"

namespace sim::native {
// Out of line: the kernel's service, and the accesses the inline path leaves
// to the bus (gated off, faults, the system control space, the watchdog's
// reload key, which ends a main-loop pass); the pages no clocked block
// answers come here too (bus_unpaged_read).
void serve();
uint32_t read_rest(uintptr_t addr, unsigned size);
void write_rest(uintptr_t addr, uint32_t value, unsigned size);
constexpr uint32_t kReloadKey = stm32f407::iwdg::kr::kReload;
void write_reload_key(unsigned size);

// Every access is a preemption point: what is due or pending is taken
// before it.
inline void preempt() {
  if (g_core_words.now >= g_core_words.service_at) serve();
}

inline const BusPage *direct(uintptr_t addr, unsigned size) { return bus_direct(addr, size); }

inline uint32_t read(uintptr_t addr, unsigned size) {
  preempt();
  const BusPage *pg = direct(addr, size);
  if (pg == nullptr) return read_rest(addr, size);
  return pg->read(pg->p, static_cast<uint32_t>(addr) - pg->base, size);
}

// A write is activity of the firmware's, but for the watchdog's reload key.
// The value is tested first: most writes' are known where they are inlined,
// and the test goes with them.
inline void write(uintptr_t addr, uint32_t value, unsigned size) {
  if (value == kReloadKey && addr == BHAL_IWDG_BASE) {  // KR
    write_reload_key(size);
    return;
  }
  preempt();
  const BusPage *pg = direct(addr, size);
  if (pg == nullptr) {
    write_rest(addr, value, size);
    return;
  }
  g_core_words.activity = true;
  pg->write(pg->p, static_cast<uint32_t>(addr) - pg->base, value, size);
}
}  // namespace sim::native

// A register of a block the layer addresses through a pointer at the chip's
// address: the object is never there, only its address is used. The member
// keeps the block's layout (and its offsets) as on the chip.
template <class T>
class HostRegister {
 public:
  HostRegister(const HostRegister &) = delete;
  HostRegister &operator=(const HostRegister &) = delete;

  operator T() const { return static_cast<T>(sim::native::read(addr(), sizeof(T))); }
  HostRegister &operator=(T v) {
    sim::native::write(addr(), v, sizeof(T));
    return *this;
  }
  HostRegister &operator|=(T v) { return *this = static_cast<T>(static_cast<T>(*this) | v); }
  HostRegister &operator&=(T v) { return *this = static_cast<T>(static_cast<T>(*this) & v); }
  HostRegister &operator^=(T v) { return *this = static_cast<T>(static_cast<T>(*this) ^ v); }

 private:
  uintptr_t addr() const { return reinterpret_cast<uintptr_t>(this); }
  T layout_;
};

typedef HostRegister<uint32_t> reg32;
typedef HostRegister<uint8_t> reg8;
static_assert(sizeof(reg32) == 4 && sizeof(reg8) == 1, "registers keep the chip's layout");

namespace bhal {
namespace core {
void dsb();
void isb();
void cpsid();
void cpsie();
void nop();
uint32_t ipsr();
uint32_t primask();
uint32_t bus_address(const volatile void *p);
}  // namespace core
}  // namespace bhal

#endif
