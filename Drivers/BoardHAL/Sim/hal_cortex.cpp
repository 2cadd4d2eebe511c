// Core, tick, interrupt controller and reset, over the kernel.
#include <array>

#include "models/iwdg.h"
#include "models/rcc.h"
#include "models/systick.h"
#include "sim_hal.h"

extern "C" {
// Supplies the processor side of the HAL on top of the simulated kernel: the millisecond tick,
// delays, interrupt control, reset and the vector table. HAL_InitTick derives the SysTick period
// from SystemCoreClock, HAL_IncTick advances uwTick, and HAL_Delay idles the kernel until enough
// ticks have passed. During static initialisation the firmware's handlers and entry point are
// handed to the kernel, which from then on can call into the firmware. The clock and tick
// variables are put back by a reset hook.
uint32_t SystemCoreClock = 16000000U;
// Volatile because HAL_Delay polls it while HAL_IncTick changes it from code run during the idle
// call.
static volatile uint32_t uwTick = 0;
// 16 is just outside the range HAL_InitTick accepts, so it stands for no priority set yet.
static uint32_t uwTickPrio = 16U;
}

namespace {
// A simulated reset does not restart the host process, so these variables do not get their initial
// values back by themselves. The values must match the initialisers above, and new state kept here
// needs a line too.
void backend_reset() {
  SystemCoreClock = 16000000U;
  uwTick = 0;
  uwTickPrio = 16U;
}
sim::ResetHook cortex_reset(&backend_reset, 1);
}  // namespace

BHAL_SITE(HAL_Init);
BHAL_SITE(HAL_InitTick);
BHAL_SITE(HAL_IncTick);
BHAL_SITE(HAL_GetTick);
BHAL_SITE(HAL_Delay);
BHAL_SITE(HAL_NVIC_SetPriorityGrouping);
BHAL_SITE(HAL_NVIC_SetPriority);
BHAL_SITE(HAL_NVIC_EnableIRQ);
BHAL_SITE(HAL_NVIC_DisableIRQ);
BHAL_SITE(NVIC_SystemReset);
BHAL_SITE(__disable_irq);
BHAL_SITE(__enable_irq);

// The clock switch re-programs the tick at the priority it had.
uint32_t uwTickPrioForRcc(void) { return uwTickPrio; }

extern "C" HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  BHAL_ENTER_STATUS(HAL_InitTick);
  // The counter runs from load down to 0, which is load + 1 cycles. At 16000000 Hz the load is
  // 15999, so 16000 cycles make one millisecond. SystemCoreClock must already hold the new
  // frequency when this is called.
  const uint32_t load = SystemCoreClock / 1000U - 1U;
  sim::systick().configure(load, true, true);
  // The timer is already configured at this point: a priority of 16 or more returns an error but
  // leaves the tick period changed and the old priority in place.
  if (TickPriority < 16U) {
    sim::kernel().set_priority(SysTick_IRQn, TickPriority, 0);
    uwTickPrio = TickPriority;
  } else {
    return HAL_ERROR;
  }
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_Init(void) {
  BHAL_ENTER_STATUS(HAL_Init);
  // Flash prefetch and caches: no effect on virtual time.
  sim::kernel().set_priority_grouping(NVIC_PRIORITYGROUP_4);
  (void)HAL_InitTick(TICK_INT_PRIORITY);
  HAL_MspInit();
  return HAL_OK;
}

extern "C" void HAL_IncTick(void) {
  BHAL_ENTER(HAL_IncTick);
  uwTick = uwTick + 1U;
}

extern "C" uint32_t HAL_GetTick(void) {
  BHAL_QUERY(HAL_GetTick);
  return uwTick;
}

// Time passes only through the kernel's idle call, and the loop ends only if HAL_IncTick runs
// meanwhile. Called where the tick interrupt cannot run, it does not return.
extern "C" void HAL_Delay(uint32_t Delay) {
  BHAL_ENTER(HAL_Delay);
  const uint32_t start = uwTick;
  uint32_t wait = Delay;
  // The first tick may come almost at once, so one more is waited for: a Delay of 5 ends when the
  // difference reaches 6. The largest value is left alone, as adding 1 would wrap it to 0 and skip
  // the wait. The unsigned difference also holds across a wrap: from 0xFFFFFFFE to 4 is 6.
  if (wait < 0xFFFFFFFFU) wait++;  // at least the requested time
  while (uwTick - start < wait) sim::kernel().idle();
}

extern "C" void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
  BHAL_ENTER(HAL_NVIC_SetPriorityGrouping);
  sim::kernel().set_priority_grouping(PriorityGroup);
}

extern "C" void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
  BHAL_ENTER(HAL_NVIC_SetPriority);
  sim::kernel().set_priority(IRQn, PreemptPriority, SubPriority);
}

extern "C" void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  BHAL_ENTER(HAL_NVIC_EnableIRQ);
  // Negative numbers are core exceptions such as SysTick, which have no enable bit in the
  // interrupt controller, so they are ignored.
  if (IRQn >= 0) sim::kernel().enable_irq(IRQn, true);
}

extern "C" void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  BHAL_ENTER(HAL_NVIC_DisableIRQ);
  if (IRQn >= 0) sim::kernel().enable_irq(IRQn, false);
}

void bhal::core::system_reset() {
  BHAL_ENTER(NVIC_SystemReset);
  sim::kernel().reset_from_firmware(sim::ResetCause::Software);
}

extern "C" void __disable_irq(void) {
  BHAL_ENTER(__disable_irq);
  sim::kernel().set_primask(true);
}

extern "C" void __enable_irq(void) {
  BHAL_ENTER(__enable_irq);
  sim::kernel().set_primask(false);
}

// A spin that waits for nothing: let time pass.
extern "C" void __NOP(void) { sim::kernel().idle(); }

extern "C" void SystemInit(void) {}

// --- Vector table --------------------------------------------------------------
// The firmware's handlers by name; a vector it does not define goes to
// Default_Handler, as on the chip.
extern "C" {
// Declares without defining. A handler the firmware lacks links as a null address instead of
// failing the build.
#define BHAL_WEAK_HANDLER(name) void name(void) __attribute__((weak));
BHAL_WEAK_HANDLER(NMI_Handler)
BHAL_WEAK_HANDLER(HardFault_Handler)
BHAL_WEAK_HANDLER(MemManage_Handler)
BHAL_WEAK_HANDLER(BusFault_Handler)
BHAL_WEAK_HANDLER(UsageFault_Handler)
BHAL_WEAK_HANDLER(SVC_Handler)
BHAL_WEAK_HANDLER(DebugMon_Handler)
BHAL_WEAK_HANDLER(PendSV_Handler)
BHAL_WEAK_HANDLER(SysTick_Handler)
BHAL_WEAK_HANDLER(Default_Handler)
BHAL_WEAK_HANDLER(ADC_IRQHandler)
BHAL_WEAK_HANDLER(CAN1_TX_IRQHandler)
BHAL_WEAK_HANDLER(CAN1_RX0_IRQHandler)
BHAL_WEAK_HANDLER(CAN1_RX1_IRQHandler)
BHAL_WEAK_HANDLER(CAN1_SCE_IRQHandler)
BHAL_WEAK_HANDLER(TIM2_IRQHandler)
BHAL_WEAK_HANDLER(TIM3_IRQHandler)
BHAL_WEAK_HANDLER(TIM4_IRQHandler)
BHAL_WEAK_HANDLER(USART1_IRQHandler)
BHAL_WEAK_HANDLER(TIM5_IRQHandler)
BHAL_WEAK_HANDLER(DMA2_Stream2_IRQHandler)
BHAL_WEAK_HANDLER(DMA2_Stream3_IRQHandler)
BHAL_WEAK_HANDLER(CAN2_TX_IRQHandler)
BHAL_WEAK_HANDLER(CAN2_RX0_IRQHandler)
BHAL_WEAK_HANDLER(CAN2_RX1_IRQHandler)
BHAL_WEAK_HANDLER(CAN2_SCE_IRQHandler)
BHAL_WEAK_HANDLER(DMA2_Stream7_IRQHandler)
void Error_Handler(void) __attribute__((weak));
}
// Firmware entry: the build renames the firmware's main, which then has the
// C++ linkage of an ordinary function.
int firmware_main(void) __attribute__((weak));

namespace {
using Table = std::array<sim::Kernel::Handler, sim::kVectorCount>;

// The table starts out all null, and vector_of turns the signed interrupt number into an index.
// Serving a new interrupt takes both a weak declaration above and a line here; with only the
// declaration its vector stays null.
Table make_table() {
  Table t{};
  auto at = [&t](int irqn, sim::Kernel::Handler h) { t[static_cast<size_t>(sim::vector_of(irqn))] = h; };
  at(NonMaskableInt_IRQn, NMI_Handler);
  at(HardFault_IRQn, HardFault_Handler);
  at(MemoryManagement_IRQn, MemManage_Handler);
  at(BusFault_IRQn, BusFault_Handler);
  at(UsageFault_IRQn, UsageFault_Handler);
  at(SVCall_IRQn, SVC_Handler);
  at(DebugMonitor_IRQn, DebugMon_Handler);
  at(PendSV_IRQn, PendSV_Handler);
  at(SysTick_IRQn, SysTick_Handler);
  at(ADC_IRQn, ADC_IRQHandler);
  at(CAN1_TX_IRQn, CAN1_TX_IRQHandler);
  at(CAN1_RX0_IRQn, CAN1_RX0_IRQHandler);
  at(CAN1_RX1_IRQn, CAN1_RX1_IRQHandler);
  at(CAN1_SCE_IRQn, CAN1_SCE_IRQHandler);
  at(TIM2_IRQn, TIM2_IRQHandler);
  at(TIM3_IRQn, TIM3_IRQHandler);
  at(TIM4_IRQn, TIM4_IRQHandler);
  at(USART1_IRQn, USART1_IRQHandler);
  at(TIM5_IRQn, TIM5_IRQHandler);
  at(DMA2_Stream2_IRQn, DMA2_Stream2_IRQHandler);
  at(DMA2_Stream3_IRQn, DMA2_Stream3_IRQHandler);
  at(CAN2_TX_IRQn, CAN2_TX_IRQHandler);
  at(CAN2_RX0_IRQn, CAN2_RX0_IRQHandler);
  at(CAN2_RX1_IRQn, CAN2_RX1_IRQHandler);
  at(CAN2_SCE_IRQn, CAN2_SCE_IRQHandler);
  at(DMA2_Stream7_IRQn, DMA2_Stream7_IRQHandler);
  return t;
}

void firmware_entry() {
  SystemInit();
  // The symbol is weak, so a build without firmware links and the entry simply returns.
  if (firmware_main != nullptr) (void)firmware_main();
}

// The constructor runs before main and does the registration. The table is a function static
// because the kernel is given its address, which has to outlive the constructor.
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
  // Error_Handler is weak too, so its address is tested before the comparison. The hooks are kept
  // out of instrumentation, as otherwise entering one would call it again without end.
  if (Error_Handler != nullptr && fn == reinterpret_cast<void *>(&Error_Handler)) {
    sim::Kernel &k = sim::kernel();
    const sim::Time t = k.now();
    k.notify([&](sim::Observer &o) { o.on_error_handler(t); });
  }
}
// Instrumented code calls both hooks, so this one must exist even though leaving a function is of
// no interest.
extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_exit(void *, void *) {}
