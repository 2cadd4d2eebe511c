// Stores to RAM kept on Unicorn's inline path, where that is safe.
#pragma once

#include <cstdint>

namespace sim::emulated {

// Region 0 or 1: addresses from lo to hi (an empty range: none) whose pages
// hold no translated code. Stores to them skip the library's check for
// code to invalidate. The TLB is flushed, so that a range taken back holds
// at once. False when the library is not the one this works around.
bool set_inline_stores(int region, uint32_t lo, uint32_t hi);
bool inline_stores(int region);

}  // namespace sim::emulated
