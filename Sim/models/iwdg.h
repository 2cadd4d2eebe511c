// Independent watchdog: counts the LSI divided by its prescaler down from the
// reload value; reaching zero resets the chip. Cannot be stopped once started.
// At its registers: the key register (the access key opens PR and RLR, the
// reload key reloads, the start key starts), PR, RLR and SR, whose PVU and
// RVU stay up while a new value crosses into the LSI's clock domain.
#pragma once

#include <cstdint>

#include "core/bus.h"
#include "core/time.h"
#include "fields/iwdg.h"

namespace sim {

class Iwdg final : public Peripheral {
 public:
  Iwdg();
  void reset();
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  // The reload key written to KR, as write() takes it: the main loop's
  // refresh, once a pass. As a rule the count only starts again, and that
  // is a store of the time.
  void write_reload_key(unsigned size) {
    if (plain_reload_ && size != 1U) {
      last_refresh_ = g_core_words.now;
      ++refreshes_;
      return;
    }
    write(0, stm32f407::iwdg::kr::kReload, size);
  }

  // `prescaler` as its divisor (4 to 256).
  void start(uint32_t prescaler, uint32_t reload);
  void refresh();
  bool running() const { return running_; }
  Time timeout() const;  // from a refresh to the reset
  Time due() const { return running_ ? last_refresh_ + timeout_ : kNever; }
  uint32_t refreshes() const { return refreshes_; }

  // A prescaler or reload update takes this many LSI cycles to land.
  static constexpr uint32_t kUpdateCycles = 5;
  // RLR out of reset: the longest count.
  static constexpr uint32_t kRlrReset = stm32f407::iwdg::rlr::RL.mask();
  // Fault condition: PVU and RVU stay up, the new values never land.
  void hold_update(bool on);
  // Fault condition: a reload key that never reaches the counter, as the
  // refresh of a stuck loop.
  void hold_reload(bool on) {
    hold_reload_ = on;
    note_state();
  }

 private:
  bool hold_reload_ = false;
  // A reload would do no more than note its time: running, not held, KR's
  // access closed, no update under way, the timeout worked out for the live
  // values. Worked out again after every change of those.
  bool plain_reload_ = false;
  void note_state() {
    plain_reload_ = running_ && !hold_reload_ && !access_ && (pvu_until_ | rvu_until_) == 0 && timeout_ != 0 &&
                    pr_live_ == timeout_pr_ && rlr_live_ == timeout_rlr_;
  }
  static void fire(void *ctx);
  static void fire_update(void *ctx);
  void key(uint32_t k);
  void apply_key(uint32_t k);
  void settle();
  void schedule_update();
  Time update_due() const;
  void reload_counter();

  // A refresh only notes its time; the one scheduled event moves on when it
  // finds a later refresh, so the main loop's refreshes cost no queue work.
  Time last_refresh_ = 0;
  Time timeout_ = 0;
  bool running_ = false;
  bool access_ = false;
  bool held_ = false;
  // As written (the registers) and as the counter uses them.
  uint32_t pr_ = 0, rlr_ = kRlrReset;
  uint32_t pr_live_ = 0, rlr_live_ = kRlrReset;
  uint32_t timeout_pr_ = 0, timeout_rlr_ = 0;  // what timeout_ was computed for
  Time pvu_until_ = 0, rvu_until_ = 0;  // 0: no update under way
  uint32_t refreshes_ = 0;
  int timer_;
  // Ends a wait on SR when an update lands.
  int update_timer_;
};

extern Iwdg g_iwdg;
inline Iwdg &iwdg() { return g_iwdg; }

// Fault switch for the watchdog's set-up (see Iwdg::hold_update).
void hold_iwdg_update(bool on);
void hold_iwdg_reload(bool on);

}  // namespace sim
