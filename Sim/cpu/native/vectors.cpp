// The native CPU's vector table and reset entry: the firmware's handlers by
// the same list the chip's table is built from; a vector it does not serve
// goes to Default_Handler, as on the chip.
#include <array>

#include "core/kernel.h"
#include "stm32f4xx_it.h"

extern "C" {
#define BRENLO_WEAK_HANDLER(irqn, name) void name(void) __attribute__((weak));
BRENLO_HANDLERS(BRENLO_WEAK_HANDLER)
#undef BRENLO_WEAK_HANDLER
void Default_Handler(void) __attribute__((weak));
void SystemInit(void) __attribute__((weak));
void Error_Handler(void) __attribute__((weak));
}
// The build renames the firmware's main, which then has the C++ linkage of
// an ordinary function.
int firmware_main(void) __attribute__((weak));

namespace {
using Table = std::array<sim::Kernel::Handler, sim::kVectorCount>;

Table make_table() {
  Table t{};
#define BRENLO_SLOT(irqn, name) t[static_cast<size_t>(sim::vector_of(irqn))] = name;
  BRENLO_HANDLERS(BRENLO_SLOT)
#undef BRENLO_SLOT
  return t;
}

// What the chip's reset entry does before main; the data was restored by
// the kernel's reset.
void firmware_entry() {
  if (SystemInit != nullptr) SystemInit();
  if (firmware_main != nullptr) (void)firmware_main();
}

struct Install {
  Install() {
    static const Table table = make_table();
    sim::kernel().set_vector_table(&table, Default_Handler);
    sim::kernel().set_entry(&firmware_entry);
  }
} install;
}  // namespace

// The firmware's stop handler is reported when it is entered: the build
// instruments the module that defines it.
extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_enter(void *fn, void *) {
  if (Error_Handler != nullptr && fn == reinterpret_cast<void *>(&Error_Handler)) {
    sim::Kernel &k = sim::kernel();
    const sim::Time t = k.now();
    k.notify([&](sim::Observer &o) { o.on_error_handler(t); });
  }
}
extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_exit(void *, void *) {}
