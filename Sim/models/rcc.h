// Reset and clock control: oscillators with their start-up times, the PLL,
// the system clock switch, the bus dividers, the peripheral clock gates, the
// backup domain control and the reset flags, at the RCC's registers. Every
// peripheral model takes its rate from here, that is from what the firmware
// wrote.
#pragma once

#include <cstdint>
#include <vector>

#include "board_hal_rcc.h"  // BHAL_ClockGate: only for gate()/gated_on() below
#include "core/bus.h"
#include "core/events.h"
#include "core/time.h"

namespace sim { constexpr uint64_t HSI_VALUE_HZ = 16000000; }

namespace sim {

class Rcc final : public Peripheral {
 public:
  enum class Source { HSI, HSE, PLL };

  Rcc();
  // A system reset: everything but the backup domain and the reset flags.
  void reset();
  // The seam's page table follows the enable registers a snapshot put back.
  void post_restore();
  // Power-on: the backup domain (BDCR) too.
  void power_on();

  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  // A whole register, as the bus would read it (tests, other models).
  uint32_t reg(uint32_t offset) const { return regs_[offset / 4U]; }

  // The same effects as the register writes they stand for.
  void set_hse(bool on);
  void set_lsi(bool on);
  void set_pll(bool on);
  void configure_pll(Source src, uint32_t m, uint32_t n, uint32_t p, uint32_t q);
  void select_sysclk(Source src);
  void set_dividers(uint32_t ahb, uint32_t apb1, uint32_t apb2);

  bool hsi_ready() const;
  bool hse_ready() const;
  bool lsi_ready() const;
  bool pll_ready() const;
  bool pll_on() const;
  // The switch's status (SWS), not the request (SW).
  Source sysclk_source() const;

  uint64_t sysclk_hz() const;
  uint64_t hclk_hz() const { return sysclk_hz() / ahb_div_; }
  uint64_t pclk1_hz() const { return hclk_hz() / apb1_div_; }
  uint64_t pclk2_hz() const { return hclk_hz() / apb2_div_; }
  // Timers on a divided APB run at twice its clock.
  uint64_t tim_apb1_hz() const { return apb1_div_ == 1 ? pclk1_hz() : 2 * pclk1_hz(); }
  uint64_t tim_apb2_hz() const { return apb2_div_ == 1 ? pclk2_hz() : 2 * pclk2_hz(); }
  uint64_t pll_vco_hz() const;
  uint64_t pll_q_hz() const;
  uint64_t lsi_hz() const;
  // Kept in the flash interface and the power controller.
  uint32_t flash_latency() const;
  uint32_t voltage_scale() const;

  // Clock gates by BHAL_GATE_x (enable register offset and bit).
  bool clocked(uint32_t gate) const { return (regs_[(gate >> 8) / 4U] & (1U << (gate & 0x1FU))) != 0U; }
  void set_clock(uint32_t gate, bool on);
  const uint32_t *enable_word(uint32_t offset) const { return &regs_[offset / 4U]; }

  // Callers that still name a gate by the board layer's enum.
  void gate(BHAL_ClockGate g, bool on);
  bool gated_on(BHAL_ClockGate g) const;

  // The backup domain: RTC clock selection (RTCSEL: 0 none, 1 LSE, 2 LSI,
  // 3 HSE / RTCPRE) and RTCEN; the calendar's clock, 0 when it has none.
  uint32_t rtc_source() const { return (regs_[kBdcr / 4U] >> 8) & 3U; }
  bool rtc_enabled() const { return (regs_[kBdcr / 4U] & (1U << 15)) != 0U; }
  uint64_t rtc_clock_hz() const;

  // A started watchdog keeps the LSI running whatever LSION says.
  void force_lsi();

  // Models that derive a rate re-read it when the tree changes.
  using Listener = void (*)();
  void on_change(Listener l) { listeners_.push_back(l); }

  // Start-up times: crystal, RC oscillators and PLL lock.
  static constexpr Time kHseStartup = us(1000);
  static constexpr Time kHsiStartup = us(2);
  static constexpr Time kLsiStartup = us(40);
  static constexpr Time kPllLock = us(200);

  // Fault conditions, held for as long as they are on: the crystal, the LSI
  // or the PLL do not come up (the LSI also stops if it ran), the system
  // clock switch does not follow SW.
  void hold_hse(bool on);
  void hold_lsi(bool on);
  void hold_pll(bool on);
  void hold_switch(bool on);

 private:
  static constexpr uint32_t kBdcr = 0x70U;
  enum Osc { kHse, kLsi, kPll, kHsi, kOscs };
  struct TimerCtx {
    Rcc *rcc;
    Osc which;
  };
  struct ResetFlags final : Observer {
    void on_reset(Time, ResetCause cause) override;
  };

  static void fire(void *ctx);
  void ready(Osc which);
  void start(Osc which);
  void stop(Osc which);
  bool lsi_wanted() const;
  bool osc_may_start(Osc which) const;
  bool pll_input_ready() const;
  bool source_ready(uint32_t sw) const;
  bool hsi_in_use() const;
  bool hse_in_use() const;
  void try_switch();
  void write_word(uint32_t offset, uint32_t v);
  void write_cr(uint32_t v);
  void write_cfgr(uint32_t v);
  void write_cir(uint32_t v);
  void write_bdcr(uint32_t v);
  void write_csr(uint32_t v);
  void decode_dividers();
  void raise_ready_flag(Osc which);
  void changed();

  // Every register word by offset / 4, the enable registers among them: the
  // bus checks a block's gate directly in its word.
  uint32_t regs_[0x88 / 4] = {};
  uint32_t ahb_div_ = 1, apb1_div_ = 1, apb2_div_ = 1;
  bool lsi_forced_ = false;
  bool held_[kOscs] = {};
  bool switch_held_ = false;
  TimerCtx ctx_[kOscs];
  int timer_[kOscs];
  ResetFlags reset_flags_;
  std::vector<Listener> listeners_;
};

extern Rcc g_rcc;
inline Rcc &rcc() { return g_rcc; }

// Fault switches for the operations' failure paths (see Rcc::hold_*).
void hold_hse(bool on);
void hold_lsi(bool on);
void hold_pll(bool on);
void hold_clock_switch(bool on);

}  // namespace sim
