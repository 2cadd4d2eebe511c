#include "iwdg.h"

#include "core/kernel.h"
#include "rcc.h"
#include "world/world.h"

namespace sim {

Iwdg g_iwdg SIM_EARLY(2);

static ResetHook iwdg_reset([] { iwdg().reset(); }, 5);

Iwdg::Iwdg() { timer_ = kernel().add_timer(&Iwdg::fire, this); }

void Iwdg::reset() {
  kernel().cancel(timer_);
  running_ = false;
  prescaler_ = 4;
  reload_ = 0xFFF;
  refreshes_ = 0;
  last_refresh_ = 0;
  timeout_ = 0;
}

Time Iwdg::timeout() const {
  // (reload + 1) counts of LSI / prescaler; the watchdog runs the LSI itself.
  return cycles_to_units(static_cast<uint64_t>(reload_ + 1U) * prescaler_, world().lsi_hz);
}

void Iwdg::start(uint32_t prescaler, uint32_t reload) {
  prescaler_ = prescaler;
  reload_ = reload & 0xFFFU;
  running_ = true;
  rcc().set_lsi(true);
  timeout_ = timeout();
  last_refresh_ = kernel().now();
  ++refreshes_;
  kernel().schedule(timer_, last_refresh_ + timeout_);
}

void Iwdg::refresh() {
  if (!running_) return;
  ++refreshes_;
  last_refresh_ = kernel().now();
}

void Iwdg::fire(void *ctx) {
  auto *w = static_cast<Iwdg *>(ctx);
  Kernel &k = kernel();
  const Time deadline = w->last_refresh_ + w->timeout_;
  if (deadline > k.now()) {
    k.schedule(w->timer_, deadline);
    return;
  }
  k.request_reset(ResetCause::Watchdog);
}

}  // namespace sim
