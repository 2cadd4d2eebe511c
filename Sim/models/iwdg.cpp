#include "iwdg.h"

#include "core/kernel.h"
#include "rcc.h"
#include "world/world.h"

namespace sim {

Iwdg &iwdg() {
  static Iwdg w;
  return w;
}

static ResetHook iwdg_reset([] { iwdg().reset(); }, 5);

Iwdg::Iwdg() { timer_ = kernel().add_timer(&Iwdg::fire, this); }

void Iwdg::reset() {
  kernel().cancel(timer_);
  running_ = false;
  prescaler_ = 4;
  reload_ = 0xFFF;
  refreshes_ = 0;
}

Time Iwdg::timeout() const {
  // (reload + 1) counts of LSI / prescaler; the watchdog runs the LSI itself.
  return cycles_to_units(static_cast<uint64_t>(reload_ + 1U) * prescaler_, world().lsi_hz);
}

Time Iwdg::due() const { return kernel().due(timer_); }

void Iwdg::start(uint32_t prescaler, uint32_t reload) {
  prescaler_ = prescaler;
  reload_ = reload & 0xFFFU;
  running_ = true;
  rcc().set_lsi(true);
  refresh();
}

void Iwdg::refresh() {
  if (!running_) return;
  ++refreshes_;
  Kernel &k = kernel();
  k.schedule(timer_, k.now() + timeout());
}

void Iwdg::fire(void *) { kernel().request_reset(ResetCause::Watchdog); }

}  // namespace sim
