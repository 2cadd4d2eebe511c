// The chip's address map as the CPUs and the bus masters see it: the models'
// register blocks, and the RAM the firmware lives in.
//
// Both CPUs reach the peripherals only through bus_read() and bus_write():
// the native one from the board layer's register seam, the emulated one from
// its memory hooks. A block whose clock gate is off reads 0 and ignores
// writes, as on the chip; an address no block claims is a bus error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "stm32f407.h"

namespace sim {

// A register block. Offsets are from the block's base; accesses are aligned
// to their size (1, 2 or 4 bytes). A write narrower than the register is the
// model's to merge (most registers of this chip take only whole words).
class Peripheral {
 public:
  virtual uint32_t read(uint32_t offset, unsigned size) = 0;
  virtual void write(uint32_t offset, uint32_t value, unsigned size) = 0;

 protected:
  ~Peripheral() = default;
};

// No clock gate: the block is always clocked (the core's own blocks, RCC,
// FLASH interface, IWDG).
constexpr uint32_t kNoGate = 0xFFFFFFFFU;

// The peripheral region's page table as the native CPU's register seam sees
// it, inline, at every access of the board layer. A page a clocked block
// answers holds the block's own read and write (its overriders, looked up
// once, when the page is mapped): an access is one call, with no test of the
// page and no load of the block's table. Any other page (unclaimed, its
// block's clock off) holds the seam's way to the bus, with base 0, so that
// the offset it is given is the address; `p` is null there. The bus keeps
// it in step with the gates, which the RCC model reports (bus_gates_changed),
// so that the seam loads no gate word.
using BusReadFn = uint32_t (*)(Peripheral *p, uint32_t offset, unsigned size);
using BusWriteFn = void (*)(Peripheral *p, uint32_t offset, uint32_t value, unsigned size);
struct BusPage {
  BusReadFn read;
  BusWriteFn write;
  Peripheral *p;
  uint32_t base;
};
// The seam's accesses of the pages no clocked block answers, `addr` in the
// paged span. Defined by the native CPU.
uint32_t bus_unpaged_read(Peripheral *none, uint32_t addr, unsigned size);
void bus_unpaged_write(Peripheral *none, uint32_t addr, uint32_t value, unsigned size);
constexpr uint32_t kBusPeriphBase = BHAL_PERIPH_BASE;
constexpr uint32_t kBusPageShift = 10;
// The peripherals the chip has sit in the first 512 KiB of the region (APB1,
// APB2, AHB1) and at 0x50000000 (AHB2); only the first part is paged, the
// rest of the region is a bus error.
constexpr uint32_t kBusPagedSpan = 0x80000U;
// Hidden: a position-independent build (the Python module) reaches it
// directly, not through its global offset table.
extern std::array<BusPage, (kBusPagedSpan >> kBusPageShift)> g_bus_pages __attribute__((visibility("hidden")));

// The kernel's words the native CPU's register seam reads at every access,
// inline and straight from their addresses: the clock, when a preemption
// point must serve, and whether anything happened since the main loop's last
// pass. The kernel keeps them here (hidden, as the pages).
struct CoreWords {
  int64_t now;
  int64_t service_at;
  bool activity;
};
extern CoreWords g_core_words __attribute__((visibility("hidden")));

// The page that answers an aligned access at `addr` of the paged span, else
// nullptr: the rest (misaligned, the system control space, outside the map)
// is bus_read's and bus_write's to answer.
inline const BusPage *bus_direct(uintptr_t addr, unsigned size) {
  // One test for both: rotated by the access's width, a misaligned offset
  // has its low bits on top and is out of the span as one below the region.
  const unsigned width_bits = size == 4U ? 2U : size == 2U ? 1U : 0U;
  uintptr_t off = addr - kBusPeriphBase;
  if (width_bits != 0U) off = (off >> width_bits) | (off << (8U * sizeof off - width_bits));
  if (off >= (kBusPagedSpan >> width_bits)) return nullptr;
  return &g_bus_pages[off >> (kBusPageShift - width_bits)];
}

// Claims [base, base + size) for `p`, in whole 1 KiB pages of the peripheral
// region (0x40000000..0x5FFFFFFF) or the system control space (0xE000E000,
// 4 KiB). `gate` as BHAL_GATE(enable register offset, bit); a page that
// holds several blocks with gates of their own is mapped with kNoGate and
// the model checks its gates itself.
void bus_map(uint32_t base, uint32_t size, Peripheral *p, uint32_t gate = kNoGate);
// An enable register has changed (a write, a reset, a restored snapshot):
// the seam's page table follows the gates again.
void bus_gates_changed();

// False for a bus error (no block there); `value` is then untouched.
bool bus_read(uint32_t addr, unsigned size, uint32_t *value);
bool bus_write(uint32_t addr, uint32_t value, unsigned size);

// The RCC model's enable register at that offset (AHB1ENR 0x30 ...), for the
// bus's gate checks. Defined by the RCC model.
const uint32_t *rcc_enable_word(uint32_t enr_offset);

// The RAM as bus masters see it: a host pointer to `len` bytes at bus
// address `addr`, or nullptr when that is not RAM (the master's transfer
// error). Each CPU installs its own: the native one maps the firmware's
// data, the emulated one its SRAM.
class Memory {
 public:
  virtual uint8_t *at(uint32_t addr, uint32_t len) = 0;

 protected:
  ~Memory() = default;
};
void set_bus_memory(Memory *m);
uint8_t *bus_memory(uint32_t addr, uint32_t len);

}  // namespace sim
