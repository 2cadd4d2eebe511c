/* Core, 1 ms tick, interrupt controller and reset on the Cortex-M4. */
#include "target_hal.h"
#include "fields/scb.h"
#include "fields/systick.h"

namespace scbf = stm32f407::scb;
namespace stf = stm32f407::systick;

extern "C" {
/* The core runs from the 16 MHz internal oscillator out of reset. */
uint32_t SystemCoreClock = HSI_VALUE;
}

namespace {
volatile uint32_t uwTick = 0;
/* The tick's priority, kept for the re-programming after a clock switch;
 * 16 means not set up yet. */
uint32_t uwTickPrio = 16U;

constexpr uint32_t kCpacrCp10Cp11Full =
    scbf::cpacr::CP10.of(scbf::cpacr::kFullAccess) | scbf::cpacr::CP11.of(scbf::cpacr::kFullAccess);

uint32_t read_ipsr() { return bhal::core::ipsr(); }
uint32_t read_primask() { return bhal::core::primask(); }

void set_exception_priority(IRQn_Type irqn, uint8_t byte)
{
  if (irqn >= 0) {
    bhal::nvic().IP[static_cast<uint32_t>(irqn)] = byte;
  } else {
    /* SHPR bytes start at exception 4 (MemManage). */
    const uint32_t exception = static_cast<uint32_t>(static_cast<int32_t>(irqn) + 16);
    bhal::scb().SHP[exception - 4U] = byte;
  }
}
}  // namespace

uint32_t bhal_tick_priority(void) { return uwTickPrio; }

namespace bhal {

Deadline::Deadline(uint32_t ms)
    : by_tick_(read_ipsr() == 0U && read_primask() == 0U),
      ms_(ms),
      start_tick_(HAL_GetTick()),
      last_val_(stf::val::CURRENT.in(systick().VAL)),
      cycles_(0),
      limit_(static_cast<uint64_t>(ms) * (stf::load::RELOAD.in(systick().LOAD) + 1U))
{
}

bool Deadline::expired()
{
  if (by_tick_) {
    /* One more tick than asked: the first may be almost over. */
    return HAL_GetTick() - start_tick_ > ms_;
  }
  /* The counter counts down from LOAD and wraps; a read between two wraps
   * adds their distance. */
  const uint32_t reload = stf::load::RELOAD.in(systick().LOAD) + 1U;
  const uint32_t now = stf::val::CURRENT.in(systick().VAL);
  cycles_ += now <= last_val_ ? last_val_ - now : last_val_ + reload - now;
  last_val_ = now;
  return cycles_ > limit_;
}

bool wait_bits(const reg32 &reg, uint32_t mask, uint32_t value, uint32_t ms)
{
  Deadline d(ms);
  while ((reg & mask) != value) {
    if (d.expired()) {
      return (reg & mask) == value;
    }
    core::nop();
  }
  return true;
}

void delay_us(uint32_t us)
{
  const uint32_t reload = stf::load::RELOAD.in(systick().LOAD) + 1U;
  const uint64_t limit = static_cast<uint64_t>(SystemCoreClock / 1000000U + 1U) * us;
  uint32_t last = stf::val::CURRENT.in(systick().VAL);
  uint64_t cycles = 0;
  while (cycles < limit) {
    core::nop();
    const uint32_t now = stf::val::CURRENT.in(systick().VAL);
    cycles += now <= last ? last - now : last + reload - now;
    last = now;
  }
}

}  // namespace bhal


extern "C" HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority)
{
  if (TickPriority >= 16U) {
    return HAL_ERROR;
  }
  const bhal::reg::Encoded load = bhal::reg::systick_load(SystemCoreClock, 1000U);
  if (!load.ok) {
    return HAL_ERROR;
  }
  bhal::SysTick_TypeDef &st = bhal::systick();
  st.CTRL = 0;
  st.LOAD = load.value;
  st.VAL = 0;
  const uint32_t prigroup = scbf::aircr::PRIGROUP.in(bhal::scb().AIRCR);
  set_exception_priority(SysTick_IRQn, bhal::reg::nvic_priority_byte(prigroup, TickPriority, 0));
  st.CTRL = stm32f407::mask_of(stf::ctrl::CLKSOURCE, stf::ctrl::TICKINT, stf::ctrl::ENABLE);
  uwTickPrio = TickPriority;
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_Init(void)
{
  const bhal::reg::Encoded acr = bhal::reg::flash_acr(bhal::flash().ACR & bhal::reg::kAcrLatency,
                                                      PREFETCH_ENABLE != 0U, INSTRUCTION_CACHE_ENABLE != 0U,
                                                      DATA_CACHE_ENABLE != 0U);
  bhal::flash().ACR = acr.value;
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  if (HAL_InitTick(TICK_INT_PRIORITY) != HAL_OK) {
    return HAL_ERROR;
  }
  HAL_MspInit();
  return HAL_OK;
}

extern "C" void HAL_IncTick(void) { uwTick = uwTick + 1U; }

extern "C" uint32_t HAL_GetTick(void) { return uwTick; }

extern "C" void HAL_Delay(uint32_t Delay)
{
  const uint32_t start = uwTick;
  uint32_t wait = Delay;
  if (wait < 0xFFFFFFFFU) {
    wait++; /* at least the time asked: the current tick may be nearly over */
  }
  while (uwTick - start < wait) {
    __NOP();
  }
}

extern "C" void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup)
{
  const uint32_t prigroup = bhal::reg::nvic_prigroup(PriorityGroup);
  const uint32_t aircr = bhal::scb().AIRCR & ~scbf::aircr::VECTKEY.mask() & ~scbf::aircr::PRIGROUP.mask();
  bhal::scb().AIRCR = aircr | scbf::aircr::VECTKEY.of(scbf::aircr::kVectkey) | (prigroup << scbf::aircr::PRIGROUP.shift);
}

extern "C" void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority)
{
  const uint32_t prigroup = scbf::aircr::PRIGROUP.in(bhal::scb().AIRCR);
  set_exception_priority(IRQn, bhal::reg::nvic_priority_byte(prigroup, PreemptPriority, SubPriority));
}

extern "C" void HAL_NVIC_EnableIRQ(IRQn_Type IRQn)
{
  if (IRQn < 0) {
    return;
  }
  const uint32_t n = static_cast<uint32_t>(IRQn);
  bhal::nvic().ISER[n >> 5] = 1U << (n & 31U);
}

extern "C" void HAL_NVIC_DisableIRQ(IRQn_Type IRQn)
{
  if (IRQn < 0) {
    return;
  }
  const uint32_t n = static_cast<uint32_t>(IRQn);
  bhal::nvic().ICER[n >> 5] = 1U << (n & 31U);
  /* The line is off before the caller's next instruction. */
  bhal::dsb();
  bhal::isb();
}


extern "C" void __disable_irq(void) { bhal::core::cpsid(); }
extern "C" void __enable_irq(void) { bhal::core::cpsie(); }
extern "C" void __NOP(void) { bhal::core::nop(); }

/* Runs before .data and .bss are set up: touches no variable. */
extern "C" void SystemInit(void)
{
  /* Full access to the floating-point unit (coprocessors 10 and 11). */
  bhal::scb().CPACR = bhal::scb().CPACR | kCpacrCp10Cp11Full;
  bhal::dsb();
  bhal::isb();
}
