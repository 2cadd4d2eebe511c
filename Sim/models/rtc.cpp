#include "rtc.h"

#include "core/kernel.h"
#include "world/world.h"

namespace sim {

Rtc &rtc() {
  static Rtc r;
  return r;
}

static ResetHook rtc_power([] { rtc().power_on(); }, 5, true);

void Rtc::power_on() {
  initialised_ = false;
  async_ = 127;
  sync_ = 255;
  base_ = Calendar{};
  base_time_ = 0;
}

Time Rtc::step() const {
  return cycles_to_units(static_cast<uint64_t>(async_ + 1U) * (sync_ + 1U), world().lsi_hz);
}

void Rtc::rebase() {
  base_ = now();
  base_time_ = kernel().now();
}

void Rtc::init(uint32_t async, uint32_t sync) {
  rebase();
  async_ = async;
  sync_ = sync;
  initialised_ = true;
}

void Rtc::set_time(uint8_t h, uint8_t m, uint8_t s) {
  rebase();
  base_.hours = h;
  base_.minutes = m;
  base_.seconds = s;
}

void Rtc::set_date(uint8_t weekday, uint8_t month, uint8_t date, uint8_t year) {
  rebase();
  base_.weekday = weekday;
  base_.month = month;
  base_.date = date;
  base_.year = year;
}

Calendar Rtc::now() const {
  Calendar c = base_;
  if (!initialised_) return c;
  const Time st = step();
  if (st <= 0 || st == kNever) return c;
  uint64_t secs = static_cast<uint64_t>((kernel().now() - base_time_) / st);
  // Whole days are enough for a calendar nobody reads beyond tests.
  uint64_t total = c.hours * 3600ULL + c.minutes * 60ULL + c.seconds + secs;
  const uint64_t days = total / 86400ULL;
  total %= 86400ULL;
  c.hours = static_cast<uint8_t>(total / 3600ULL);
  c.minutes = static_cast<uint8_t>((total / 60ULL) % 60ULL);
  c.seconds = static_cast<uint8_t>(total % 60ULL);
  c.weekday = static_cast<uint8_t>(((c.weekday - 1U + days) % 7U) + 1U);
  c.date = static_cast<uint8_t>(c.date + days);  // month roll-over is not modelled
  return c;
}

}  // namespace sim
