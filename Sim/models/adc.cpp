#include "adc.h"

#include <algorithm>

#include "board_hal_def.h"
#include "board_hal_rcc.h"
#include "core/kernel.h"
#include "dma.h"
#include "rcc.h"
#include "world/analog.h"

namespace sim {

Adc g_adc2 SIM_EARLY(3);

static ResetHook adc_reset([] { adc2().reset(); }, 22);

Adc::Adc() {
  timer_ = kernel().add_timer(&Adc::on_timer, this, true);
  dma2().set_feeder(kStream, &Adc::on_sync, this);
  // A sequence under way keeps the timing it started with.
  rcc().on_change([] { adc2().clock_changed(); });
}

void Adc::reset() {
  kernel().cancel(timer_);
  setup_ = Setup{};
  std::fill(std::begin(sq_), std::end(sq_), 0U);
  std::fill(std::begin(smp_), std::end(smp_), 3U);
  adon_ = dma_ = dma_closed_ = false;
  eocie_ = ovrie_ = false;
  line_ = false;
  sr_ = dr_ = 0;
  count_ = next_ = 0;
  overrun_armed_ = late_request_ = false;
  conversions_ = sequences_ = 0;
  timing_valid_ = false;
  update_coding();
  publish_due();
}

static bool clock_on() { return rcc().gated_on(BHAL_CLK_ADC2); }

void Adc::setup(const Setup &s) {
  if (!clock_on()) return;
  setup_ = s;
  setup_.length = std::clamp<uint32_t>(s.length, 1U, kMaxRanks);
  update_coding();
  retime();
}

void Adc::set_rank(uint32_t rank, uint32_t channel) {
  if (!clock_on() || rank < 1U || rank > kMaxRanks || channel > 18U) return;
  sq_[rank - 1U] = channel;
  update_coding();
  retime();
}

void Adc::set_sample_time(uint32_t channel, uint32_t cycles) {
  if (!clock_on() || channel > 18U) return;
  smp_[channel] = cycles;
  retime();
}

uint64_t Adc::adc_clock_hz() const { return setup_.prescaler == 0 ? 0 : rcc().pclk2_hz() / setup_.prescaler; }

Time Adc::rank_time(uint32_t rank) const {
  // Sampling, then one cycle per bit of resolution.
  const uint64_t cycles = static_cast<uint64_t>(smp_[sq_[rank - 1U]]) + setup_.resolution;
  return cycles_to_units(cycles, adc_clock_hz());
}

void Adc::set_on(bool on) {
  if (!clock_on()) return;
  if (!on) {
    catch_up();
    count_ = next_ = 0;
    late_request_ = false;
    kernel().cancel(timer_);
    publish_due();
  }
  adon_ = on;
}

void Adc::set_dma(bool on) {
  if (!clock_on()) return;
  catch_up();
  dma_ = on;
  if (on) dma_closed_ = false;
  plan();
}

void Adc::set_irq_enables(bool eocie, bool ovrie) {
  if (!clock_on()) return;
  catch_up();
  eocie_ = eocie;
  ovrie_ = ovrie;
  update_line();
  plan();
}

void Adc::software_start() {
  if (!clock_on() || !adon_) return;
  catch_up();
  if (converting()) return;  // a start during a sequence is not a new one
  begin_sequence(kernel().now());
  plan();
}

void Adc::compute_timing() {
  for (uint32_t r = 1; r <= kMaxRanks; ++r) rank_units_[r - 1U] = rank_time(r);
  timing_valid_ = true;
}

void Adc::start_with_dma() {
  if (!clock_on()) return;
  catch_up();
  adon_ = true;
  sr_ &= ~(EOC | OVR);
  eocie_ = false;
  ovrie_ = true;
  dma_ = true;
  dma_closed_ = false;
  update_line();
  if (!converting()) begin_sequence(kernel().now());
  plan();
}

void Adc::begin_sequence(Time at) {
  if (!timing_valid_) compute_timing();
  count_ = setup_.scan ? setup_.length : 1U;
  Time t = at;
  for (uint32_t i = 0; i < count_; ++i) {
    t += rank_units_[i];
    ends_[i] = t;
  }
  next_ = 0;
  sr_ |= STRT;
  publish_due();
}

uint32_t Adc::sr() {
  catch_up();
  return sr_;
}

void Adc::clear_sr(uint32_t mask) {
  catch_up();
  sr_ &= ~mask;
  update_line();
  plan();
}

uint32_t Adc::read_dr() {
  catch_up();
  sr_ &= ~EOC;
  update_line();
  plan();
  return dr_;
}

void Adc::inject_overrun() {
  catch_up();
  overrun_armed_ = true;
  plan();
}

void Adc::update_coding() {
  for (uint32_t i = 0; i < kMaxRanks; ++i) {
    const uint32_t ch = sq_[i];
    rank_input_[i] = ch >= 10U && ch <= 14U ? static_cast<int>(ch - 9U) : 0;
  }
  shift_right_ = 12U - std::min<uint32_t>(setup_.resolution, 12U);
  shift_left_ = setup_.left_align ? 16U - setup_.resolution : 0U;
}

void Adc::complete(uint32_t i) {
  ++conversions_;
  const uint16_t value = convert(i);
  const bool detect = dma_ || setup_.eocs;
  if ((sr_ & EOC) != 0U && detect) {
    // The unread result is lost; requests stay blocked until a new start
    // sets DMA again, and the sequence ends here.
    sr_ |= OVR;
    dma_closed_ = true;
    late_request_ = false;
    next_ = count_;
    update_line();
    return;
  }
  dr_ = value;
  sr_ |= EOC;
  if (late_request_) {
    // The request of the previous rank was never served in time.
    late_request_ = false;
  }
  if (overrun_armed_ && i + 1U < count_) {
    overrun_armed_ = false;
    late_request_ = true;
  } else if (dma_ && !dma_closed_) {
    const Dma::Served served = dma2().transfer(kStream, dr_);
    if (served != Dma::Served::No) sr_ &= ~EOC;  // the stream read DR
    if (served == Dma::Served::Last && !setup_.dds) dma_closed_ = true;
  }
  next_ = i + 1U;
  if (next_ == count_) {
    ++sequences_;
    if (setup_.continuous) begin_sequence(ends_[i]);
  }
  if (eocie_) update_line();
}

void Adc::deliver() {
  const Time now = kernel().now();
  while (next_ < count_ && ends_[next_] <= now) {
    if (!plain_dma()) {
      complete(next_);
      continue;
    }
    // The common case of complete(), for as long as the stream takes each
    // result at once and so nothing else changes.
    Dma &d = dma2();
    Dma::Served served;
    do {
      const uint32_t i = next_;
      ++conversions_;
      dr_ = convert(i);
      served = d.transfer(kStream, dr_);
      next_ = i + 1U;
      if (next_ == count_) {
        ++sequences_;
        if (setup_.continuous) begin_sequence(ends_[i]);
      }
    } while (served == Dma::Served::Yes && next_ < count_ && ends_[next_] <= now);
    if (served == Dma::Served::No) {
      sr_ |= EOC;
    } else if (served == Dma::Served::Last && !setup_.dds) {
      dma_closed_ = true;
    }
  }
  publish_due();
}

// Schedules the next instant software could notice: a stream interrupt, an
// overrun, an EOC interrupt, or the end of the sequence.
void Adc::plan_next() {
  Kernel &k = kernel();
  uint32_t target = count_ - 1U;
  const bool detect = dma_ || setup_.eocs;
  if (eocie_ || ((sr_ & EOC) != 0U && detect)) target = next_;
  const bool requesting = dma_ && !dma_closed_;
  if (requesting) {
    const uint32_t m = dma2().items_to_next_irq(kStream);
    // An unserved request leaves EOC set: the rank after it overruns.
    target = std::min(target, m == 0 ? next_ + 1U : next_ + m - 1U);
  } else if (detect) {
    target = std::min(target, next_ + 1U);
  }
  if (overrun_armed_ || late_request_) target = std::min(target, next_ + 1U);
  target = std::min(target, count_ - 1U);
  if (k.due(timer_) != ends_[target]) k.schedule(timer_, ends_[target]);
}

void Adc::on_timer(void *ctx) {
  auto *a = static_cast<Adc *>(ctx);
  a->catch_up();
  a->plan();
}

void Adc::on_sync(void *ctx, bool changed) {
  auto *a = static_cast<Adc *>(ctx);
  if (!a->converting()) return;  // nothing to catch up with, nothing planned
  const uint64_t before = a->conversions_;
  a->catch_up();
  if (changed || a->conversions_ != before) a->plan();
}

void Adc::update_line() {
  const bool line = (eocie_ && (sr_ & EOC) != 0U) || (ovrie_ && (sr_ & OVR) != 0U);
  if (line == line_) return;
  line_ = line;
  Kernel &k = kernel();
  if (line) {
    k.set_pending(ADC_IRQn);
  } else if (k.pending(ADC_IRQn)) {
    k.clear_pending(ADC_IRQn);
  }
}

}  // namespace sim
