#include "adc.h"

#include <algorithm>
#include <cstddef>

#include "core/bus.h"
#include "core/kernel.h"
#include "core/snapshot.h"
#include "dma.h"
#include "gpio.h"
#include "rcc.h"
#include "stm32f407.h"
#include "stm32f407_regs.h"
#include "fields/adc.h"
#include "world/analog.h"

namespace sim {

namespace {
// ADC1EN, ADC2EN and ADC3EN share one enable register; its place is fixed.
const uint32_t *g_apb2enr = nullptr;
static_assert(BHAL_GATE_OFFSET(BHAL_GATE_ADC1) == BHAL_GATE_OFFSET(BHAL_GATE_ADC2) &&
                  BHAL_GATE_OFFSET(BHAL_GATE_ADC2) == BHAL_GATE_OFFSET(BHAL_GATE_ADC3),
              "the converters' gates in one register");
constexpr uint32_t kAnyAdc =
    1U << BHAL_GATE_BIT(BHAL_GATE_ADC1) | 1U << BHAL_GATE_BIT(BHAL_GATE_ADC2) | 1U << BHAL_GATE_BIT(BHAL_GATE_ADC3);
bool gate_on(uint32_t gate) { return (*g_apb2enr & (1U << BHAL_GATE_BIT(gate))) != 0U; }
bool clock_on() { return gate_on(BHAL_GATE_ADC2); }
// The common block answers while any converter is clocked.
bool common_on() { return (*g_apb2enr & kAnyAdc) != 0U; }

constexpr uint32_t kAdc2 = BHAL_ADC2_BASE - BHAL_ADC1_BASE;
constexpr uint32_t kCommon = BHAL_ADC_COMMON_BASE - BHAL_ADC1_BASE;
constexpr uint32_t kSr = offsetof(ADC_TypeDef, SR);
constexpr uint32_t kCr1 = offsetof(ADC_TypeDef, CR1);
constexpr uint32_t kCr2 = offsetof(ADC_TypeDef, CR2);
constexpr uint32_t kSmpr1 = offsetof(ADC_TypeDef, SMPR1);
constexpr uint32_t kSmpr2 = offsetof(ADC_TypeDef, SMPR2);
constexpr uint32_t kJofr1 = offsetof(ADC_TypeDef, JOFR);
constexpr uint32_t kHtr = offsetof(ADC_TypeDef, HTR);
constexpr uint32_t kLtr = offsetof(ADC_TypeDef, LTR);
constexpr uint32_t kSqr1 = offsetof(ADC_TypeDef, SQR1);
constexpr uint32_t kJsqr = offsetof(ADC_TypeDef, JSQR);
constexpr uint32_t kDr = offsetof(ADC_TypeDef, DR);
constexpr uint32_t kCsr = offsetof(ADC_Common_TypeDef, CSR);
constexpr uint32_t kCcr = offsetof(ADC_Common_TypeDef, CCR);

namespace f = stm32f407::adc;
constexpr uint32_t kSrMask = stm32f407::mask_of(f::sr::AWD, f::sr::EOC, f::sr::JEOC, f::sr::JSTRT, f::sr::STRT, f::sr::OVR);
constexpr uint32_t kCr1Mask = stm32f407::mask_of(f::cr1::AWDCH, f::cr1::EOCIE, f::cr1::AWDIE, f::cr1::JEOCIE, f::cr1::SCAN,
                                                 f::cr1::AWDSGL, f::cr1::JAUTO, f::cr1::DISCEN, f::cr1::JDISCEN,
                                                 f::cr1::DISCNUM, f::cr1::JAWDEN, f::cr1::AWDEN, f::cr1::RES, f::cr1::OVRIE);
constexpr uint32_t kCr2Mask = stm32f407::mask_of(f::cr2::ADON, f::cr2::CONT, f::cr2::DMA, f::cr2::DDS, f::cr2::EOCS,
                                                 f::cr2::ALIGN, f::cr2::JEXTSEL, f::cr2::JEXTEN, f::cr2::JSWSTART,
                                                 f::cr2::EXTSEL, f::cr2::EXTEN, f::cr2::SWSTART);
constexpr uint32_t kCcrMask = stm32f407::mask_of(f::ccr::MULTI, f::ccr::DELAY, f::ccr::DDS, f::ccr::DMA, f::ccr::ADCPRE,
                                                 f::ccr::VBATE, f::ccr::TSVREFE);
constexpr uint32_t kJsqrMask =
    stm32f407::mask_of(f::jsqr::JSQ(1), f::jsqr::JSQ(2), f::jsqr::JSQ(3), f::jsqr::JSQ(4), f::jsqr::JL);
constexpr uint32_t kSqr1Mask = stm32f407::mask_of(f::sqr::SQ(13), f::sqr::SQ(14), f::sqr::SQ(15), f::sqr::SQ(16), f::sqr1::L);
constexpr uint32_t kSqr23Mask = stm32f407::mask_of(f::sqr::SQ(1), f::sqr::SQ(2), f::sqr::SQ(3), f::sqr::SQ(4), f::sqr::SQ(5),
                                                   f::sqr::SQ(6));
constexpr uint32_t kSmpCycles[8] = {3, 15, 28, 56, 84, 112, 144, 480};
constexpr uint32_t kResBits[4] = {12, 10, 8, 6};
}  // namespace

static_assert(bhal::dma2_channel(bhal::Dma2Request::Adc2, Adc::kStream) < 8U, "a stream the converter's request reaches");

Adc g_adc2 SIM_EARLY(4);
static const SnapshotObject snap_adc2(g_adc2);

static ResetHook adc_reset([] { adc2().reset(); }, 22);

Adc::Adc() {
  g_apb2enr = rcc_enable_word(BHAL_GATE_OFFSET(BHAL_GATE_ADC2));
  timer_ = kernel().add_timer(&Adc::on_timer, this, true);
  dma2().set_feeder(kStream, bhal::Dma2Request::Adc2, &Adc::on_sync, this, static_cast<uint32_t>(BHAL_ADC2_BASE + kDr));
  // ADC1, ADC2, ADC3 and the common block share a page; each has its gate.
  bus_map(BHAL_ADC1_BASE, 0x400U, this, kNoGate);
  update_coding();
  // A sequence under way keeps the timing it started with.
  rcc().on_change([] { adc2().clock_changed(); });
}

void Adc::reset() {
  kernel().cancel(timer_);
  setup_ = Setup{};
  std::fill(std::begin(sq_), std::end(sq_), 0U);
  std::fill(std::begin(smp_), std::end(smp_), 3U);
  adon_ = m_.dma = m_.dma_closed = false;
  m_.eocie = ovrie_ = false;
  line_ = false;
  sr_ = dr_ = 0;
  count_ = next_ = 0;
  m_.overrun_armed = m_.late_request = false;
  conversions_ = sequences_ = 0;
  timing_valid_ = false;
  cr1_ = cr2_ = 0;
  std::fill(std::begin(smpr_), std::end(smpr_), 0U);
  std::fill(std::begin(jofr_), std::end(jofr_), 0U);
  htr_ = kHtrReset;
  ltr_ = 0;
  std::fill(std::begin(sqr_), std::end(sqr_), 0U);
  jsqr_ = 0;
  ccr_ = 0;
  update_coding();
  publish_due();
}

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
    m_.late_request = false;
    kernel().cancel(timer_);
    publish_due();
  }
  adon_ = on;
}

void Adc::set_dma(bool on) {
  if (clock_on()) take_dma(on);
}

void Adc::set_irq_enables(bool eocie, bool ovrie) {
  if (!clock_on()) return;
  catch_up();
  m_.eocie = eocie;
  ovrie_ = ovrie;
  update_line();
  plan();
}

void Adc::software_start() {
  if (clock_on()) take_start();
}

void Adc::compute_timing() {
  // A rank without a clock never ends: its end stays beyond any run, and far
  // enough from the limit that adding a start cannot overflow.
  constexpr Time kFarOff = kNever / 4;
  Time t = 0;
  for (uint32_t r = 1; r <= kMaxRanks; ++r) {
    t = std::min(t + std::min(rank_time(r), kFarOff), kFarOff);
    offsets_[r - 1U] = t;
  }
  timing_valid_ = true;
}

void Adc::start_with_dma() {
  if (!clock_on()) return;
  catch_up();
  adon_ = true;
  sr_ &= ~(EOC | OVR);
  m_.eocie = false;
  ovrie_ = true;
  m_.dma = true;
  m_.dma_closed = false;
  update_line();
  if (!converting()) begin_sequence(kernel().now());
  plan();
}

void Adc::begin_sequence(Time at) {
  if (!timing_valid_) compute_timing();
  count_ = setup_.scan ? setup_.length : 1U;
  start_ = at;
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
  m_.overrun_armed = true;
  plan();
}

void Adc::update_coding() {
  for (uint32_t i = 0; i < kMaxRanks; ++i) {
    const uint32_t ch = sq_[i];
    if (ch < BHAL_ADC12_PIN_INPUTS) {
      const uint32_t port = BHAL_ADC12_IN_PORT(ch);
      const uint32_t pin = BHAL_ADC12_IN_PIN(ch);
      rank_input_[i] = AnalogInputs::input_at(port, pin);
      rank_port_[i] = static_cast<uint8_t>(port);
      rank_pin_[i] = static_cast<uint8_t>(pin);
    } else {
      rank_input_[i] = 0;
    }
  }
  shift_right_ = 12U - std::min<uint32_t>(setup_.resolution, 12U);
  shift_left_ = setup_.left_align ? 16U - setup_.resolution : 0U;
  uint32_t lead = 0;
  uint16_t pins = 0;
  while (lead < kMaxRanks && rank_input_[lead] != 0) {
    pins = static_cast<uint16_t>(pins | 1U << AnalogInputs::pin_of(rank_input_[lead]));
    ++lead;
  }
  noisy_lead_ = (shift_right_ | shift_left_) == 0U ? lead : 0U;
  lead_pins_ = pins;
  kept_valid_ = false;
}

void Adc::fill_kept() {
  AnalogInputs &a = analog();
  for (uint32_t i = 0; i < kMaxRanks; ++i) {
    // Steady inputs: a sample is the level, and taking it changes nothing.
    const uint32_t code = rank_input_[i] != 0 ? a.sample(rank_input_[i]) : 0U;
    kept_[i] = static_cast<uint16_t>((code >> shift_right_) << shift_left_);
  }
  kept_version_ = a.version();
  kept_valid_ = true;
}

void Adc::convert_noisy(const int *inputs, uint32_t n, uint32_t *codes) {
  AnalogInputs::Run run(analog());
  const Gpio &g = gpio();
  // Two or three ranks a call: unrolled, the set-up costs more than the loop.
#pragma GCC unroll 1
  for (uint32_t j = 0; j < n; ++j) {
    const int input = inputs[j];
    codes[j] = input != 0 && g.analog(AnalogInputs::kPort, AnalogInputs::pin_of(input)) ? run.sample_noisy(input) : 0U;
  }
}

void Adc::complete(uint32_t i) {
  ++conversions_;
  const uint16_t value = convert(i);
  const bool detect = m_.dma || setup_.eocs;
  if ((sr_ & EOC) != 0U && detect) {
    // The unread result is lost; requests stay blocked until a new start
    // sets DMA again, and the sequence ends here.
    sr_ |= OVR;
    m_.dma_closed = true;
    m_.late_request = false;
    next_ = count_;
    update_line();
    return;
  }
  dr_ = value;
  sr_ |= EOC;
  if (m_.late_request) {
    // The request of the previous rank was never served in time.
    m_.late_request = false;
  }
  if (m_.overrun_armed && i + 1U < count_) {
    m_.overrun_armed = false;
    m_.late_request = true;
  } else if (m_.dma && !m_.dma_closed) {
    const Dma::Served served = dma2().transfer(kStream, dr_);
    if (served != Dma::Served::No) sr_ &= ~EOC;  // the stream read DR
    if (served == Dma::Served::Last && !setup_.dds) m_.dma_closed = true;
  }
  next_ = i + 1U;
  if (next_ == count_) {
    ++sequences_;
    if (setup_.continuous) begin_sequence(end_of(i));
  }
  if (m_.eocie) update_line();
}

void Adc::deliver() {
  const Time now = kernel().now();
  if (analog().noise_only() && deliver_noisy(now)) return;
  deliver_any(now);
}

bool Adc::deliver_noisy(Time now) {
  Dma &d = dma2();
  Time due;
  do {
    // The ranks due up to the stream's next half or complete point, in one
    // block, as in deliver_any().
    if (!plain_dma() || !d.halfwords(kStream)) return false;
    const uint32_t first = next_;
    uint32_t end = std::min(count_, first + d.items_to_point(kStream));
    // Every rank of the block has an input, on a pin in analogue mode: one
    // draw each.
    if (end > noisy_lead_ || (gpio().analog_pins(AnalogInputs::kPort) & lead_pins_) != lead_pins_) return false;
    if (end_of(end - 1U) > now) {
      end = first + 1U;
      while (end_of(end) <= now) ++end;
    }
    // The books first, the stores last: they may alias anything, and so
    // nothing is left to reload after them.
    unsigned char *const at = d.halfwords_at(kStream);
    conversions_ += end - first;
    const Dma::Served served = d.advance(kStream, end - first);
    next_ = end;
    if (end == count_) {
      ++sequences_;
      if (setup_.continuous) begin_sequence(end_of(end - 1U));
    }
    if (served == Dma::Served::Last && !setup_.dds) m_.dma_closed = true;
    due = next_ < count_ ? end_of(next_) : kNever;
    if (due > now) {
      due_ = due;
      d.set_feeder_due(kStream, due);
    }
    AnalogInputs::Run run(analog());
    dr_ = run.noisy_halfwords(rank_input_ + first, rank_input_ + end, at);
  } while (due <= now);
  return true;
}

void Adc::deliver_any(Time now) {
  // The caller found the next result due.
  Time due;
  do {
    if (!plain_dma()) {
      complete(next_);
      continue;
    }
    // The common case of complete(), for as long as the stream takes each
    // result at once and so nothing else changes.
    Dma &d = dma2();
    const uint32_t room = d.items_to_point(kStream);
    if (room != 0U) {
      // The ranks due up to the stream's next half or complete point, in
      // one block.
      const uint32_t first = next_;
      const uint32_t last = std::min(count_, first + room);
      // As a rule the plan woke the converter for the block's last rank.
      uint32_t end = last;
      if (end_of(last - 1U) > now) {
        end = first + 1U;
        while (end_of(end) <= now) ++end;
      }
      uint32_t values[kMaxRanks];
      if (keep_codes()) {
        for (uint32_t i = first; i < end; ++i) values[i] = convert_kept(i);
      } else {
        convert_block(first, end, values);
      }
      const uint32_t n = end - first;
      conversions_ += n;
      dr_ = values[end - 1U];
      const Dma::Served served = d.transfer_block(kStream, values + first, n);
      next_ = end;
      if (next_ == count_) {
        ++sequences_;
        if (setup_.continuous) begin_sequence(end_of(end - 1U));
      }
      if (served == Dma::Served::Last && !setup_.dds) m_.dma_closed = true;
      continue;
    }
    Dma::Served served;
    do {
      const uint32_t i = next_;
      ++conversions_;
      dr_ = convert(i);
      served = d.transfer(kStream, dr_);
      next_ = i + 1U;
      if (next_ == count_) {
        ++sequences_;
        if (setup_.continuous) begin_sequence(end_of(i));
      }
    } while (served == Dma::Served::Yes && next_ < count_ && end_of(next_) <= now);
    if (served == Dma::Served::No) {
      sr_ |= EOC;
    } else if (served == Dma::Served::Last && !setup_.dds) {
      m_.dma_closed = true;
    }
  } while ((due = next_ < count_ ? end_of(next_) : kNever) <= now);
  due_ = due;
  dma2().set_feeder_due(kStream, due);
}

// Schedules the next instant software could notice: a stream interrupt, an
// overrun, an EOC interrupt, or the end of the sequence.
void Adc::plan_next() {
  Kernel &k = kernel();
  uint32_t target;
  if (plain_dma()) {
    // What the general case below comes to while only the stream's
    // interrupts can be noticed.
    const uint32_t m = dma2().items_to_next_irq(kStream);
    target = std::min(count_ - 1U, m == 0 ? next_ + 1U : next_ + m - 1U);
  } else {
    target = count_ - 1U;
    const bool detect = m_.dma || setup_.eocs;
    if (m_.eocie || ((sr_ & EOC) != 0U && detect)) target = next_;
    const bool requesting = m_.dma && !m_.dma_closed;
    if (requesting) {
      const uint32_t m = dma2().items_to_next_irq(kStream);
      // An unserved request leaves EOC set: the rank after it overruns.
      target = std::min(target, m == 0 ? next_ + 1U : next_ + m - 1U);
    } else if (detect) {
      target = std::min(target, next_ + 1U);
    }
    if (m_.overrun_armed || m_.late_request) target = std::min(target, next_ + 1U);
    target = std::min(target, count_ - 1U);
  }
  const Time at = end_of(target);
  if (k.due(timer_) != at) k.schedule(timer_, at);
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
  const bool line = (m_.eocie && (sr_ & EOC) != 0U) || (ovrie_ && (sr_ & OVR) != 0U);
  if (line == line_) return;
  line_ = line;
  Kernel &k = kernel();
  k.set_line_level(ADC_IRQn, line);
  if (line) {
    k.set_pending(ADC_IRQn);
  } else if (k.pending(ADC_IRQn)) {
    k.clear_pending(ADC_IRQn);
  }
}

// Register front-end.

void Adc::apply_cr1(uint32_t v) {
  const uint32_t old = cr1_;
  cr1_ = v & kCr1Mask;
  const uint32_t diff = old ^ cr1_;
  if ((diff & (f::cr1::SCAN.mask() | f::cr1::RES.mask())) != 0U) {
    catch_up();
    setup_.scan = (cr1_ & f::cr1::SCAN.mask()) != 0U;
    setup_.resolution = kResBits[f::cr1::RES.in(cr1_)];
    update_coding();
    retime();
  }
  if ((diff & (f::cr1::EOCIE.mask() | f::cr1::OVRIE.mask())) != 0U) set_irq_enables((cr1_ & f::cr1::EOCIE.mask()) != 0U, (cr1_ & f::cr1::OVRIE.mask()) != 0U);
}

void Adc::apply_cr2(uint32_t v) {
  const uint32_t old = cr2_;
  // The start bits read 0: the hardware clears them as the conversion starts.
  cr2_ = v & kCr2Mask & ~(f::cr2::SWSTART.mask() | f::cr2::JSWSTART.mask());
  const uint32_t diff = old ^ cr2_;
  // Every start writes DMA cleared, then DMA set with SWSTART: calls of
  // their own, without the rest's set-up.
  if (diff == f::cr2::DMA.mask()) {
    if ((v & f::cr2::SWSTART.mask()) != 0U) {
      take_dma_and_start((cr2_ & f::cr2::DMA.mask()) != 0U);
    } else if ((cr2_ & f::cr2::DMA.mask()) == 0U && !converting()) {
      // DMA off between sequences: nothing to catch up with, nothing to
      // plan (a timer left from the last one finds nothing to do).
      m_.dma = false;
    } else {
      take_dma_only((cr2_ & f::cr2::DMA.mask()) != 0U);
    }
    return;
  }
  apply_cr2_changes(v, diff);
}

void Adc::take_dma_only(bool on) { take_dma(on); }

void Adc::apply_cr2_changes(uint32_t v, uint32_t diff) {
  if ((diff & (f::cr2::CONT.mask() | f::cr2::DDS.mask() | f::cr2::EOCS.mask() | f::cr2::ALIGN.mask())) != 0U) {
    catch_up();
    setup_.continuous = (cr2_ & f::cr2::CONT.mask()) != 0U;
    setup_.dds = (cr2_ & f::cr2::DDS.mask()) != 0U;
    setup_.eocs = (cr2_ & f::cr2::EOCS.mask()) != 0U;
    setup_.left_align = (cr2_ & f::cr2::ALIGN.mask()) != 0U;
    update_coding();
    plan();
  }
  if ((diff & f::cr2::ADON.mask()) != 0U) set_on((cr2_ & f::cr2::ADON.mask()) != 0U);
  // Only a change of DMA re-opens requests closed by the last transfer.
  const bool start = (v & f::cr2::SWSTART.mask()) != 0U;  // ignored while ADON is 0
  if ((diff & f::cr2::DMA.mask()) != 0U) {
    if (start) {
      take_dma_and_start((cr2_ & f::cr2::DMA.mask()) != 0U);
    } else {
      take_dma((cr2_ & f::cr2::DMA.mask()) != 0U);
    }
  } else if (start) {
    take_start();
  }
}

void Adc::take_dma_and_start(bool on) {
  // take_dma() then take_start(), with one catch-up and one plan: the
  // plan between them is replaced by the one after the start.
  catch_up();
  m_.dma = on;
  if (on) m_.dma_closed = false;
  if (adon_ && !converting()) {
    begin_sequence(kernel().now());
    plan_next();  // a sequence has one rank at least
    return;
  }
  plan();
}

void Adc::apply_smpr() {
  for (uint32_t ch = 0; ch <= 18U; ++ch) {
    const uint32_t word = ch < f::smpr::kSmpr2Channels ? smpr_[1] : smpr_[0];
    smp_[ch] = kSmpCycles[f::smpr::SMP(ch).in(word)];
  }
  retime();
}

void Adc::apply_sqr() {
  // SQR3 holds ranks 1..6, SQR2 7..12, SQR1 13..16 and the length L.
  for (uint32_t r = 0; r < kMaxRanks; ++r) {
    const uint32_t word = sqr_[2U - r / f::sqr::kRanksPerRegister];
    sq_[r] = f::sqr::SQ(r + 1U).in(word);
  }
  setup_.length = f::sqr1::L.in(sqr_[0]) + 1U;
  update_coding();
  retime();
}

uint32_t Adc::read_adc2(uint32_t reg) {
  switch (reg) {
    case kSr:
      return sr();
    case kCr1:
      return cr1_;
    case kCr2:
      return cr2_;
    case kSmpr1:
      return smpr_[0];
    case kSmpr2:
      return smpr_[1];
    case kHtr:
      return htr_;
    case kLtr:
      return ltr_;
    case kJsqr:
      return jsqr_;
    case kDr:
      return read_dr();
    default:
      break;
  }
  if (reg >= kJofr1 && reg < kJofr1 + 16U) return jofr_[(reg - kJofr1) / 4U];
  if (reg >= kSqr1 && reg < kSqr1 + 12U) return sqr_[(reg - kSqr1) / 4U];
  return 0;  // JDR1..4: no injected conversions
}

void Adc::write_sr(uint32_t v) {
  // rc_w0: a 0 clears its flag, a 1 leaves it.
  const uint32_t clear = ~v & kSrMask;
  if ((clear & sr()) != 0U) clear_sr(clear);
}

void Adc::write_adc2(uint32_t reg, uint32_t v) {
  switch (reg) {
    case kSr:
      write_sr(v);
      return;
    case kCr1:
      apply_cr1(v);
      return;
    case kCr2:
      apply_cr2(v);
      return;
    case kSmpr1:
    case kSmpr2: {
      uint32_t &w = smpr_[reg == kSmpr1 ? 0 : 1];
      const uint32_t nv = v & (reg == kSmpr1 ? f::smpr::kSmpr1Mask : f::smpr::kSmpr2Mask);
      if (nv == w) return;
      catch_up();
      w = nv;
      apply_smpr();
      return;
    }
    case kHtr:
      htr_ = v & f::htr::HT.mask();
      return;
    case kLtr:
      ltr_ = v & f::ltr::LT.mask();
      return;
    case kJsqr:
      jsqr_ = v & kJsqrMask;
      return;
    default:
      break;
  }
  if (reg >= kJofr1 && reg < kJofr1 + 16U) {
    jofr_[(reg - kJofr1) / 4U] = v & f::jofr::JOFFSET.mask();
  } else if (reg >= kSqr1 && reg < kSqr1 + 12U) {
    uint32_t &w = sqr_[(reg - kSqr1) / 4U];
    const uint32_t nv = v & (reg == kSqr1 ? kSqr1Mask : kSqr23Mask);
    if (nv == w) return;
    catch_up();
    w = nv;
    apply_sqr();
  }
}

uint32_t Adc::read_common(uint32_t reg) {
  if (reg == kCsr) return (clock_on() ? sr() : 0U) << f::csr::kAdc2Shift;  // ADC2's flags; ADC1 and ADC3 have none
  if (reg == kCcr) return ccr_;
  return 0;  // CDR: no multi-ADC mode
}

void Adc::write_common(uint32_t reg, uint32_t v) {
  if (reg != kCcr) return;
  const uint32_t old = ccr_;
  ccr_ = v & kCcrMask;
  if (f::ccr::ADCPRE.set_in(old ^ ccr_)) {
    catch_up();
    setup_.prescaler = 2U * (f::ccr::ADCPRE.in(ccr_) + 1U);
    retime();
  }
}

uint32_t Adc::read(uint32_t offset, unsigned size) {
  if (size == 4 && offset - kAdc2 < 0x100U && clock_on()) {
    // Every start reads the control words back.
    const uint32_t reg = offset - kAdc2;
    if (reg == kCr2) return cr2_;
    if (reg == kCr1) return cr1_;
    return read_adc2(reg);
  }
  return read_rest(offset, size);
}

uint32_t Adc::read_rest(uint32_t offset, unsigned size) {
  const uint32_t word = offset & ~3U;
  uint32_t v = 0;
  if (word >= kCommon) {
    if (common_on()) v = read_common(word - kCommon);
  } else if (word >= kAdc2 && word < kAdc2 + 0x100U) {
    if (clock_on()) v = read_adc2(word - kAdc2);
  }
  if (size == 4) return v;
  return (v >> (8U * (offset & 3U))) & ((1U << (8U * size)) - 1U);
}

void Adc::write(uint32_t offset, uint32_t value, unsigned size) {
  if (size == 4 && offset - kAdc2 < 0x100U && clock_on()) {
    const uint32_t reg = offset - kAdc2;
    if (reg == kCr2) {
      apply_cr2(value);
    } else if (reg == kSr) {
      write_sr(value);
    } else {
      write_adc2(reg, value);
    }
    return;
  }
  write_rest(offset, value, size);
}

void Adc::write_rest(uint32_t offset, uint32_t value, unsigned size) {
  const uint32_t word = offset & ~3U;
  const bool common = word >= kCommon;
  const bool adc2 = word >= kAdc2 && word < kAdc2 + 0x100U;
  if (common ? !common_on() : !adc2 || !clock_on()) {
    return;
  }
  if (size != 4) {
    // Only the bytes written change. SR bytes not written keep their flags;
    // DR and the read-only words take no writes at all.
    const unsigned shift = 8U * (offset & 3U);
    const uint32_t mask = ((1U << (8U * size)) - 1U) << shift;
    uint32_t old = 0;
    const uint32_t reg = word - (common ? kCommon : kAdc2);
    if (common) {
      old = reg == kCcr ? ccr_ : 0U;
    } else if (reg == kSr) {
      old = ~0U;
    } else if (reg == kCr2) {
      old = cr2_;
    } else if (reg != kDr) {
      old = read_adc2(reg);
    }
    value = (old & ~mask) | ((value << shift) & mask);
  }
  if (common) {
    write_common(word - kCommon, value);
  } else {
    write_adc2(word - kAdc2, value);
  }
}

}  // namespace sim
