// Independent watchdog: counts the LSI divided by its prescaler down from the
// reload value; reaching zero resets the chip. Cannot be stopped once started.
#pragma once

#include <cstdint>

#include "core/time.h"

namespace sim {

class Iwdg {
 public:
  Iwdg();
  void reset();
  void start(uint32_t prescaler, uint32_t reload);
  void refresh();
  bool running() const { return running_; }
  Time timeout() const;  // from a refresh to the reset
  Time due() const { return running_ ? last_refresh_ + timeout_ : kNever; }
  uint32_t refreshes() const { return refreshes_; }

 private:
  static void fire(void *ctx);
  // A refresh only notes its time; the one scheduled event moves on when it
  // finds a later refresh, so the main loop's refreshes cost no queue work.
  Time last_refresh_ = 0;
  Time timeout_ = 0;
  bool running_ = false;
  uint32_t prescaler_ = 4;
  uint32_t reload_ = 0xFFF;
  uint32_t refreshes_ = 0;
  int timer_;
};

extern Iwdg g_iwdg;
inline Iwdg &iwdg() { return g_iwdg; }

}  // namespace sim
