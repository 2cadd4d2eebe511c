// Reset and clock control: oscillators with their start-up times, the PLL,
// the bus dividers and the peripheral clock gates. Every peripheral model
// takes its rate from here.
#pragma once

#include <cstdint>
#include <vector>

#include "board_hal_rcc.h"
#include "core/time.h"

namespace sim { constexpr uint64_t HSI_VALUE_HZ = 16000000; }

namespace sim {

class Rcc {
 public:
  enum class Source { HSI, HSE, PLL };

  Rcc();
  void reset();

  // Oscillators. Turning one on schedules its ready flag after its start-up
  // time; an oscillator the world says is missing never becomes ready.
  void set_hse(bool on);
  void set_lsi(bool on);
  void set_pll(bool on);
  bool hse_ready() const { return hse_ready_; }
  bool lsi_ready() const { return lsi_ready_; }
  bool pll_ready() const { return pll_ready_; }
  bool hsi_ready() const { return true; }
  bool pll_on() const { return pll_on_; }
  void configure_pll(Source src, uint32_t m, uint32_t n, uint32_t p, uint32_t q);

  void select_sysclk(Source src);
  Source sysclk_source() const { return sysclk_; }
  void set_dividers(uint32_t ahb, uint32_t apb1, uint32_t apb2);
  void set_flash_latency(uint32_t ws) { flash_latency_ = ws; }
  uint32_t flash_latency() const { return flash_latency_; }
  void set_voltage_scale(uint32_t scale) { voltage_scale_ = scale; }
  uint32_t voltage_scale() const { return voltage_scale_; }
  void set_rtc_source(uint32_t sel) { rtc_source_ = sel; }
  uint32_t rtc_source() const { return rtc_source_; }

  uint64_t sysclk_hz() const;
  uint64_t hclk_hz() const { return sysclk_hz() / ahb_div_; }
  uint64_t pclk1_hz() const { return hclk_hz() / apb1_div_; }
  uint64_t pclk2_hz() const { return hclk_hz() / apb2_div_; }
  // Timers on a divided APB run at twice its clock.
  uint64_t tim_apb1_hz() const { return apb1_div_ == 1 ? pclk1_hz() : 2 * pclk1_hz(); }
  uint64_t pll_vco_hz() const;
  uint64_t pll_q_hz() const;
  uint64_t lsi_hz() const;

  void gate(BHAL_ClockGate g, bool on);
  bool gated_on(BHAL_ClockGate g) const { return gates_[g]; }

  // Models that derive a rate re-read it when the tree changes.
  using Listener = void (*)();
  void on_change(Listener l) { listeners_.push_back(l); }

  // Start-up times: crystal, RC and PLL lock.
  static constexpr Time kHseStartup = us(1000);
  static constexpr Time kLsiStartup = us(40);
  static constexpr Time kPllLock = us(200);

 private:
  static void fire(void *ctx);
  void changed();

  bool hse_on_ = false, hse_ready_ = false;
  bool lsi_on_ = false, lsi_ready_ = false;
  bool pll_on_ = false, pll_ready_ = false;
  Source pll_src_ = Source::HSI;
  uint32_t m_ = 16, n_ = 192, p_ = 2, q_ = 4;
  Source sysclk_ = Source::HSI;
  uint32_t ahb_div_ = 1, apb1_div_ = 1, apb2_div_ = 1;
  uint32_t flash_latency_ = 0;
  uint32_t voltage_scale_ = 1;
  uint32_t rtc_source_ = 0;
  bool gates_[BHAL_CLK_COUNT] = {};
  // The enable registers (RCC offsets 0x30 to 0x74, one word each), as the
  // bus checks a block's gate.
 public:
  uint32_t enr_[0x78 / 4] = {};

 private:
  int hse_timer_, lsi_timer_, pll_timer_;
  std::vector<Listener> listeners_;
};

extern Rcc g_rcc;
inline Rcc &rcc() { return g_rcc; }

}  // namespace sim
