// GPIO ports A to E and H: mode, output type, pull, speed and alternate
// function per pin, the output latch, and input levels from the world.
#pragma once

#include <cstdint>

namespace sim {

class Gpio {
 public:
  enum Mode : uint8_t { Input = 0, Output = 1, Alternate = 2, Analog = 3 };
  struct PinConfig {
    uint8_t mode = Input;
    bool open_drain = false;
    uint8_t pull = 0;  // 0 none, 1 up, 2 down
    uint8_t speed = 0;
    uint8_t af = 0;
  };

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
  // 'z' while not an output, else the latch level.
  char presents(int port, int pin) const;
  bool clock_on(int port) const;

 private:
  void report(int port, uint16_t mask, const char (&before)[16]);
  void recache(int port);
  uint16_t odr_[8] = {};
  uint16_t out_mask_[8] = {};
  uint16_t analog_mask_[8] = {};
  uint16_t pullup_mask_[8] = {};
  PinConfig pins_[8][16] = {};
};

extern Gpio g_gpio;
inline Gpio &gpio() { return g_gpio; }

}  // namespace sim
