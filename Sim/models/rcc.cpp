#include "rcc.h"

#include "core/bus.h"
#include "stm32f407.h"

#include "core/kernel.h"
#include "world/world.h"

namespace sim {

namespace {
enum Which { kHse, kLsi, kPll };
struct TimerCtx {
  Rcc *rcc;
  Which which;
};
TimerCtx g_ctx[3];
}  // namespace

static ResetHook rcc_reset([] { rcc().reset(); }, 0);

Rcc g_rcc SIM_EARLY(2);

Rcc::Rcc() {
  g_ctx[kHse] = {this, kHse};
  g_ctx[kLsi] = {this, kLsi};
  g_ctx[kPll] = {this, kPll};
  hse_timer_ = kernel().add_timer(&Rcc::fire, &g_ctx[kHse]);
  lsi_timer_ = kernel().add_timer(&Rcc::fire, &g_ctx[kLsi]);
  pll_timer_ = kernel().add_timer(&Rcc::fire, &g_ctx[kPll]);
}

void Rcc::reset() {
  Kernel &k = kernel();
  k.cancel(hse_timer_);
  k.cancel(lsi_timer_);
  k.cancel(pll_timer_);
  hse_on_ = hse_ready_ = false;
  lsi_on_ = lsi_ready_ = false;
  pll_on_ = pll_ready_ = false;
  pll_src_ = Source::HSI;
  m_ = 16;
  n_ = 192;
  p_ = 2;
  q_ = 4;
  sysclk_ = Source::HSI;
  ahb_div_ = apb1_div_ = apb2_div_ = 1;
  flash_latency_ = 0;
  voltage_scale_ = 1;
  for (bool &g : gates_) g = false;
  for (uint32_t &w : enr_) w = 0;
  // The RTC clock selection sits in the backup domain and survives a reset.
  changed();
}

void Rcc::fire(void *ctx) {
  auto *c = static_cast<TimerCtx *>(ctx);
  Rcc &r = *c->rcc;
  switch (c->which) {
    case kHse:
      r.hse_ready_ = r.hse_on_;
      break;
    case kLsi:
      r.lsi_ready_ = r.lsi_on_;
      break;
    case kPll:
      r.pll_ready_ = r.pll_on_;
      break;
  }
  r.changed();
}

void Rcc::set_hse(bool on) {
  if (on == hse_on_) return;
  hse_on_ = on;
  hse_ready_ = false;
  if (on && world().hse_present) {
    kernel().schedule(hse_timer_, kernel().now() + kHseStartup);
  } else {
    kernel().cancel(hse_timer_);
  }
  changed();
}

void Rcc::set_lsi(bool on) {
  if (on == lsi_on_) return;
  lsi_on_ = on;
  lsi_ready_ = false;
  if (on && world().lsi_present) {
    kernel().schedule(lsi_timer_, kernel().now() + kLsiStartup);
  } else {
    kernel().cancel(lsi_timer_);
  }
}

void Rcc::set_pll(bool on) {
  if (on == pll_on_) return;
  pll_on_ = on;
  pll_ready_ = false;
  const bool input_ok = pll_src_ == Source::HSI || hse_ready_;
  if (on && input_ok) {
    kernel().schedule(pll_timer_, kernel().now() + kPllLock);
  } else {
    kernel().cancel(pll_timer_);
  }
  changed();
}

void Rcc::configure_pll(Source src, uint32_t m, uint32_t n, uint32_t p, uint32_t q) {
  pll_src_ = src;
  m_ = m;
  n_ = n;
  p_ = p;
  q_ = q;
}

void Rcc::select_sysclk(Source src) {
  sysclk_ = src;
  changed();
}

void Rcc::set_dividers(uint32_t ahb, uint32_t apb1, uint32_t apb2) {
  ahb_div_ = ahb == 0 ? 1 : ahb;
  apb1_div_ = apb1 == 0 ? 1 : apb1;
  apb2_div_ = apb2 == 0 ? 1 : apb2;
  changed();
}

uint64_t Rcc::pll_vco_hz() const {
  const uint64_t in = pll_src_ == Source::HSE ? world().hse_hz : HSI_VALUE_HZ;
  return m_ == 0 ? 0 : in / m_ * n_;
}

uint64_t Rcc::pll_q_hz() const { return q_ == 0 ? 0 : pll_vco_hz() / q_; }

uint64_t Rcc::sysclk_hz() const {
  switch (sysclk_) {
    case Source::HSI:
      return HSI_VALUE_HZ;
    case Source::HSE:
      return world().hse_hz;
    case Source::PLL:
      return p_ == 0 ? 0 : pll_vco_hz() / p_;
  }
  return 0;
}

uint64_t Rcc::lsi_hz() const { return lsi_ready_ ? world().lsi_hz : 0; }

void Rcc::changed() {
  for (Listener l : listeners_) l();
}

}  // namespace sim

namespace sim {
namespace {
// Where each contract gate sits in the chip's enable registers.
constexpr uint32_t kGateOf[BHAL_CLK_COUNT] = {
    BHAL_GATE_GPIOA, BHAL_GATE_GPIOB, BHAL_GATE_GPIOC, BHAL_GATE_GPIOD, BHAL_GATE_GPIOE, BHAL_GATE_GPIOH,
    BHAL_GATE_DMA2,  BHAL_GATE_TIM2,  BHAL_GATE_TIM3,  BHAL_GATE_TIM4,  BHAL_GATE_TIM5,  BHAL_GATE_CAN1,
    BHAL_GATE_CAN2,  BHAL_GATE_PWR,   BHAL_GATE_USART1, BHAL_GATE_ADC2, BHAL_GATE_SYSCFG, BHAL_GATE_RTC};
}  // namespace

void Rcc::gate(BHAL_ClockGate g, bool on) {
  gates_[g] = on;
  const uint32_t gate = kGateOf[g];
  uint32_t &w = enr_[BHAL_GATE_OFFSET(gate) / 4];
  const uint32_t bit = 1U << BHAL_GATE_BIT(gate);
  w = on ? (w | bit) : (w & ~bit);
}

const uint32_t *rcc_enable_word(uint32_t enr_offset) { return &g_rcc.enr_[enr_offset / 4]; }
}  // namespace sim
