// GPIO ports A to E and H (reference manual, GPIO chapter): mode, output
// type, speed, pull and alternate function per pin, the output latch, the
// configuration lock, and input levels from the world. Each port answers its
// registers on the bus; the pin multiplexer's state is read from them.
#pragma once

#include <cstdint>

#include "core/bus.h"
#include "ports/pin_mux.h"

namespace sim {


class Gpio {
 public:
  enum Mode : uint8_t { Input = 0, Output = 1, Alternate = 2, Analog = 3 };
  struct PinConfig {
    uint8_t mode = Input;
    bool open_drain = false;
    uint8_t pull = 0;  // 0 none, 1 up, 2 down
    uint8_t speed = 0;
    uint8_t af = 0;  // the AFR value while in alternate-function mode, else 0
  };

  Gpio();
  void reset();
  void configure(int port, uint16_t mask, uint32_t mode, uint32_t pull, uint32_t speed, uint32_t af);
  // BSRR: one atomic write.
  void write(int port, uint16_t set, uint16_t reset);
  void toggle(int port, uint16_t mask);
  // IDR bit as the core reads it.
  bool read(int port, int pin) const { return ((static_cast<unsigned>(idr(port)) >> static_cast<unsigned>(pin)) & 1U) != 0; }
  // The whole input data register: outputs read back their latch, inputs
  // what the world drives (or their pull when nothing does), analog pins 0.
  uint16_t idr(int port) const;
  uint16_t odr(int port) const { return odr_[port]; }
  const PinConfig &config(int port, int pin) const { return pins_[port][pin]; }
  // The converter's question: is the pin in analogue mode (its input
  // buffer off, the analogue switch on)? No clock needed.
  bool analog(int port, int pin) const { return ((analog_mask_[port] >> pin) & 1U) != 0; }
  // The port's pins in analogue mode, one bit each.
  uint16_t analog_pins(int port) const { return analog_mask_[port]; }
  // The pin is in alternate-function mode with function `af` on a clocked port.
  bool carries(int port, int pin, uint8_t af) const {
    const PinConfig &c = pins_[port][pin];
    return c.mode == Alternate && c.af == af && clock_on(port);
  }
  // What the pin's multiplexer connects it to now (None unless it is in
  // alternate-function mode on a clocked port).
  PinFunction function(int port, int pin) const;
  // 'z' while not an output, else the latch level.
  char presents(int port, int pin) const;
  bool clock_on(int port) const;
  bool locked(int port, int pin) const { return ((lock_mask(port) >> pin) & 1U) != 0; }

  // Registers by offset, as the bus reaches them.
  uint32_t reg_read(int port, uint32_t offset, unsigned size);
  void reg_write(int port, uint32_t offset, uint32_t value, unsigned size);

  // Told when pins of a port change mode or alternate function (the world
  // follows the multiplexer from it).
  using MuxHook = void (*)(int port, uint16_t pins);
  static void set_mux_hook(MuxHook h) { mux_hook_ = h; }

 private:
  struct Regs {
    uint32_t moder = 0, otyper = 0, ospeedr = 0, pupdr = 0;
    uint32_t afr[2] = {0, 0};
    uint32_t lckr = 0;  // bits 15:0 and LCKK
    uint8_t key_step = 0;  // lock key writes seen so far
  };
  class Port final : public Peripheral {
   public:
    uint32_t read(uint32_t offset, unsigned size) override { return g->reg_read(index, offset, size); }
    void write(uint32_t offset, uint32_t value, unsigned size) override { g->reg_write(index, offset, value, size); }
    Gpio *g = nullptr;
    int index = 0;
  };

  uint16_t lock_mask(int port) const {
    const uint32_t l = regs_[port].lckr;
    return (l & 0x10000U) != 0 ? static_cast<uint16_t>(l) : 0;
  }
  void reset_registers(int port);
  // Installs new configuration registers: the pins follow, the trace and the
  // multiplexer's listeners hear of what changed.
  void apply(int port, const Regs &next);
  void lock_key(int port, uint32_t value);
  void report(int port, uint16_t mask, const char (&before)[16]);
  void rebuild(int port);
  // The output latch takes a new value; the pins that change are reported.
  void latch(int port, uint16_t odr);
  uint16_t odr_[8] = {};
  uint16_t out_mask_[8] = {};
  uint16_t analog_mask_[8] = {};
  uint16_t pullup_mask_[8] = {};
  PinConfig pins_[8][16] = {};
  Regs regs_[8] = {};
  Port ports_[8];
  static MuxHook mux_hook_;
};

extern Gpio g_gpio;
inline Gpio &gpio() { return g_gpio; }

}  // namespace sim
