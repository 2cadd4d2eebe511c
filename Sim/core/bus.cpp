#include "bus.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
constexpr uint32_t kPeriphBase = 0x40000000U;
constexpr uint32_t kPageShift = 10;
constexpr uint32_t kScsBase = 0xE000E000U;
constexpr uint32_t kScsSize = 0x1000U;

struct Page {
  Peripheral *p;
  uint32_t base;
  const uint32_t *gate_word;
  uint32_t gate_mask;
};

// The peripherals the chip has sit in the first 512 KiB of the region (APB1,
// APB2, AHB1) and at 0x50000000 (AHB2); only the first part is paged, the
// rest of the region is a bus error.
constexpr uint32_t kPagedSpan = 0x80000U;
// Constant-initialised: the models map their blocks from their constructors,
// whatever the order of static initialisation.
Page g_pages[kPagedSpan >> kPageShift];
Page g_scs;
Memory *g_memory = nullptr;

inline Page *page_of(uint32_t addr) {
  const uint32_t off = addr - kPeriphBase;
  if (off < kPagedSpan) return &g_pages[off >> kPageShift];
  if (addr - kScsBase < kScsSize) return &g_scs;
  return nullptr;
}

inline bool clocked(const Page &pg) { return pg.gate_word == nullptr || (*pg.gate_word & pg.gate_mask) != 0U; }
}  // namespace

void bus_map(uint32_t base, uint32_t size, Peripheral *p, uint32_t gate) {
  const uint32_t page = 1U << kPageShift;
  const bool scs = base - kScsBase < kScsSize;
  if (scs ? (base != kScsBase || size != kScsSize)
          : (base - kPeriphBase >= kPagedSpan || base % page != 0 || size == 0 || size % page != 0 ||
             base - kPeriphBase + size > kPagedSpan)) {
    std::fprintf(stderr, "bus: block at %08X of %u bytes is not whole pages of the map\n", base, size);
    std::abort();
  }
  const uint32_t *word = gate == kNoGate ? nullptr : rcc_enable_word(gate >> 8);
  const uint32_t mask = gate == kNoGate ? 0U : 1U << (gate & 0x1FU);
  for (uint32_t a = base; a - base < size; a += page) {
    Page *pg = page_of(a);
    if (pg->p != nullptr && pg->p != p) {
      std::fprintf(stderr, "bus: two blocks claim %08X\n", a);
      std::abort();
    }
    *pg = Page{p, base, word, mask};
    if (scs) break;
  }
}

bool bus_read(uint32_t addr, unsigned size, uint32_t *value) {
  Page *pg = page_of(addr);
  if (pg == nullptr || pg->p == nullptr || (addr & (size - 1U)) != 0U) return false;
  *value = clocked(*pg) ? pg->p->read(addr - pg->base, size) : 0U;
  return true;
}

bool bus_write(uint32_t addr, uint32_t value, unsigned size) {
  Page *pg = page_of(addr);
  if (pg == nullptr || pg->p == nullptr || (addr & (size - 1U)) != 0U) return false;
  if (clocked(*pg)) pg->p->write(addr - pg->base, value, size);
  return true;
}

void set_bus_memory(Memory *m) { g_memory = m; }

uint8_t *bus_memory(uint32_t addr, uint32_t len) { return g_memory == nullptr ? nullptr : g_memory->at(addr, len); }

}  // namespace sim
