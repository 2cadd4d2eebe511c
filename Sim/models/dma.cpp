#include "dma.h"

#include <cstring>

#include "board_hal_rcc.h"
#include "core/kernel.h"
#include "rcc.h"

namespace sim {

Dma g_dma2 SIM_EARLY(2);

static ResetHook dma_reset([] { dma2().reset(); }, 20);

Dma::Dma() = default;

void Dma::reset() {
  for (int s = 0; s < kStreams; ++s) {
    const SyncFn fn = st_[s].sync;
    void *const ctx = st_[s].sync_ctx;
    st_[s] = Stream{};
    st_[s].sync = fn;  // the wiring to the feeding peripheral is not a register
    st_[s].sync_ctx = ctx;
  }
}

bool Dma::clock_on() const { return rcc().gated_on(BHAL_CLK_DMA2); }

void Dma::set_feeder(int s, SyncFn fn, void *ctx) {
  st_[s].sync = fn;
  st_[s].sync_ctx = ctx;
}

void Dma::configure(int s, const Config &c) {
  if (!clock_on() || st_[s].en) return;
  st_[s].cfg = c;
}

bool Dma::enable(int s, void *memory, uint32_t items, uint32_t irq_enables) {
  Stream &t = st_[s];
  if (!clock_on() || t.en || items == 0 || items > 0xFFFFU) return false;
  t.base = static_cast<unsigned char *>(memory);
  t.ndtr = items;
  t.size = items;
  t.ie = irq_enables;
  t.en = true;
  update_line(s);
  changed(s);
  return true;
}

void Dma::disable(int s) {
  sync(s);
  Stream &t = st_[s];
  if (!t.en) return;
  t.en = false;
  // A stream stopped before its end reports the stop as a completion.
  t.flags |= TCIF;
  update_line(s);
  changed(s);
}

void Dma::set_irq_enables(int s, uint32_t ie) {
  if (st_[s].ie == ie) return;
  st_[s].ie = ie;
  update_line(s);
  changed(s);
}

Dma::Served Dma::round_point(int s) {
  Stream &t = st_[s];
  const uint32_t done = t.size - t.ndtr;
  uint32_t raised = 0;
  if (done == (t.size + 1U) / 2U) raised |= HTIF;
  if (t.ndtr == 0) {
    raised |= TCIF;
    if (t.cfg.circular) {
      t.ndtr = t.size;
    } else {
      t.en = false;
    }
  }
  t.flags |= raised;
  update_line(s);
  return (raised & TCIF) != 0U ? Served::Last : Served::Yes;
}

void Dma::transfer_error(int s) {
  sync(s);
  Stream &t = st_[s];
  if (!t.en) return;
  t.en = false;
  t.flags |= TEIF;
  update_line(s);
  changed(s);
}

}  // namespace sim
