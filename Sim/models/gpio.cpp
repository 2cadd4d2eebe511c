/*
 * Models the GPIO ports: pin configuration, output latch, input register and configuration lock.
 * Bus accesses reach reg_read() and reg_write(), while configure(), write() and toggle() serve
 * direct calls; both routes end in apply() for configuration or latch() for levels. Those two
 * record the presented levels, change the state, then let report() tell observers which labelled
 * outputs differ. rebuild() decodes the registers into pins_ and the port masks that idr(),
 * presents() and function() rely on, so it must follow each configuration change. A table of
 * alternate functions links pins to peripheral signals.
 */
#include "gpio.h"

#include <cstddef>

#include "clock_gate.h"
#include "core/kernel.h"
#include "core/snapshot.h"
#include "fields/gpio.h"
#include "stm32f407.h"
#include "stm32f407_regs.h"
#include "ports/pin_drive.h"
#include "ports/pin_mux.h"

namespace sim {

Gpio g_gpio SIM_EARLY(3);
static const SnapshotObject snap_gpio(g_gpio);
Gpio::MuxHook Gpio::mux_hook_ = nullptr;

static ResetHook gpio_reset([] { gpio().reset(); }, 10);

namespace {
// Marks an index without a modelled port: clock_on() is false for it and the constructor maps
// nothing on the bus.
constexpr uint32_t kNoPort = 0;
const uint32_t kGates[8] = {BHAL_GATE_GPIOA, BHAL_GATE_GPIOB, BHAL_GATE_GPIOC, BHAL_GATE_GPIOD,
                            BHAL_GATE_GPIOE, kNoPort,         kNoPort,         BHAL_GATE_GPIOH};

// Register offsets, from the chip's register block.
constexpr uint32_t off(size_t o) { return static_cast<uint32_t>(o); }
constexpr uint32_t kModer = off(offsetof(GPIO_TypeDef, MODER)), kOtyper = off(offsetof(GPIO_TypeDef, OTYPER)),
                   kOspeedr = off(offsetof(GPIO_TypeDef, OSPEEDR)), kPupdr = off(offsetof(GPIO_TypeDef, PUPDR)),
                   kIdr = off(offsetof(GPIO_TypeDef, IDR)), kOdr = off(offsetof(GPIO_TypeDef, ODR)),
                   kBsrr = off(offsetof(GPIO_TypeDef, BSRR)), kLckr = off(offsetof(GPIO_TypeDef, LCKR)),
                   kAfrl = off(offsetof(GPIO_TypeDef, AFR)), kAfrh = kAfrl + 4U;
namespace g = stm32f407::gpio;
constexpr uint32_t kLckk = g::lckr::LCKK.mask();

// Port indices as used in kGates and regs_; H is 7 because the indices of the absent ports stay
// reserved.
constexpr uint8_t A = 0, B = 1, C = 2, D = 3, H = 7;

// The chip's alternate-function map for the functions the board's models
// carry (datasheet, alternate function mapping table).
struct AfEntry {
  uint8_t port, pin, af;
  PinFunction fn;
};
// Channels count from 0: tch(2, 0) is channel 1 of TIM2.
constexpr PinFunction tch(uint8_t timer, uint8_t ch) { return {PinSignal::TimerChannel, timer, ch}; }
constexpr PinFunction sig(PinSignal s) { return {s, 0, 0}; }
constexpr uint8_t kAf1 = BHAL_AF1_TIM1_2, kAf2 = BHAL_AF2_TIM3_5, kAf7 = BHAL_AF7_USART1_3,
                  kAf9 = BHAL_AF9_CAN1_2_TIM12_14;
// A pin may have several rows, such as PB6 with TIM4, CAN2 and USART1, but port, pin and af
// together are unique, so the first match in pin_function() is the only one.
constexpr AfEntry kAfMap[] = {
    {A, 0, kAf1, tch(2, 0)},  {A, 5, kAf1, tch(2, 0)},  {A, 15, kAf1, tch(2, 0)}, {A, 1, kAf1, tch(2, 1)},
    {B, 3, kAf1, tch(2, 1)},  {A, 2, kAf1, tch(2, 2)},  {B, 10, kAf1, tch(2, 2)}, {A, 3, kAf1, tch(2, 3)},
    {B, 11, kAf1, tch(2, 3)}, {A, 6, kAf2, tch(3, 0)},  {B, 4, kAf2, tch(3, 0)},  {C, 6, kAf2, tch(3, 0)},
    {A, 7, kAf2, tch(3, 1)},  {B, 5, kAf2, tch(3, 1)},  {C, 7, kAf2, tch(3, 1)},  {B, 0, kAf2, tch(3, 2)},
    {C, 8, kAf2, tch(3, 2)},  {B, 1, kAf2, tch(3, 3)},  {C, 9, kAf2, tch(3, 3)},  {B, 6, kAf2, tch(4, 0)},
    {D, 12, kAf2, tch(4, 0)}, {B, 7, kAf2, tch(4, 1)},  {D, 13, kAf2, tch(4, 1)}, {B, 8, kAf2, tch(4, 2)},
    {D, 14, kAf2, tch(4, 2)}, {B, 9, kAf2, tch(4, 3)},  {D, 15, kAf2, tch(4, 3)}, {A, 0, kAf2, tch(5, 0)},
    {H, 10, kAf2, tch(5, 0)}, {A, 1, kAf2, tch(5, 1)},  {H, 11, kAf2, tch(5, 1)}, {A, 2, kAf2, tch(5, 2)},
    {H, 12, kAf2, tch(5, 2)}, {A, 3, kAf2, tch(5, 3)},
    {A, 11, kAf9, sig(PinSignal::Can1Rx)}, {B, 8, kAf9, sig(PinSignal::Can1Rx)}, {D, 0, kAf9, sig(PinSignal::Can1Rx)},
    {A, 12, kAf9, sig(PinSignal::Can1Tx)}, {B, 9, kAf9, sig(PinSignal::Can1Tx)}, {D, 1, kAf9, sig(PinSignal::Can1Tx)},
    {B, 5, kAf9, sig(PinSignal::Can2Rx)},  {B, 12, kAf9, sig(PinSignal::Can2Rx)},
    {B, 6, kAf9, sig(PinSignal::Can2Tx)},  {B, 13, kAf9, sig(PinSignal::Can2Tx)},
    {A, 9, kAf7, sig(PinSignal::Usart1Tx)}, {B, 6, kAf7, sig(PinSignal::Usart1Tx)},
    {A, 10, kAf7, sig(PinSignal::Usart1Rx)}, {B, 7, kAf7, sig(PinSignal::Usart1Rx)},
};

// Reset values: the debug port's pins (PA13..PA15, PB3, PB4) start in
// alternate-function mode with their pulls, the rest as floating inputs.
struct ResetValues {
  uint32_t moder, ospeedr, pupdr;
};
// Two bits per pin. In port A's pull value the top byte 0x64 is 01 10 01 00: PA15 up, PA14 down,
// PA13 up, PA12 none. Ports without a row here are all zero.
constexpr ResetValues kReset[8] = {{0xA8000000U, 0x0C000000U, 0x64000000U}, {0x00000280U, 0x000000C0U, 0x00000100U}};

void snapshot(const Gpio &g, int port, char (&out)[16]) {
  for (int i = 0; i < 16; ++i) out[i] = g.presents(port, i);
}

// Per-pin masks spread over 2- and 4-bit fields.
uint32_t spread2(uint16_t pins) {
  uint32_t m = 0;
  for (int i = 0; i < 16; ++i) {
    // Pins 0x0005 give 0x33: pin 0 covers bits 0 and 1, pin 2 bits 4 and 5.
    if ((pins >> i) & 1U) m |= 3U << (2 * i);
  }
  return m;
}
uint32_t spread4(uint8_t pins) {
  uint32_t m = 0;
  for (int i = 0; i < 8; ++i) {
    // Takes eight pins, as one AFR word holds no more: 0x05 gives 0xF0F.
    if ((pins >> i) & 1U) m |= 0xFU << (4 * i);
  }
  return m;
}
// Frozen bits come from old, the others from next: old 0xA, next 0x5, frozen 0x3 gives 0x6.
uint32_t keep(uint32_t old, uint32_t next, uint32_t frozen) { return (old & frozen) | (next & ~frozen); }
}  // namespace

PinFunction pin_function(int port, int pin, uint8_t af) {
  for (const AfEntry &e : kAfMap) {
    if (e.port == port && e.pin == pin && e.af == af) return e.fn;
  }
  return {};
}

// Compares the signal kind only, not timer or channel, and returns the first row in table order:
// PA0 with TimerChannel gives kAf1, though it has a kAf2 row as well. -1 means the pin cannot
// carry the signal.
int af_for(int port, int pin, PinSignal s) {
  for (const AfEntry &e : kAfMap) {
    if (e.port == port && e.pin == pin && e.fn.signal == s) return e.af;
  }
  return -1;
}

Gpio::Gpio() {
  for (int p = 0; p < 8; ++p) {
    ports_[p].g = this;
    ports_[p].index = p;
    reset_registers(p);
    rebuild(p);
    if (kGates[p] != kNoPort) bus_map(BHAL_GPIOA_BASE + static_cast<uint32_t>(p) * BHAL_GPIO_STRIDE, BHAL_GPIO_STRIDE, &ports_[p], kGates[p]);
  }
}

void Gpio::reset_registers(int p) {
  regs_[p] = Regs{};
  regs_[p].moder = kReset[p].moder;
  regs_[p].ospeedr = kReset[p].ospeedr;
  regs_[p].pupdr = kReset[p].pupdr;
  // The latch lives outside Regs, so the assignment above does not clear it.
  odr_[p] = 0;
}

void Gpio::reset() {
  // Every labelled output that presented a level goes undriven.
  char before[8][16];
  // All ports are recorded before the first is reset, and reports wait until all are done, so an
  // observer never sees a half-reset chip.
  for (int p = 0; p < 8; ++p) snapshot(*this, p, before[p]);
  for (int p = 0; p < 8; ++p) {
    reset_registers(p);
    rebuild(p);
  }
  for (int p = 0; p < 8; ++p) report(p, 0xFFFF, before[p]);
  if (mux_hook_ != nullptr) {
    // Called for all pins without comparing old and new, unlike in apply().
    for (int p = 0; p < 8; ++p) mux_hook_(p, 0xFFFF);
  }
}

bool Gpio::clock_on(int port) const {
  // The range check must come first, as port indexes kGates.
  if (port < 0 || port > 7 || kGates[port] == kNoPort) return false;
  return gate_on(kGates[port]);
}

PinFunction Gpio::function(int port, int pin) const {
  // port and pin must be in range here: pins_ is indexed before clock_on() looks at the port.
  const PinConfig &c = pins_[port][pin];
  if (c.mode != Alternate || !clock_on(port)) return {};
  return pin_function(port, pin, c.af);
}

void Gpio::apply(int port, const Regs &next) {
  char before[16];
  snapshot(*this, port, before);
  PinConfig old[16];
  for (int i = 0; i < 16; ++i) old[i] = pins_[port][i];
  regs_[port] = next;
  rebuild(port);
  uint16_t muxed = 0;
  for (int i = 0; i < 16; ++i) {
    // rebuild() sets af to 0 outside alternate mode, so a new AFR value on an output or input pin
    // does not count as a change, nor does a new pull or speed.
    if (old[i].mode != pins_[port][i].mode || old[i].af != pins_[port][i].af) muxed = static_cast<uint16_t>(muxed | (1U << i));
  }
  report(port, 0xFFFF, before);
  // Comes last, so the hook already finds the new configuration in function().
  if (muxed != 0 && mux_hook_ != nullptr) mux_hook_(port, muxed);
}

void Gpio::configure(int port, uint16_t mask, uint32_t mode, uint32_t pull, uint32_t speed, uint32_t af) {
  if (!clock_on(port)) return;  // writes to an unclocked port are lost
  const uint16_t pins = static_cast<uint16_t>(mask & ~lock_mask(port));
  Regs r = regs_[port];
  for (int i = 0; i < 16; ++i) {
    if ((pins & (1U << i)) == 0) continue;
    const uint32_t pin = static_cast<uint32_t>(i);
    // MODER, PUPDR and OSPEEDR share the same two-bit layout, so one mask clears the pin's field
    // in all three.
    const stm32f407::Field two = g::moder::MODER(pin), ot = g::otyper::OT(pin);
    r.moder = (r.moder & ~two.mask()) | two.of(mode);
    // Bit 4 of mode asks for open drain, bits 0 and 1 are the pin mode: 0x11 is an open-drain
    // output.
    r.otyper = (r.otyper & ~ot.mask()) | ((mode & 0x10U) != 0 ? ot.mask() : 0U);
    r.pupdr = (r.pupdr & ~two.mask()) | g::pupdr::PUPDR(pin).of(pull);
    r.ospeedr = (r.ospeedr & ~two.mask()) | g::ospeedr::OSPEEDR(pin).of(speed);
    // In other modes the AFR field keeps its old number.
    if ((mode & 3U) == Alternate) {
      uint32_t &w = r.afr[pin / g::afr::PINS_PER_REGISTER];
      const stm32f407::Field f = g::afr::AFR(pin);
      w = (w & ~f.mask()) | f.of(af);
    }
  }
  apply(port, r);
}

void Gpio::write(int port, uint16_t set, uint16_t reset_mask) {
  if (!clock_on(port)) return;
  // Set wins over reset in the same BSRR write.
  latch(port, static_cast<uint16_t>((odr_[port] & ~reset_mask) | set));
}

void Gpio::toggle(int port, uint16_t mask) {
  if (!clock_on(port)) return;
  latch(port, static_cast<uint16_t>(odr_[port] ^ mask));
}

void Gpio::latch(int port, uint16_t odr) {
  // A latch written with what it holds changes no pin: nothing to tell.
  const uint16_t changed = static_cast<uint16_t>(odr_[port] ^ odr);
  if (changed == 0) return;
  // Only pins in output mode present the latch. For the others both snapshots show 'z' and nothing
  // is reported; the stored level appears once apply() makes the pin an output.
  char before[16];
  snapshot(*this, port, before);
  odr_[port] = odr;
  report(port, changed, before);
}

uint16_t Gpio::idr(int port) const {
  if (!clock_on(port)) return 0;
  const PinDrive &w = pin_drive();
  // Alternate-function pins count as inputs here; analog pins read 0.
  const uint16_t in = static_cast<uint16_t>(~out_mask_[port] & ~analog_mask_[port]);
  // A driven pin reads the outside level, an undriven one reads 1 only with a pull-up. With output
  // 0x1 latched high, analog 0x2, driven high 0x4 and pull-up 0x8, the result is 0xD.
  const uint16_t outside = static_cast<uint16_t>((w.driven[port] & w.level[port]) | (~w.driven[port] & pullup_mask_[port]));
  return static_cast<uint16_t>((odr_[port] & out_mask_[port]) | (in & outside));
}

void Gpio::rebuild(int port) {
  const Regs &r = regs_[port];
  uint16_t out = 0, analog = 0, up = 0;
  for (int i = 0; i < 16; ++i) {
    PinConfig &c = pins_[port][i];
    const uint32_t pin = static_cast<uint32_t>(i);
    c.mode = static_cast<uint8_t>(g::moder::MODER(pin).in(r.moder));
    c.open_drain = g::otyper::OT(pin).set_in(r.otyper);
    c.pull = static_cast<uint8_t>(g::pupdr::PUPDR(pin).in(r.pupdr));
    c.speed = static_cast<uint8_t>(g::ospeedr::OSPEEDR(pin).in(r.ospeedr));
    c.af = static_cast<uint8_t>(
        c.mode == Alternate ? g::afr::AFR(pin).in(r.afr[pin / g::afr::PINS_PER_REGISTER]) : 0U);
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
    const char *label = output_label(static_cast<uint8_t>(port), static_cast<uint8_t>(i));
    if (label == nullptr) continue;
    // Reached only for a pin that has a label and whose level differs from before.
    const Time t = k.now();
    k.notify([&](Observer &o) { o.on_pin(t, label, now); });
  }
}

// --- Registers -----------------------------------------------------------------

uint32_t Gpio::reg_read(int port, uint32_t offset, unsigned size) {
  Regs &r = regs_[port];
  // Reading LCKR changes state: at step 3 a read of any width completes the lock.
  if ((offset & ~3U) == kLckr && r.key_step == 3) {
    // The read that ends the key sequence: the lock holds until reset.
    r.lckr |= kLckk;
    r.key_step = 0;
  }
  uint32_t w = 0;
  switch (offset & ~3U) {
    case kModer: w = r.moder; break;
    case kOtyper: w = r.otyper; break;
    case kOspeedr: w = r.ospeedr; break;
    case kPupdr: w = r.pupdr; break;
    case kIdr: w = idr(port); break;
    case kOdr: w = odr_[port]; break;
    case kLckr: w = r.lckr; break;
    case kAfrl: w = r.afr[0]; break;
    case kAfrh: w = r.afr[1]; break;
    default: break;  // BSRR is write-only; the rest of the block reads 0
  }
  // Returning here also keeps the mask below from shifting by 32. A byte read at IDR + 1 shifts by
  // 8 and gives pins 8 to 15.
  if (size >= 4) return w;
  const unsigned shift = 8U * (offset & 3U);
  return (w >> shift) & ((1U << (8U * size)) - 1U);
}

void Gpio::lock_key(int port, uint32_t value) {
  // LCKK 1, 0, 1 with the same pins, then a read: any other write aborts.
  Regs &r = regs_[port];
  if ((r.lckr & kLckk) != 0) return;  // frozen until reset
  const uint32_t pins = value & 0xFFFFU;
  const bool k = (value & kLckk) != 0;
  // Compared with the pins the previous write left in lckr.
  const bool same = pins == (r.lckr & 0xFFFFU);
  if (r.key_step == 1 && !k && same) {
    r.key_step = 2;
  } else if (r.key_step == 2 && k && same) {
    r.key_step = 3;
  } else {
    // A broken sequence that has LCKK set counts as the first step of a new one.
    r.key_step = k ? 1 : 0;
  }
  // Stored without LCKK, which reads 0 until the final read sets it.
  r.lckr = pins;
}

void Gpio::reg_write(int port, uint32_t offset, uint32_t value, unsigned size) {
  const uint32_t reg = offset & ~3U;
  uint32_t lanes = 0xFFFFFFFFU;
  if (size < 4) {
    const unsigned shift = 8U * (offset & 3U);
    // Moves the value to its byte lanes: 0xAB written as a byte at offset 2 becomes 0x00AB0000
    // with lanes 0x00FF0000.
    lanes = ((1U << (8U * size)) - 1U) << shift;
    value = (value << shift) & lanes;
  }
  if (reg == kBsrr) {
    // Write-only, no read-back to merge with: an unwritten lane sets and
    // resets nothing.
    write(port, static_cast<uint16_t>(value), static_cast<uint16_t>(value >> 16));
    return;
  }
  if (reg == kLckr) {
    if (size == 4) lock_key(port, value);
    else regs_[port].key_step = 0;  // the key takes whole words only
    return;
  }
  if (reg == kOdr) {
    const uint16_t v = static_cast<uint16_t>((odr_[port] & ~lanes) | value);
    // Setting the ones and resetting the rest makes the latch exactly v, with unwritten lanes
    // taken from the old latch.
    write(port, v, static_cast<uint16_t>(~v));
    return;
  }
  Regs r = regs_[port];
  const uint16_t frozen = lock_mask(port);
  auto merge = [&](uint32_t &field, uint32_t frozen_bits) {
    // Bits outside the written lanes and bits of locked pins both keep their old value.
    field = keep(field, (field & ~lanes) | value, frozen_bits);
  };
  switch (reg) {
    case kModer: merge(r.moder, spread2(frozen)); break;
    // The upper half has no pins, so it is treated as frozen and never takes written bits.
    case kOtyper: merge(r.otyper, 0xFFFF0000U | frozen); break;
    case kOspeedr: merge(r.ospeedr, spread2(frozen)); break;
    case kPupdr: merge(r.pupdr, spread2(frozen)); break;
    case kAfrl: merge(r.afr[0], spread4(static_cast<uint8_t>(frozen))); break;
    case kAfrh: merge(r.afr[1], spread4(static_cast<uint8_t>(frozen >> 8))); break;
    default: return;  // IDR is read-only; the rest of the block ignores writes
  }
  apply(port, r);
}

// --- What the world sees of the multiplexer (ports/pin_mux.h) ------------------

bool pin_carries(int port, int pin, uint8_t af) { return gpio().carries(port, pin, af); }
PinFunction pin_function_now(int port, int pin) { return gpio().function(port, pin); }
void set_pin_mux_hook(PinMuxHook h) { Gpio::set_mux_hook(h); }

}  // namespace sim
