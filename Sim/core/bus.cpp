#include "bus.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
constexpr uint32_t kScsBase = 0xE000E000U;
constexpr uint32_t kScsSize = 0x1000U;
constexpr uint32_t kOpen = 0xFFFFFFFFU;
constexpr uint32_t kClosed = 0U;
constexpr size_t kPages = kBusPagedSpan >> kBusPageShift;

constexpr std::array<BusPage, kPages> unclaimed() {
  std::array<BusPage, kPages> a{};
  for (size_t i = 0; i < kPages; ++i) a[i] = BusPage{nullptr, 0, &kClosed, 1U};
  return a;
}
}  // namespace

// Constant-initialised: the models map their blocks from their constructors,
// whatever the order of static initialisation.
std::array<BusPage, kPages> g_bus_pages = unclaimed();

namespace {
BusPage g_scs{nullptr, 0, &kClosed, 1U};
Memory *g_memory = nullptr;

inline BusPage *page_of(uint32_t addr) {
  const uint32_t off = addr - kBusPeriphBase;
  if (off < kBusPagedSpan) return &g_bus_pages[off >> kBusPageShift];
  if (addr - kScsBase < kScsSize) return &g_scs;
  return nullptr;
}
}  // namespace

void bus_map(uint32_t base, uint32_t size, Peripheral *p, uint32_t gate) {
  const uint32_t page = 1U << kBusPageShift;
  const bool scs = base - kScsBase < kScsSize;
  if (scs ? (base != kScsBase || size != kScsSize)
          : (base - kBusPeriphBase >= kBusPagedSpan || base % page != 0 || size == 0 || size % page != 0 ||
             base - kBusPeriphBase + size > kBusPagedSpan)) {
    std::fprintf(stderr, "bus: block at %08X of %u bytes is not whole pages of the map\n", base, size);
    std::abort();
  }
  const uint32_t *word = gate == kNoGate ? &kOpen : rcc_enable_word(gate >> 8);
  const uint32_t mask = gate == kNoGate ? 1U : 1U << (gate & 0x1FU);
  for (uint32_t a = base; a - base < size; a += page) {
    BusPage *pg = page_of(a);
    if (pg->p != nullptr && pg->p != p) {
      std::fprintf(stderr, "bus: two blocks claim %08X\n", a);
      std::abort();
    }
    *pg = BusPage{p, base, word, mask};
    if (scs) break;
  }
}

bool bus_read(uint32_t addr, unsigned size, uint32_t *value) {
  BusPage *pg = page_of(addr);
  if (pg == nullptr || pg->p == nullptr || (addr & (size - 1U)) != 0U) return false;
  *value = (*pg->gate_word & pg->gate_mask) != 0U ? pg->p->read(addr - pg->base, size) : 0U;
  return true;
}

bool bus_write(uint32_t addr, uint32_t value, unsigned size) {
  BusPage *pg = page_of(addr);
  if (pg == nullptr || pg->p == nullptr || (addr & (size - 1U)) != 0U) return false;
  if ((*pg->gate_word & pg->gate_mask) != 0U) pg->p->write(addr - pg->base, value, size);
  return true;
}

void set_bus_memory(Memory *m) { g_memory = m; }

uint8_t *bus_memory(uint32_t addr, uint32_t len) { return g_memory == nullptr ? nullptr : g_memory->at(addr, len); }

}  // namespace sim
