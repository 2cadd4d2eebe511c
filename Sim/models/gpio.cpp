#include "gpio.h"

#include "board_hal_gpio.h"
#include "board_hal_rcc.h"
#include "core/kernel.h"
#include "rcc.h"
#include "world/wiring.h"
#include "world/world.h"

namespace sim {

Gpio g_gpio SIM_EARLY(2);

static ResetHook gpio_reset([] { gpio().reset(); }, 10);

namespace {
const BHAL_ClockGate kGates[8] = {BHAL_CLK_GPIOA, BHAL_CLK_GPIOB, BHAL_CLK_GPIOC, BHAL_CLK_GPIOD,
                                  BHAL_CLK_GPIOE, BHAL_CLK_COUNT, BHAL_CLK_COUNT, BHAL_CLK_GPIOH};

void snapshot(const Gpio &g, int port, char (&out)[16]) {
  for (int i = 0; i < 16; ++i) out[i] = g.presents(port, i);
}
}  // namespace

void Gpio::reset() {
  // Every labelled output that presented a level goes undriven.
  char before[8][16];
  for (int p = 0; p < 8; ++p) snapshot(*this, p, before[p]);
  for (int p = 0; p < 8; ++p) {
    odr_[p] = 0;
    for (PinConfig &c : pins_[p]) c = PinConfig{};
    recache(p);
  }
  for (int p = 0; p < 8; ++p) report(p, 0xFFFF, before[p]);
}

bool Gpio::clock_on(int port) const {
  if (port < 0 || port > 7 || kGates[port] == BHAL_CLK_COUNT) return false;
  return rcc().gated_on(kGates[port]);
}

void Gpio::configure(int port, uint16_t mask, uint32_t mode, uint32_t pull, uint32_t speed, uint32_t af) {
  if (!clock_on(port)) return;  // writes to an unclocked port are lost
  char before[16];
  snapshot(*this, port, before);
  for (int i = 0; i < 16; ++i) {
    if ((mask & (1U << i)) == 0) continue;
    PinConfig &c = pins_[port][i];
    c.mode = static_cast<uint8_t>(mode & 0x3U);
    c.open_drain = (mode & 0x10U) != 0;
    c.pull = static_cast<uint8_t>(pull);
    c.speed = static_cast<uint8_t>(speed);
    c.af = static_cast<uint8_t>(c.mode == Alternate ? af : 0);
  }
  recache(port);
  report(port, mask, before);
}

void Gpio::write(int port, uint16_t set, uint16_t reset_mask) {
  if (!clock_on(port)) return;
  char before[16];
  snapshot(*this, port, before);
  // Set wins over reset in the same BSRR write.
  odr_[port] = static_cast<uint16_t>((odr_[port] & ~reset_mask) | set);
  report(port, static_cast<uint16_t>(set | reset_mask), before);
}

void Gpio::toggle(int port, uint16_t mask) {
  if (!clock_on(port)) return;
  char before[16];
  snapshot(*this, port, before);
  odr_[port] = static_cast<uint16_t>(odr_[port] ^ mask);
  report(port, mask, before);
}

uint16_t Gpio::idr(int port) const {
  if (!clock_on(port)) return 0;
  const World &w = world();
  const uint16_t in = static_cast<uint16_t>(~out_mask_[port] & ~analog_mask_[port]);
  const uint16_t outside = static_cast<uint16_t>((w.driven[port] & w.level[port]) | (~w.driven[port] & pullup_mask_[port]));
  return static_cast<uint16_t>((odr_[port] & out_mask_[port]) | (in & outside));
}

void Gpio::recache(int port) {
  uint16_t out = 0, analog = 0, up = 0;
  for (int i = 0; i < 16; ++i) {
    const PinConfig &c = pins_[port][i];
    const uint16_t bit = static_cast<uint16_t>(1U << i);
    if (c.mode == Output) out = static_cast<uint16_t>(out | bit);
    if (c.mode == Analog) analog = static_cast<uint16_t>(analog | bit);
    if (c.pull == 1) up = static_cast<uint16_t>(up | bit);
  }
  out_mask_[port] = out;
  analog_mask_[port] = analog;
  pullup_mask_[port] = up;
}

char Gpio::presents(int port, int pin) const {
  if (pins_[port][pin].mode != Output) return 'z';
  return ((odr_[port] >> pin) & 1U) != 0 ? '1' : '0';
}

void Gpio::report(int port, uint16_t mask, const char (&before)[16]) {
  Kernel &k = kernel();
  for (int i = 0; i < 16; ++i) {
    if ((mask & (1U << i)) == 0) continue;
    const char now = presents(port, i);
    if (now == before[i]) continue;
    const PinLabel *l = label_at(static_cast<uint8_t>(port), static_cast<uint8_t>(i));
    if (l == nullptr || l->role == PinRole::FieldInput) continue;
    const Time t = k.now();
    k.notify([&](Observer &o) { o.on_pin(t, l->label, now); });
  }
}

}  // namespace sim
