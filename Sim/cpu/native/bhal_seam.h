// The register seam on the host: a register is an access to the model that
// owns its address, and the core's own operations are the native CPU's.
//
// Same names as the chip's seam (Drivers/BoardHAL/Seam): the board layer is
// compiled unchanged against either, chosen by the include path.
#ifndef BHAL_SEAM_H
#define BHAL_SEAM_H

#include <stdint.h>

namespace sim::native {
uint32_t read(uintptr_t addr, unsigned size);
void write(uintptr_t addr, uint32_t value, unsigned size);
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
