/* Reset entry and vector table of the STM32F407VET.
 *
 * The table is built at compile time from the interrupt numbers of
 * board_hal_def.h: each handler lands in the slot of its number, every other
 * slot leads to Default_Handler. The handlers themselves are the firmware's
 * (Core/Src/stm32f4xx_it.cpp). */
#include <stddef.h>
#include <stdint.h>

#include <array>

#include "board_hal.h"
#include "stm32f4xx_it.h" /* the handlers the table wires */

extern "C" {
/* Linker script symbols. */
extern uint32_t _estack;
extern uint32_t _sidata;
extern uint32_t _sdata;
extern uint32_t _edata;
extern uint32_t _sbss;
extern uint32_t _ebss;
typedef void (*InitFunction)(void);
extern InitFunction __preinit_array_start[];
extern InitFunction __preinit_array_end[];
extern InitFunction __init_array_start[];
extern InitFunction __init_array_end[];

void Reset_Handler(void) __attribute__((noreturn));
}

int main(void);

namespace {
using Handler = void (*)(void);

constexpr size_t kCoreSlots = 16;
constexpr size_t kSlots = kCoreSlots + BHAL_DEVICE_IRQ_COUNT;

struct Wiring {
  IRQn_Type irqn;
  Handler handler;
};

/* Every exception and interrupt the firmware serves. */
#define BRENLO_WIRING(irqn, name) {irqn, name},
constexpr Wiring kWiring[] = {BRENLO_HANDLERS(BRENLO_WIRING)};
#undef BRENLO_WIRING

/* Slot of an exception number: the device interrupts follow the 16 core
 * slots; the core's own numbers count back from -1 (SysTick, slot 15). */
constexpr size_t slot_of(IRQn_Type irqn) { return static_cast<size_t>(static_cast<int>(irqn) + 16); }

/* Slots 1 (reset) and the architecture's reserved ones (7 to 10, 13) are not
 * handlers; slot 0 is the initial stack pointer. */
constexpr bool reserved_core_slot(size_t s) { return s == 7 || s == 8 || s == 9 || s == 10 || s == 13; }

constexpr std::array<Handler, kSlots> make_handlers()
{
  std::array<Handler, kSlots> t{};
  for (size_t s = 2; s < kSlots; s++) {
    t[s] = reserved_core_slot(s) ? nullptr : Default_Handler;
  }
  t[1] = Reset_Handler;
  for (const Wiring &w : kWiring) {
    t[slot_of(w.irqn)] = w.handler;
  }
  return t;
}

constexpr bool wiring_is_sound()
{
  for (size_t i = 0; i < sizeof kWiring / sizeof kWiring[0]; i++) {
    const size_t s = slot_of(kWiring[i].irqn);
    if (s < 2 || s >= kSlots || reserved_core_slot(s)) {
      return false;
    }
    for (size_t j = 0; j < i; j++) {
      if (slot_of(kWiring[j].irqn) == s) {
        return false; /* two handlers for one slot */
      }
    }
  }
  return true;
}
static_assert(wiring_is_sound(), "every handler needs a slot of its own");
}  // namespace

/* The table the core reads at reset: the initial stack pointer, then the
 * handlers. The linker script puts .isr_vector first in flash. */
struct VectorTable {
  uint32_t *initial_sp;
  std::array<Handler, kSlots - 1> handlers;
};

namespace {
constexpr std::array<Handler, kSlots - 1> table_handlers()
{
  const std::array<Handler, kSlots> all = make_handlers();
  std::array<Handler, kSlots - 1> t{};
  for (size_t s = 1; s < kSlots; s++) {
    t[s - 1] = all[s];
  }
  return t;
}
}  // namespace

extern "C" const VectorTable g_vector_table __attribute__((section(".isr_vector"), used)) = {&_estack,
                                                                                           table_handlers()};
static_assert(sizeof(VectorTable) == kSlots * 4U, "98 words: 16 core slots and 82 device interrupts");

/* Unused vectors end here: spin until the watchdog restarts the board. The
 * firmware defines its own; this one stands in if it does not. */
extern "C" __attribute__((weak)) void Default_Handler(void)
{
  while (1) {
  }
}

/* The FPU is granted first: nothing compiled for the hard-float ABI may run
 * before, the copy loops and the constructors included. The stack pointer is
 * already loaded from slot 0. */
extern "C" void Reset_Handler(void)
{
  SystemInit();
  /* Volatile pointers keep these loops from becoming library calls. */
  const volatile uint32_t *src = &_sidata;
  for (volatile uint32_t *dst = &_sdata; dst < &_edata;) {
    *dst++ = *src++;
  }
  for (volatile uint32_t *dst = &_sbss; dst < &_ebss;) {
    *dst++ = 0U;
  }
  __asm volatile("" ::: "memory");
  for (InitFunction *f = __preinit_array_start; f < __preinit_array_end; f++) {
    (*f)();
  }
  for (InitFunction *f = __init_array_start; f < __init_array_end; f++) {
    (*f)();
  }
  /* Exceptions use this table (SCB VTOR) wherever the image was entered
   * from. The barrier is also the compiler's: no read of a variable in main,
   * inlined here or not, may move above the copy loops. */
  *reinterpret_cast<volatile uint32_t *>(0xE000ED08UL) = reinterpret_cast<uint32_t>(&g_vector_table);
  __asm volatile("dsb 0xF\n isb 0xF" ::: "memory");
  (void)main();
  while (1) {
  }
}
