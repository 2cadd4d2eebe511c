// Calendar in the backup domain: keeps running across chip resets, back to
// its reset values only at power-on or a backup domain reset (RCC BDCR).
// Advances once per (async + 1) x (sync + 1) cycles of the clock RCC BDCR
// selects and enables. At its registers: the write protection key (WPR),
// initialisation mode (INIT, INITF a couple of calendar clock cycles later),
// the shadow registers' synchronisation (RSF), PRER, TR and DR in BCD as the
// shadow registers give them, SSR, CR and the backup registers. The calendar
// is computed when read.
#pragma once

#include <cstdint>

#include "core/bus.h"
#include "core/time.h"
#include "declared_regs.h"

namespace sim {

struct Calendar {
  uint8_t hours = 0, minutes = 0, seconds = 0;
  uint8_t weekday = 1, month = 1, date = 1, year = 0;
};

class Rtc final : public Peripheral {
 public:
  // The registers that hold a value, in offset order; the time stamps,
  // SHIFTR and the key register (WPR) hold none.
  static constexpr size_t kTr = 0, kDr = 1, kCr = 2, kIsr = 3, kPrer = 4, kWutr = 5, kCalibr = 6,
                          kAlrmar = 7, kAlrmbr = 8, kCalr = 9, kTafcr = 10, kAlrmassr = 11, kAlrmbssr = 12,
                          kBkp0 = 13, kBkpCount = 20, kCount = kBkp0 + kBkpCount;
  static const RegisterFile<kCount>::Specs kRegisters;

  Rtc();
  void power_on();
  // RCC BDCR's BDRST: every register back to its reset value.
  void backup_reset();
  // A system reset: only the shadow registers and the key.
  void system_reset();
  // The calendar clock's source, enable or rate may have changed.
  void clock_changed();

  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;

  // The same effects as a set-up through the registers.
  void init(uint32_t async, uint32_t sync);
  void set_time(uint8_t h, uint8_t m, uint8_t s);
  void set_date(uint8_t weekday, uint8_t month, uint8_t date, uint8_t year);
  Calendar now() const;
  Time step() const;  // time per calendar second
  // Set up since the last backup domain reset.
  bool initialised() const { return initialised_; }

  // Entering initialisation mode and a shadow register update each take up
  // to this many calendar clock cycles.
  static constexpr uint64_t kSyncCycles = 2;
  // Fault condition: INITF and RSF never rise.
  void hold_sync(bool on);

 private:
  static void fire_initf(void *ctx);
  static void fire_rsf(void *ctx);
  bool counting() const { return hz_ != 0 && (regs_.read(kIsr) & kInitf) == 0U; }
  void current(uint32_t *tr, uint32_t *dr, uint32_t *ssr) const;
  void freeze();
  void resume();
  void schedule_initf();
  void schedule_rsf();
  bool protect_ok() const { return key_stage_ == 2; }
  void write_isr(uint32_t v);
  uint32_t isr_value() const;

  static constexpr uint32_t kInitf = 1U << 6;

  // TR and DR hold the calendar at base_ (while counting) or now (while
  // stopped), rem_cycles_ the cycles of the second under way; ISR holds INIT,
  // INITF, RSF and the event flags, its other bits are derived at the read.
  RegisterFile<kCount> regs_{kRegisters};
  uint64_t rem_cycles_ = 0;
  Time base_ = 0;
  uint64_t hz_ = 0;
  int key_stage_ = 0;  // 2: unlocked
  // Reading TR or SSR freezes the higher-order shadow registers until DR is
  // read.
  int lock_ = 0;  // 1: DR frozen, 2: TR and DR frozen
  uint32_t locked_tr_ = 0, locked_dr_ = 0;
  bool held_ = false;
  bool initialised_ = false;
  int initf_timer_, rsf_timer_;
};

Rtc &rtc();

// Fault switch for the calendar's set-up (see Rtc::hold_sync).
void hold_rtc_sync(bool on);

}  // namespace sim
