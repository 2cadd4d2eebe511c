// ADC2: regular sequence of up to 16 ranks, each taking its channel's
// sampling time plus 12 cycles (12-bit) of the ADC clock, PCLK2 divided by the
// common prescaler. A software start converts the configured ranks once (scan)
// or the first rank only; continuous mode starts the sequence again at its
// end. Every result sets EOC and, with DMA on, is a request to DMA2 stream 3;
// a result that completes while EOC is still set overruns (OVR). With
// DMAContinuousRequests off the converter stops requesting after the stream's
// last transfer, until the next start.
//
// A sequence's timing is computed when it starts; results are delivered in
// batches at the instants software could notice them (a stream interrupt,
// the end of the sequence, an overrun, EOC while its interrupt is on), and
// any read of the stream first catches up to the present.
//
// Registers: the page of ADC1 (0x000), ADC2 (0x100), ADC3 (0x200) and the
// common block (0x300). ADC2 and the common block answer as the manual
// describes; ADC1 and ADC3 are not converters here and read 0. An input
// reaches its channel only while its pin is in analogue mode: a pin in any
// digital mode has its analogue switch open, and the channel converts 0.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/bus.h"
#include "core/kernel.h"
#include "core/time.h"
#include "dma.h"
#include "fields/adc.h"
#include "gpio.h"
#include "world/analog.h"

namespace sim {

class Adc final : public Peripheral {
 public:
  // SR's flags.
  static constexpr uint32_t AWD = stm32f407::adc::sr::AWD.mask();
  static constexpr uint32_t EOC = stm32f407::adc::sr::EOC.mask();
  static constexpr uint32_t JEOC = stm32f407::adc::sr::JEOC.mask();
  static constexpr uint32_t JSTRT = stm32f407::adc::sr::JSTRT.mask();
  static constexpr uint32_t STRT = stm32f407::adc::sr::STRT.mask();
  static constexpr uint32_t OVR = stm32f407::adc::sr::OVR.mask();
  static constexpr int kMaxRanks = 16;
  static constexpr int kStream = 3;  // the DMA2 stream ADC2 feeds

  struct Setup {
    uint32_t prescaler = 2;  // divisor of PCLK2
    uint32_t resolution = 12;
    bool scan = false;
    bool continuous = false;
    bool left_align = false;
    bool eocs = false;  // EOC after every conversion
    bool dds = false;   // DMA requests go on after the stream's last transfer
    uint32_t length = 1;
  };

  Adc();
  void reset();
  void clock_changed() { retime(); }

  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;

  void setup(const Setup &s);
  const Setup &current_setup() const { return setup_; }
  // Channel of a rank (1..16) and a channel's sampling cycles.
  void set_rank(uint32_t rank, uint32_t channel);
  void set_sample_time(uint32_t channel, uint32_t cycles);
  uint32_t rank_channel(uint32_t rank) const { return sq_[rank - 1U]; }

  // CR2 ADON: off stops any conversion under way.
  void set_on(bool on);
  bool on() const { return adon_; }
  // CR2 DMA bit: setting it re-opens requests closed by the last transfer.
  void set_dma(bool on);
  bool dma() const { return m_.dma; }
  void set_irq_enables(bool eocie, bool ovrie);
  bool ovrie() const { return ovrie_; }
  void software_start();
  // What a DMA start does to the converter, in one step: ADON, EOC and OVR
  // cleared, the overrun interrupt alone enabled, DMA on, software start.
  void start_with_dma();
  bool converting() const { return next_ < count_; }

  uint32_t sr();
  void clear_sr(uint32_t mask);
  uint32_t read_dr();

  // Conversion time of one rank.
  Time rank_time(uint32_t rank) const;
  uint64_t adc_clock_hz() const;
  uint64_t conversions() const { return conversions_; }
  uint64_t sequences() const { return sequences_; }

  // Fault injection: the stream serves the next request too late, after the
  // rank that follows it has completed, so that rank overruns.
  void inject_overrun();

 private:
  static void on_timer(void *ctx);
  static void on_sync(void *ctx, bool changed);
  // Inline: most callers find nothing due, and pay only the test.
  void catch_up() {
    if (due_ <= kernel().now()) deliver();
  }
  void deliver();
  // deliver() of any case.
  [[gnu::noinline]] void deliver_any(Time now);
  // deliver() of the busy case: nothing but the stream's requests to serve,
  // noise on every input of 12-bit right-aligned ranks, a stream of
  // half-words. False, and the next result still due, when the case does not
  // hold. A call of its own, since the profile the build is tuned with has no
  // noise; flattened, since without counts the stream's points and the
  // kernel's line would stay calls.
  [[gnu::noinline, gnu::flatten]] bool deliver_noisy(Time now);
  // set_dma() and software_start() with the clock known on.
  void take_dma(bool on) {
    catch_up();
    m_.dma = on;
    if (on) m_.dma_closed = false;
    plan();
  }
  // The start's own write: DMA changed and SWSTART set.
  [[gnu::noinline]] void take_dma_and_start(bool on);
  [[gnu::noinline]] void take_dma_only(bool on);
  void take_start() {
    if (!adon_) return;
    catch_up();
    if (converting()) return;  // a start during a sequence is not a new one
    begin_sequence(kernel().now());
    plan();
  }
  // Tells the stream when the next result is due: until then a read of the
  // stream has nothing to catch up with.
  void publish_due() {
    due_ = next_ < count_ ? end_of(next_) : kNever;
    dma2().set_feeder_due(kStream, due_);
  }
  Time end_of(uint32_t rank_index) const { return start_ + offsets_[rank_index]; }
  void complete(uint32_t i);
  void plan() {
    if (next_ < count_) {
      plan_next();
    } else if (kernel().due(timer_) != kNever) {
      kernel().cancel(timer_);
    }
  }
  void plan_next();
  void begin_sequence(Time at);
  void update_line();
  uint16_t convert(uint32_t rank_index) {
    const int input = rank_input_[rank_index];
    const uint32_t code = input != 0 && gpio().analog(rank_port_[rank_index], rank_pin_[rank_index]) ? analog().sample(input) : 0U;
    return static_cast<uint16_t>((code >> shift_right_) << shift_left_);
  }
  // convert() of the ranks first..end-1 in turn, into values[first..end).
  void convert_block(uint32_t first, uint32_t end, uint32_t *values) {
    if (analog().noise_only()) {
      convert_noisy(rank_input_ + first, end - first, values + first);
      // 12 bits right-aligned need no shifts.
      if ((shift_right_ | shift_left_) != 0U) {
        for (uint32_t i = first; i < end; ++i) values[i] = (values[i] >> shift_right_) << shift_left_;
      }
      return;
    }
    AnalogInputs::Run run(analog());
    const Gpio &g = gpio();
    for (uint32_t i = first; i < end; ++i) {
      const int input = rank_input_[i];
      const uint32_t code = input != 0 && g.analog(rank_port_[i], rank_pin_[i]) ? run.sample(input) : 0U;
      values[i] = (code >> shift_right_) << shift_left_;
    }
  }
  // The 12-bit codes of n conversions of inputs[0..n) (0: none) with noise on
  // every input and no ripple, for the blocks deliver_noisy() leaves: a call
  // of its own, since the profile the build is tuned with has no noise, and
  // inline in deliver_any() this loop would get the registers last.
  [[gnu::noinline]] static void convert_noisy(const int *inputs, uint32_t n, uint32_t *codes);
  // What convert() yields, from the codes kept for the inputs' levels while
  // they hold still; keep_codes() first.
  uint32_t convert_kept(uint32_t rank_index) const {
    // A rank without an input keeps 0: its pin need not be asked.
    return gpio().analog(rank_port_[rank_index], rank_pin_[rank_index]) ? kept_[rank_index] : 0U;
  }
  // False while the inputs vary from one conversion to the next.
  bool keep_codes() {
    const AnalogInputs &a = analog();
    if (!a.steady()) return false;
    if (!kept_valid_ || kept_version_ != a.version()) fill_kept();
    return true;
  }
  void fill_kept();
  void update_coding();
  // Nothing but the stream's requests to serve: no unread result, no
  // end-of-conversion interrupt, no injected fault.
  bool plain_dma() const {
    return word(m_) == word(Modes{true}) && (sr_ & EOC) == 0U;
  }
  void retime() { timing_valid_ = false; }
  void compute_timing();
  uint32_t read_adc2(uint32_t reg);
  void write_adc2(uint32_t reg, uint32_t v);
  uint32_t read_common(uint32_t reg);
  void write_common(uint32_t reg, uint32_t v);
  void apply_cr1(uint32_t v);
  // CR2 and SR take the writes of every start: calls of their own, so that
  // the front end stays small.
  [[gnu::noinline]] void apply_cr2(uint32_t v);
  [[gnu::noinline]] void apply_cr2_changes(uint32_t v, uint32_t diff);
  [[gnu::noinline]] void write_sr(uint32_t v);
  [[gnu::noinline]] void write_rest(uint32_t offset, uint32_t value, unsigned size);
  [[gnu::noinline]] uint32_t read_rest(uint32_t offset, unsigned size);
  void apply_smpr();
  void apply_sqr();

  // Register images.
  uint32_t cr1_ = 0;
  uint32_t cr2_ = 0;
  uint32_t smpr_[2] = {};
  uint32_t jofr_[4] = {};
  uint32_t htr_ = kHtrReset;
  uint32_t ltr_ = 0;
  uint32_t sqr_[3] = {};
  uint32_t jsqr_ = 0;
  uint32_t ccr_ = 0;
  static constexpr uint32_t kHtrReset = 0xFFFU;

  Setup setup_;
  uint32_t sq_[kMaxRanks] = {};
  // Per rank, the analog input its channel reads (0: none); and the shifts
  // that turn a 12-bit code into the configured resolution and alignment.
  int rank_input_[kMaxRanks] = {};
  // Per rank, the pin of its channel (meaningful while its input is not 0).
  uint8_t rank_port_[kMaxRanks] = {};
  uint8_t rank_pin_[kMaxRanks] = {};
  uint32_t shift_right_ = 0;
  uint32_t shift_left_ = 0;
  // How many ranks from the first have an input, with 12-bit right-aligned
  // codes (0 for any other coding), and the pins of their channels.
  uint32_t noisy_lead_ = 0;
  uint16_t lead_pins_ = 0;
  // Per rank, the coded level of its input while the inputs hold still,
  // taken at analog().version() kept_version_; the coding and the ranks'
  // channels drop it.
  uint16_t kept_[kMaxRanks] = {};
  uint32_t kept_version_ = 0;
  bool kept_valid_ = false;
  uint32_t smp_[19] = {};
  bool adon_ = false;
  // What plain_dma() asks, in one word.
  struct Modes {
    bool dma = false;
    bool dma_closed = false;  // last transfer done with DDS off
    bool eocie = false;
    bool overrun_armed = false;
    bool late_request = false;
    bool unused[3] = {};
  };
  static uint64_t word(const Modes &m) {
    static_assert(sizeof(Modes) == sizeof(uint64_t), "one word");
    uint64_t w;
    std::memcpy(&w, &m, sizeof w);
    return w;
  }
  Modes m_;
  bool ovrie_ = false;
  bool line_ = false;
  uint32_t sr_ = 0;
  uint32_t dr_ = 0;
  // The sequence under way: its start, the next rank to complete and when
  // (kNever: none).
  Time start_ = 0;
  Time due_ = kNever;
  // Each rank's end after the start of its sequence, kept until the set-up
  // or the clock changes; a sequence under way keeps the ones it started
  // with, since they are taken up again only at the next start.
  Time offsets_[kMaxRanks] = {};
  bool timing_valid_ = false;
  uint32_t count_ = 0;
  uint32_t next_ = 0;
  uint64_t conversions_ = 0;
  uint64_t sequences_ = 0;
  int timer_;
};

extern Adc g_adc2;
inline Adc &adc2() { return g_adc2; }

}  // namespace sim
