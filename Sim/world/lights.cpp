#include "lights.h"

#include "core/kernel.h"
#include "models/tim.h"

namespace sim {

namespace {
void on_channel(const Timer &t, int ch) { lights().channel_changed(t, ch); }

// Registered before any timer can change: the hook is a plain pointer.
const bool hooked = (Timer::set_channel_hook(&on_channel), true);

ResetHook lights_defaults([] { lights().defaults(); }, 0, true);
// After the timers' own reset (order 6), which stopped every channel.
ResetHook lights_reset([] { lights().after_reset(); }, 7);

// Light colour of a timer channel for a gun, 0 when it is none.
uint8_t colour_of(int timer, int ch, int *gun) {
  static const uint8_t kColours[3] = {Lights::Blue, Lights::Green, Lights::Red};
  if (timer == 3 && ch <= 2) {
    *gun = 1;
    return kColours[ch];
  }
  if (timer == 4 && ch >= 1) {
    *gun = 2;
    return kColours[ch - 1];
  }
  return 0;
}
}  // namespace

Lights &lights() {
  static Lights l;
  return l;
}

Lights::Lights() {
  (void)hooked;
  timer_ = kernel().add_timer(&Lights::fire, this);
}

void Lights::defaults() {
  kernel().cancel(timer_);
  for (int g = 0; g < 2; ++g) {
    running_[g] = shown_[g] = 0;
    dark_since_[g] = 0;
    fan_[g] = -1;
  }
  for (auto &row : ch_running_) {
    for (bool &r : row) r = false;
  }
  for (auto &row : ch_compare_) {
    for (uint32_t &c : row) c = 0;
  }
}

std::string Lights::colour_name(uint8_t mask) {
  if (mask == 0) return "dark";
  std::string s;
  static const char *const kNames[3] = {"blue", "green", "red"};
  for (int i = 0; i < 3; ++i) {
    if ((mask & (1U << i)) == 0) continue;
    if (!s.empty()) s += '+';
    s += kNames[i];
  }
  return s;
}

void Lights::show(int gun, Time t) {
  const int g = gun - 1;
  shown_[g] = running_[g];
  const std::string name = colour_name(shown_[g]);
  kernel().notify([&](Observer &o) { o.on_light(t, gun, name); });
}

void Lights::channel_changed(const Timer &t, int ch) {
  Kernel &k = kernel();
  const Time now = k.now();
  const int ti = t.number() - 2;
  const bool run = t.running(ch);
  const uint32_t compare = t.active_ccr(ch);
  if (run != ch_running_[ti][ch] || compare != ch_compare_[ti][ch]) {
    ch_running_[ti][ch] = run;
    ch_compare_[ti][ch] = compare;
    k.notify([&](Observer &o) { o.on_channel(now, t.number(), ch + 1, run, compare); });
  }

  int gun = 0;
  const uint8_t colour = colour_of(t.number(), ch, &gun);
  if (colour != 0) {
    const int g = gun - 1;
    running_[g] = static_cast<uint8_t>(run ? (running_[g] | colour) : (running_[g] & ~colour));
    if (running_[g] == shown_[g]) return;
    if (running_[g] != 0) {
      show(gun, now);
    } else {
      // A light operation stops the old colour before it starts the new one,
      // all at one instant: dark is reported only if it lasts.
      dark_since_[g] = now;
      k.schedule(timer_, now + 1);
    }
    return;
  }

  if (t.number() == 2 && (ch == 1 || ch == 2)) {
    const int f = ch - 1;
    const int value = run ? static_cast<int>(compare) : -1;
    if (value != fan_[f]) {
      fan_[f] = value;
      k.notify([&](Observer &o) { o.on_pwm(now, f + 1, value); });
    }
  }
}

void Lights::fire(void *ctx) {
  auto *l = static_cast<Lights *>(ctx);
  for (int gun = 1; gun <= 2; ++gun) {
    const int g = gun - 1;
    if (l->running_[g] == 0 && l->shown_[g] != 0) l->show(gun, l->dark_since_[g]);
  }
}

void Lights::after_reset() {
  kernel().cancel(timer_);
  fire(this);
}

}  // namespace sim
