// Unicorn 2.0.1 keeps no dirty-page map: every RAM page looks as if it held
// translated code, so every store leaves the translated block for a helper
// that allocates a page collection, finds nothing to invalidate and frees
// it again; a third of the image's host time went there. The library fills
// its TLB through its own PLT, so the fill defined here runs instead: it
// makes the real fill and, for a page in a range without code, marks the
// entry dirty (the library's own tlb_set_dirty), so the store stays inline.
// Later versions fix this themselves; with other headers nothing here is
// built, and with another library at run time nothing is marked.
#include "fast_stores.h"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

namespace sim::emulated {
namespace {

struct Range {
  uint32_t lo = 0, hi = 0;
};
Range g_ranges[2];
void *g_cpu = nullptr;  // the engine's CPU, as the last fill saw it

// Every argument as a full register or stack slot: passed on unchanged.
using FillFn = void (*)(void *, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
using PageFn = void (*)(void *, uint32_t);
using FlushFn = void (*)(void *);
struct Library {
  FillFn fill = nullptr;
  PageFn set_dirty = nullptr;
  FlushFn flush = nullptr;
  bool usable = false;
  Library() {
    fill = reinterpret_cast<FillFn>(dlsym(RTLD_NEXT, "tlb_set_page_with_attrs_arm"));
    set_dirty = reinterpret_cast<PageFn>(dlsym(RTLD_DEFAULT, "tlb_set_dirty_arm"));
    flush = reinterpret_cast<FlushFn>(dlsym(RTLD_DEFAULT, "tlb_flush_arm"));
    unsigned major = 0, minor = 0;
    const unsigned v = uc_version(&major, &minor);
    usable = fill != nullptr && set_dirty != nullptr && flush != nullptr && major == 2 && minor == 0 &&
             ((v >> 8) & 0xFFU) == 1U;
  }
};
Library &library() {
  static Library l;
  return l;
}

}  // namespace

bool set_inline_stores(int region, uint32_t lo, uint32_t hi) {
  Library &l = library();
  if (!l.usable) return false;
  g_ranges[region] = Range{lo, hi};
  if (g_cpu != nullptr) l.flush(g_cpu);
  return true;
}

bool inline_stores(int region) { return g_ranges[region].hi > g_ranges[region].lo; }

}  // namespace sim::emulated

#if UC_API_MAJOR == 2 && UC_API_MINOR == 0 && UC_API_PATCH == 1
extern "C" __attribute__((visibility("default"))) void tlb_set_page_with_attrs_arm(void *cpu, uint64_t vaddr,
                                                                                  uint64_t paddr, uint64_t attrs,
                                                                                  uint64_t prot, uint64_t mmu_idx,
                                                                                  uint64_t size) {
  using namespace sim::emulated;
  Library &l = library();
  l.fill(cpu, vaddr, paddr, attrs, prot, mmu_idx, size);
  if (!l.usable) return;
  g_cpu = cpu;
  const auto page = static_cast<uint32_t>(vaddr);
  for (const Range &r : g_ranges) {
    if (page - r.lo < r.hi - r.lo) {
      l.set_dirty(cpu, page);
      return;
    }
  }
}
#endif
