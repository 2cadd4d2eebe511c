// The native CPU: the firmware and the board layer compiled for the host, on
// the kernel's fiber. What the chip's core does for the layer is done here:
// register accesses reach the models over the bus (each one a preemption
// point), the core's own instructions act on the kernel's interrupt
// controller, and the firmware's memory is the RAM the DMA sees.
#include <array>
#include <cstdint>

#include "bhal_seam.h"
#include "core/bus.h"
#include "core/kernel.h"
#include "models/iwdg.h"
#include "models/systick.h"
#include "stm32f407.h"
#include "stm32f407_regs.h"

// The firmware's data and zeroed data, gathered by the host link (see
// cmake/firmware_sections.ld): the RAM of the native board.
extern "C" {
extern unsigned char __start_fw_data[] __attribute__((weak));
extern unsigned char __stop_fw_data[] __attribute__((weak));
extern unsigned char __start_fw_bss[] __attribute__((weak));
extern unsigned char __stop_fw_bss[] __attribute__((weak));
}

namespace sim::native {

namespace {
constexpr uint32_t kSram = BHAL_SRAM_BASE;
static_assert(offsetof(IWDG_TypeDef, KR) == 0, "the seam tells the reload key by the block's base");
constexpr uint32_t kSysTickVal = BHAL_SYSTICK_BASE + 8U;

// The data section at the start of SRAM, the zeroed one from the next KiB
// boundary after it: the addresses the DMA is given for the firmware's
// buffers.
struct Region {
  unsigned char *host;
  uint32_t bus;
  uint32_t size;
};

Region data_region() {
  if (__start_fw_data == nullptr) return {nullptr, kSram, 0};
  return {__start_fw_data, kSram, static_cast<uint32_t>(__stop_fw_data - __start_fw_data)};
}

Region bss_region() {
  const Region d = data_region();
  const uint32_t at = kSram + ((d.size + 1023U) & ~1023U);
  if (__start_fw_bss == nullptr) return {nullptr, at, 0};
  return {__start_fw_bss, at, static_cast<uint32_t>(__stop_fw_bss - __start_fw_bss)};
}

// Fixed by the link: worked out once, looked up at every DMA start.
const Region g_regions[] = {data_region(), bss_region()};

// The regions never move: a stream started again on the buffer it had (the
// rule) finds it without the search.
class FirmwareMemory final : public Memory {
 public:
  uint8_t *at(uint32_t addr, uint32_t len) override {
    if (addr != last_addr_ || len != last_len_) {
      last_addr_ = addr;
      last_len_ = len;
      last_ = find(addr, len);
    }
    return last_;
  }

 private:
  static uint8_t *find(uint32_t addr, uint32_t len) {
    for (const Region &r : g_regions) {
      if (r.host != nullptr && addr - r.bus < r.size && len <= r.size - (addr - r.bus)) {
        return r.host + (addr - r.bus);
      }
    }
    return nullptr;
  }
  uint32_t last_addr_ = 0;
  uint32_t last_len_ = 0;
  uint8_t *last_ = find(0, 0);
} g_memory;

struct InstallMemory {
  InstallMemory() { set_bus_memory(&g_memory); }
} install_memory;

// An access no block answers is a precise bus fault; with the fault handlers
// not enabled it escalates to HardFault, taken before the next instruction.
void bus_fault() {
  Kernel &k = kernel();
  k.set_pending(HardFault_IRQn);
  k.preempt();
}

// The main loop refreshes the watchdog once a pass. A pass in which nothing
// happened (no register written, no interrupt taken) would do the same again:
// let time pass to the next interrupt instead of spinning on the host.
void main_loop_pass() {
  Kernel &k = kernel();
  if (!k.take_activity()) {
    k.wait_for_interrupt();
    (void)k.take_activity();
  }
}
}  // namespace

void serve() { kernel().service(); }

uint32_t read_rest(uintptr_t addr, unsigned size) {
  uint32_t v = 0;
  if (addr > 0xFFFFFFFFU || !bus_read(static_cast<uint32_t>(addr), size, &v)) bus_fault();
  // nop() jumps to the next event: a wait counting SysTick cycles must see
  // the counter between its wraps.
  if (addr == kSysTickVal) systick().wake_at_next_count();
  return v;
}

void write_reload_key(unsigned size) {
  Kernel &k = kernel();
  // The watchdog's block is never gated and its key register is at the
  // block's base: the bus would find the same model, at offset 0.
  if (k.nesting() != 0) {
    // From a handler: a write like any other.
    k.mark_activity();
    k.preempt();
    iwdg().write_reload_key(size);
    return;
  }
  k.preempt();
  iwdg().write_reload_key(size);
  main_loop_pass();
}

void write_rest(uintptr_t addr, uint32_t value, unsigned size) {
  kernel().mark_activity();
  if (addr > 0xFFFFFFFFU || !bus_write(static_cast<uint32_t>(addr), value, size)) bus_fault();
}

}  // namespace sim::native

namespace sim {
// The pages no clocked block answers reach the bus as the inline path does.
uint32_t bus_unpaged_read(Peripheral * /*none*/, uint32_t addr, unsigned size) { return native::read_rest(addr, size); }
void bus_unpaged_write(Peripheral * /*none*/, uint32_t addr, uint32_t value, unsigned size) {
  native::write_rest(addr, value, size);
}
}  // namespace sim

namespace bhal::core {

// No write buffer and no pipeline on the host: an access is done when it
// returns.
void dsb() {}
void isb() {}

void cpsid() {
  sim::Kernel &k = sim::kernel();
  k.mark_activity();
  k.set_primask(true);
}

void cpsie() {
  sim::Kernel &k = sim::kernel();
  k.mark_activity();
  k.set_primask(false);
  k.preempt();  // what was held back is taken before the next instruction
}

// Every busy wait of the layer and the firmware spins on this: nothing but
// time can end the wait, so let it pass to the next event.
void nop() { sim::kernel().idle(); }

uint32_t ipsr() {
  const int v = sim::kernel().active_vector();
  return v < 0 ? 0U : static_cast<uint32_t>(v);
}

uint32_t primask() { return sim::kernel().primask() ? 1U : 0U; }

namespace {
uint32_t find_bus_address(const volatile void *p) {
  const auto *c = static_cast<const volatile unsigned char *>(p);
  for (const sim::native::Region &r : sim::native::g_regions) {
    if (r.host != nullptr && c >= r.host && c < r.host + r.size) return r.bus + static_cast<uint32_t>(c - r.host);
  }
  // Register addresses are the chip's own; anything else no bus master can
  // reach.
  const auto a = reinterpret_cast<uintptr_t>(p);
  return a <= 0xFFFFFFFFU ? static_cast<uint32_t>(a) : 0xFFFFFFFFU;
}

// A DMA start asks for its peripheral's register and its buffer, as a rule
// the same two as last time; the answers never change. The earlier of the
// two remembered gives way.
struct KnownAddress {
  const volatile void *host;
  uint32_t bus;
};
KnownAddress g_known[2] = {{nullptr, 0}, {nullptr, 0}};
}  // namespace

uint32_t bus_address(const volatile void *p) {
  if (p == g_known[0].host) return g_known[0].bus;
  if (p == g_known[1].host) return g_known[1].bus;
  g_known[0] = g_known[1];
  g_known[1] = {p, find_bus_address(p)};
  return g_known[1].bus;
}

}  // namespace bhal::core
