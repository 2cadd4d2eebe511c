// Calendar in the backup domain: keeps running across chip resets. Advances
// once per (async + 1) x (sync + 1) cycles of its clock. Nothing reads it but
// tests, so the calendar is computed when asked.
#pragma once

#include <cstdint>

#include "core/time.h"

namespace sim {

struct Calendar {
  uint8_t hours = 0, minutes = 0, seconds = 0;
  uint8_t weekday = 1, month = 1, date = 1, year = 0;
};

class Rtc {
 public:
  void power_on();
  void init(uint32_t async, uint32_t sync);
  void set_time(uint8_t h, uint8_t m, uint8_t s);
  void set_date(uint8_t weekday, uint8_t month, uint8_t date, uint8_t year);
  Calendar now() const;
  Time step() const;  // time per calendar second
  bool initialised() const { return initialised_; }

 private:
  void rebase();
  bool initialised_ = false;
  uint32_t async_ = 127, sync_ = 255;
  Calendar base_;
  Time base_time_ = 0;
};

Rtc &rtc();

}  // namespace sim
