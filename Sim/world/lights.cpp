/*
 * Turns timer channel and pin multiplexer changes into reports of light colours and fan compare
 * values. Two hooks feed it: a channel change updates the outputs now showing that channel, and a
 * pin change first works out the output's channel again. New colours are reported at once, but a
 * light going dark waits on a kernel timer shared by both guns, so that a colour change does not
 * show up as a dark gap. After a chip reset that wait is cut short.
 */
#include "lights.h"

#include "core/kernel.h"
#include "core/snapshot.h"
#include "ports/pin_mux.h"
#include "ports/timer_channels.h"
#include "wiring.h"

namespace sim {

namespace {
void on_channel(int timer, int ch) { lights().channel_changed(timer, ch); }

// Registered before any timer can change: the hook is a plain pointer.
const bool hooked = (set_timer_channel_hook(&on_channel), true);

ResetHook lights_defaults([] { lights().defaults(); }, 0, true);
// After the timers' own reset (order 6), which stopped every channel.
ResetHook lights_reset([] { lights().after_reset(); }, 7);

void on_pins(int port, uint16_t pins) { lights().pins_changed(port, pins); }
const bool muxed = (set_pin_mux_hook(&on_pins), true);

// The light colours and the fans, by the labels of their pins.
struct OutputName {
  const char *label;
  uint8_t gun, what;
};
constexpr OutputName kOutputs[8] = {
    {"blue1", 1, Lights::Blue}, {"green1", 1, Lights::Green}, {"red1", 1, Lights::Red},
    {"blue2", 2, Lights::Blue}, {"green2", 2, Lights::Green}, {"red2", 2, Lights::Red},
    {"fan1", 0, 1},             {"fan2", 0, 2},
};
}  // namespace

// Built on first use, so static initialisers that call it do not depend on their order.
Lights &lights() {
  static Lights l;
  return l;
}
static const SnapshotObject snap_lights(lights());

Lights::Lights() {
  (void)hooked;
  (void)muxed;
  for (size_t i = 0; i < 8; ++i) {
    Output &o = outputs_[i];
    o.label = kOutputs[i].label;
    o.gun = kOutputs[i].gun;
    o.what = kOutputs[i].what;
    // The labels in kOutputs must be among the wiring's pin labels, as find_label returns null for
    // others.
    const PinLabel *l = find_label(o.label);
    o.port = l->port;
    o.pin = l->pin;
  }
  timer_ = kernel().add_timer(&Lights::fire, this);
}

void Lights::route(Output &o) {
  const PinFunction f = pin_function_now(o.port, o.pin);
  const bool timer_pin = f.signal == PinSignal::TimerChannel && timer_exists(f.timer);
  // Timer 0 means no channel: update() then takes the output as stopped, and ch has no meaning.
  o.timer = timer_pin ? f.timer : 0;
  o.ch = timer_pin ? f.ch : 0;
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
  for (Output &o : outputs_) route(o);
}

// Joins the set bits in the order blue, green, red: mask 5 (1 + 4) gives "blue+red".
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

void Lights::channel_changed(int timer, int ch) {
  Kernel &k = kernel();
  const Time now = k.now();
  // TIM2 to TIM5 use rows 0 to 3. Channels count from 0 here and from 1 in the report, so timer 3,
  // ch 0 is row 1 and is reported as channel 1.
  const int ti = timer - 2;
  const bool run = timer_channel_running(timer, ch);
  const uint32_t compare = timer_channel_compare(timer, ch);
  if (run != ch_running_[ti][ch] || compare != ch_compare_[ti][ch]) {
    ch_running_[ti][ch] = run;
    ch_compare_[ti][ch] = compare;
    k.notify([&](Observer &o) { o.on_channel(now, timer, ch + 1, run, compare); });
  }

  for (const Output &o : outputs_) {
    if (o.timer == timer && o.ch == ch) update(o);
  }
}

void Lights::pins_changed(int port, uint16_t pins) {
  for (Output &o : outputs_) {
    if (o.port != port || ((pins >> o.pin) & 1U) == 0) continue;
    // The route must be renewed before update(), which reads the channel from it.
    route(o);
    update(o);
  }
}

void Lights::update(const Output &o) {
  Kernel &k = kernel();
  const Time now = k.now();
  const bool run = o.timer != 0 && timer_channel_running(o.timer, o.ch);
  if (o.gun != 0) {
    const int g = o.gun - 1;
    running_[g] = static_cast<uint8_t>(run ? (running_[g] | o.what) : (running_[g] & ~o.what));
    // Also covers a colour that stops and restarts within the wait: the mask matches what was last
    // shown, so nothing is reported, and fire() later finds the light running.
    if (running_[g] == shown_[g]) return;
    if (running_[g] != 0) {
      show(o.gun, now);
    } else {
      // A light operation stops the old colour before it starts the new one:
      // at one instant on the host, some instructions (and the handlers that
      // preempt them) apart on the chip. Dark is reported only if it lasts
      // longer than that, far below what an eye sees.
      dark_since_[g] = now;
      k.schedule(timer_, now + us(100));
    }
    return;
  }
  const int f = o.what - 1;
  // -1 keeps a stopped channel apart from one that runs with compare 0.
  const int value = run ? static_cast<int>(timer_channel_compare(o.timer, o.ch)) : -1;
  if (value != fan_[f]) {
    fan_[f] = value;
    k.notify([&](Observer &o2) { o2.on_pwm(now, f + 1, value); });
  }
}

void Lights::fire(void *ctx) {
  auto *l = static_cast<Lights *>(ctx);
  for (int gun = 1; gun <= 2; ++gun) {
    const int g = gun - 1;
    // The report carries the time the light went out, not the time the timer fired: dark since 500
    // us and fired at 600 us, it is reported at 500 us. A gun that is lit again is skipped.
    if (l->running_[g] == 0 && l->shown_[g] != 0) l->show(gun, l->dark_since_[g]);
  }
}

void Lights::after_reset() {
  // The pending wait is dropped and its check made now, so a light stopped by the reset is
  // reported dark without the 100 us delay.
  kernel().cancel(timer_);
  fire(this);
}

}  // namespace sim
