// General-purpose timers TIM2 to TIM5 (reference manual, TIM2 to TIM5
// chapter): up-counting with prescaler and auto-reload, the update event and
// its interrupt, four output-compare channels in PWM mode with preloaded
// compare registers, the compare flags and their interrupts.
//
// The counter is analytic: its position follows from the time it was started
// and the counter clock (APB1 timer clock / (PSC + 1)); nothing runs per
// count. One kernel event per period, at the update, and only while something
// needs it: an enabled interrupt or a compare value waiting for the update.
//
// Compare flags (CCxIF) are set at the update that ends the period in which
// the match happened, so compare interrupts are delivered with the update
// rather than at the match instant: at most one event per period whatever the
// number of channels. On this board their callbacks do nothing; the fan timer
// alone updates 14 851.5 times a second.
//
// Each timer answers its registers on the bus. Stored but not modelled:
// UDIS, OPM and centre-aligned counting (CR1), the slave and master modes
// (SMCR, CR2), input capture, DMA requests and bursts; a CNT written above
// ARR restarts the period.
#pragma once

#include <cstdint>

#include "core/bus.h"
#include "core/time.h"
#include "fields/tim.h"

namespace sim {

class Timer final : public Peripheral {
 public:
  static constexpr uint32_t kUif = stm32f407::tim::sr::UIF.mask();
  static constexpr uint32_t kCcif(int ch) { return stm32f407::tim::sr::CCIF(static_cast<unsigned>(ch)).mask(); }  // ch 0..3
  static constexpr uint32_t kTif = stm32f407::tim::sr::TIF.mask();
  static constexpr uint32_t kUie = stm32f407::tim::dier::UIE.mask();
  static constexpr uint32_t kCcie(int ch) { return stm32f407::tim::dier::CCIE(static_cast<unsigned>(ch)).mask(); }
  // Output compare modes (CCMRx OCxM).
  static constexpr uint32_t kOcForcedInactive = stm32f407::tim::ccmr::kOcForcedInactive,
                            kOcForcedActive = stm32f407::tim::ccmr::kOcForcedActive,
                            kOcPwm1 = stm32f407::tim::ccmr::kOcPwm1, kOcPwm2 = stm32f407::tim::ccmr::kOcPwm2;

  Timer(int number, int irqn, bool wide);
  void reset();

  // Registers by offset, as the bus reaches them.
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;

  int number() const { return number_; }
  int irqn() const { return irqn_; }
  bool clocked() const;

  // --- Registers -------------------------------------------------------------
  // PSC and ARR as written; PSC reaches the counter at the next update (or
  // UG), and so does ARR while auto-reload preload (ARPE) is on.
  void write_psc(uint32_t psc);
  void write_arr(uint32_t arr);
  void set_arpe(bool on) {
    if (clocked()) arpe_ = on;
  }
  // EGR.UG: counter and prescaler to 0, preloaded registers transferred, and
  // the update flag set (the caller clears it if it must leave none).
  void generate_update();
  void set_counter_enabled(bool on);
  bool counter_enabled() const { return cen_; }
  // CNT written: the count goes on from there.
  void write_cnt(uint32_t v);
  // EGR's CCxG and TG: the flags rise as if their event had happened.
  void raise_flags(uint32_t mask);
  void set_dier(uint32_t dier);
  uint32_t dier() const { return dier_; }
  // SR with the flags the counter has raised up to now.
  uint32_t sr();
  // Write-0-to-clear, as the status register does.
  void clear_flags(uint32_t mask);

  // Channel ch 0..3.
  void set_oc_mode(int ch, uint32_t mode, bool polarity_low);
  // OCxPE: CCRx writes wait for the next update.
  void set_oc_preload(int ch, bool on);
  void set_channel_enabled(int ch, bool on);
  bool channel_enabled(int ch) const { return ((ccer_ >> ch) & 1U) != 0; }
  uint32_t enabled_channels() const { return ccer_; }
  void write_ccr(int ch, uint32_t v);
  uint32_t ccr(int ch) const { return ccr_[ch]; }
  // The compare value the channel works with now (the shadow register).
  uint32_t active_ccr(int ch) const { return shadow_[ch]; }

  // --- What the counter does ---------------------------------------------------
  uint32_t psc() const { return psc_; }
  uint32_t arr() const { return arr_; }  // the one the counter works with
  uint32_t arr_preload() const { return arr_preload_; }  // the one ARR reads
  // Period, from the clock tree.
  Time period() const;
  uint32_t cnt() const;
  // Output level of a channel now: PWM mode 1 is high while CNT < CCR.
  bool output(int ch) const;
  // A channel drives its pin while it is an enabled output and the counter runs.
  bool running(int ch) const { return cen_ && channel_enabled(ch) && !capture_[ch]; }
  // Time of the next update event while the counter runs; kNever otherwise.
  Time next_update() const;
  uint64_t updates() const { return total_updates_; }

  void clock_changed();

  // Told whenever a channel starts or stops running or its active compare
  // value changes (the outside world draws the lights and fans from it).
  using ChannelHook = void (*)(const Timer &t, int ch);
  static void set_channel_hook(ChannelHook h) { hook_ = h; }

 private:
  static void fire(void *ctx);
  void on_update();
  uint64_t pos_now() const;  // timer-clock cycles into the current period
  uint64_t total_pos() const;  // cycles since the anchor, plus its position
  uint64_t cycles_in(Time d) const;
  Time units_for(uint64_t cycles) const;
  uint64_t period_cycles() const { return (static_cast<uint64_t>(psc_active_) + 1U) * (static_cast<uint64_t>(arr_) + 1U); }
  void anchor(uint64_t pos);
  void freeze();
  // Updates pass with no event to see them: the flags they raise are owed.
  bool unwatched() const;
  void catch_up();
  // The part of it that counts: out of line, the common case has no work.
  __attribute__((noinline)) void count_missed();
  void reschedule();
  bool wants_event() const;
  void transfer();
  void tell(int ch) const {
    if (hook_ != nullptr) hook_(*this, ch);
  }
  uint32_t match_mask(uint64_t from_pos) const;
  // CCRx written through the bus, which reaches only a clocked block.
  void store_ccr(int ch, uint32_t v) {
    const uint32_t value = v & ccr_bits_;
    ccr_[ch] = value;
    if (shadow_[ch] != value) ccr_changed(ch);
  }
  __attribute__((noinline)) void ccr_changed(int ch);
  __attribute__((noinline)) uint32_t read_rest(uint32_t offset, unsigned size);
  uint32_t reg(uint32_t offset);
  void write_register(uint32_t offset, uint32_t value, unsigned size);
  void write_cr1(uint32_t v);
  void write_ccer(uint32_t v);
  // A channel's mode, polarity and preload from CCMRx and CCER.
  void apply_channel(int ch);

  int number_;
  int irqn_;
  bool wide_;
  uint32_t ccr_bits_;  // 32-bit counters compare on 32 bits, the others on 16
  int timer_;

  uint32_t psc_ = 0, psc_active_ = 0;
  uint32_t arr_ = 0;
  uint32_t arr_preload_ = 0;
  bool arpe_ = false;
  bool cen_ = false;
  uint32_t dier_ = 0;
  uint32_t sr_ = 0;
  uint32_t ccer_ = 0;
  uint32_t mode_[4] = {};
  bool pol_low_[4] = {};
  bool ocpe_[4] = {};
  bool capture_[4] = {};  // CCxS: an input, the pin not driven
  uint32_t ccr_[4] = {};
  uint32_t shadow_[4] = {};
  // The compare flags a whole period raises: match_mask(0), kept with the
  // shadow registers and ARR it depends on.
  uint32_t full_match_ = 0;
  bool transfer_pending_ = false;
  bool urs_ = false;  // UG leaves no update flag
  bool dir_ = false;  // counting down

  // Register bits kept as written (the counter's state lives above).
  uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_reg_ = 0, ccer_reg_ = 0, dcr_ = 0, or_ = 0;
  uint32_t ccmr_[2] = {};
  uint32_t gate_;

  // Analytic counter: at anchor_t_ the counter stood anchor_pos_ timer-clock
  // cycles into its period; updates_ updates since then have been handled.
  Time anchor_t_ = 0;
  uint64_t anchor_pos_ = 0;
  uint64_t updates_ = 0;
  uint64_t frozen_pos_ = 0;
  uint64_t period_start_pos_ = 0;  // where the current period's watch began
  uint64_t hz_ = 0;
  Time upc_ = 0;  // units per timer-clock cycle when exact, else 0
  uint64_t total_updates_ = 0;
  Time update_at_ = kNever;  // the update the scheduled event stands for

  static ChannelHook hook_;
};

// TIM2..TIM5; nullptr for any other number.
Timer *timer(int number);
// The model behind a peripheral instance address; nullptr if none.
Timer *timer_at(const void *instance);

}  // namespace sim
