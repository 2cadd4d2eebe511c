/*
 * Routes a bus address to the model that claims it and applies that block's clock gate. bus_map()
 * records a claim for each page, and bus_read() and bus_write() look it up and test the gate word
 * afresh at each access. The page table g_bus_pages is a second view of the same claims with the
 * gate already applied, so it goes stale unless bus_gates_changed() runs after an enable register
 * changes. The system control space has a single claim of its own outside that table.
 */
#include "bus.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
constexpr uint32_t kScsBase = BHAL_SCS_BASE;
constexpr uint32_t kScsSize = BHAL_SCS_SIZE;
constexpr uint32_t kOpen = 0xFFFFFFFFU;
constexpr uint32_t kClosed = 0U;
constexpr size_t kPages = kBusPagedSpan >> kBusPageShift;

// Who claims a page and the gate that clocks it. The gate word is never
// null: an ungated block's is all ones, an unclaimed page's zero.
struct Claim {
  Peripheral *p;
  uint32_t base;
  const uint32_t *gate_word;
  uint32_t gate_mask;
  bool clocked() const { return (*gate_word & gate_mask) != 0U; }
};

constexpr std::array<Claim, kPages> unclaimed() {
  std::array<Claim, kPages> a{};
  for (size_t i = 0; i < kPages; ++i) a[i] = Claim{nullptr, 0, &kClosed, 1U};
  return a;
}

// Constant-initialised: the models map their blocks from their constructors,
// whatever the order of static initialisation.
std::array<Claim, kPages> g_claims = unclaimed();
}  // namespace

namespace {
constexpr BusPage kUnpaged{&bus_unpaged_read, &bus_unpaged_write, nullptr, 0};

constexpr std::array<BusPage, kPages> unpaged() {
  std::array<BusPage, kPages> a{};
  for (size_t i = 0; i < kPages; ++i) a[i] = kUnpaged;
  return a;
}

// GCC hands out the overrider a call through the block's table would reach;
// elsewhere the page calls through the table.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpmf-conversions"
BusReadFn read_of(Peripheral *p) { return (BusReadFn)(p->*(&Peripheral::read)); }
BusWriteFn write_of(Peripheral *p) { return (BusWriteFn)(p->*(&Peripheral::write)); }
#pragma GCC diagnostic pop
#else
uint32_t read_virtual(Peripheral *p, uint32_t offset, unsigned size) { return p->read(offset, size); }
void write_virtual(Peripheral *p, uint32_t offset, uint32_t value, unsigned size) { p->write(offset, value, size); }
BusReadFn read_of(Peripheral *) { return &read_virtual; }
BusWriteFn write_of(Peripheral *) { return &write_virtual; }
#endif
}  // namespace

// Constant-initialised, as the claims.
std::array<BusPage, kPages> g_bus_pages = unpaged();

namespace {
Claim g_scs{nullptr, 0, &kClosed, 1U};
Memory *g_memory = nullptr;

inline Claim *claim_of(uint32_t addr) {
  // An address below the region wraps to a huge offset, so one comparison checks both ends.
  // 0x40023800 gives 0x23800, page 142.
  const uint32_t off = addr - kBusPeriphBase;
  if (off < kBusPagedSpan) return &g_claims[off >> kBusPageShift];
  if (addr - kScsBase < kScsSize) return &g_scs;
  return nullptr;
}

void follow_gate(size_t i) {
  const Claim &c = g_claims[i];
  g_bus_pages[i] = c.p != nullptr && c.clocked() ? BusPage{read_of(c.p), write_of(c.p), c.p, c.base} : kUnpaged;
}
}  // namespace

// Goes over all 512 pages, since one enable word can gate many blocks.
void bus_gates_changed() {
  for (size_t i = 0; i < kPages; ++i) follow_gate(i);
}

void bus_map(uint32_t base, uint32_t size, Peripheral *p, uint32_t gate) {
  const uint32_t page = 1U << kBusPageShift;
  const bool scs = base - kScsBase < kScsSize;
  // The control space must be claimed whole. Elsewhere the last test keeps the block's end inside
  // the paged span.
  if (scs ? (base != kScsBase || size != kScsSize)
          : (base - kBusPeriphBase >= kBusPagedSpan || base % page != 0 || size == 0 || size % page != 0 ||
             base - kBusPeriphBase + size > kBusPagedSpan)) {
    std::fprintf(stderr, "bus: block at %08X of %u bytes is not whole pages of the map\n", base, size);
    std::abort();
  }
  // The gate packs the enable register's offset above bit 8 and the bit number in the low five
  // bits: 0x4011 is bit 17 of the register at 0x40.
  const uint32_t *word = gate == kNoGate ? &kOpen : rcc_enable_word(gate >> 8);
  const uint32_t mask = gate == kNoGate ? 1U : 1U << (gate & 0x1FU);
  for (uint32_t a = base; a - base < size; a += page) {
    Claim *c = claim_of(a);
    // The same model may claim a page again, which replaces its base and gate; another model may
    // not.
    if (c->p != nullptr && c->p != p) {
      std::fprintf(stderr, "bus: two blocks claim %08X\n", a);
      std::abort();
    }
    *c = Claim{p, base, word, mask};
    // One claim covers the whole space, and it is no element of g_claims, so it has no page index
    // to follow.
    if (scs) break;
    follow_gate(static_cast<size_t>(c - g_claims.data()));
  }
}

bool bus_read(uint32_t addr, unsigned size, uint32_t *value) {
  Claim *c = claim_of(addr);
  // For a size of 4 the mask is 3: an address ending in 2 is refused as a bus error, before the
  // gate is looked at.
  if (c == nullptr || c->p == nullptr || (addr & (size - 1U)) != 0U) return false;
  *value = c->clocked() ? c->p->read(addr - c->base, size) : 0U;
  return true;
}

bool bus_write(uint32_t addr, uint32_t value, unsigned size) {
  Claim *c = claim_of(addr);
  if (c == nullptr || c->p == nullptr || (addr & (size - 1U)) != 0U) return false;
  // With the clock off the write is dropped but still counts as answered, not as a bus error.
  if (c->clocked()) c->p->write(addr - c->base, value, size);
  return true;
}

void set_bus_memory(Memory *m) { g_memory = m; }

// With no memory installed, any address is a transfer error for the master.
uint8_t *bus_memory(uint32_t addr, uint32_t len) { return g_memory == nullptr ? nullptr : g_memory->at(addr, len); }

}  // namespace sim
