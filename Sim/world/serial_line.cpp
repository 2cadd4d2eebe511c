/*
 * Plays queued characters onto the monitor's serial line one at a time, each taking ten bit times.
 * Sending adds to a bounded queue, and a single kernel timer marks the end of the character at its
 * front. When it fires, the character is reported to observers and, if the pin is routed, handed
 * to USART1.
 */
#include "serial_line.h"

#include "core/kernel.h"
#include "core/snapshot.h"
#include "ports/serial_rx.h"
#include "world/wiring.h"

namespace sim {

SerialLine &monitor_line() {
  static SerialLine line;
  return line;
}

static ResetHook serial_power_on([] { monitor_line().defaults(); }, 0, true);
static const SnapshotObject snap_monitor_line(monitor_line());

SerialLine::SerialLine() { timer_ = kernel().add_timer(&SerialLine::on_char, this); }

void SerialLine::defaults() {
  kernel().cancel(timer_);
  baud_ = 9600;
  queue_.clear();
  last_end_ = 0;
}

// Adding half the divisor rounds to the nearest unit: a quotient of 10.6 gives 11, not 10.
// set_baud keeps the divisor from being 0.
Time SerialLine::bit_time() const { return (kUnitsPerSecond + baud_ / 2) / baud_; }

Time SerialLine::busy_until() const {
  const Time now = kernel().now();
  return queue_.empty() || last_end_ < now ? now : last_end_;
}

void SerialLine::push(Char c) {
  Kernel &k = kernel();
  const Time start = busy_until();
  last_end_ = start + char_time();
  queue_.push_back(c);
  // Only the first character arms the timer; on_char arms it for each one after that.
  if (queue_.size() == 1) k.schedule(timer_, last_end_);
}

void SerialLine::dropped(size_t count) {
  const Time t = kernel().now();
  kernel().notify([&](Observer &o) { o.on_serial_dropped(t, count); });
}

void SerialLine::send(const uint8_t *bytes, size_t count) {
  // Fixed before the loop because room() shrinks with each push. With room for 3 of 5 bytes, the
  // first 3 are queued and one report counts 2 dropped.
  const size_t n = count < room() ? count : room();
  for (size_t i = 0; i < n; ++i) push({bytes[i], SerialFault::None});
  if (n < count) dropped(count - n);
}

void SerialLine::send_fault(SerialFault fault, uint8_t byte) {
  if (room() == 0) dropped(1);
  else push({byte, fault});
}

void SerialLine::on_char(void *ctx) {
  auto *l = static_cast<SerialLine *>(ctx);
  Kernel &k = kernel();
  const Char c = l->queue_.front();
  // The queue is advanced and the timer set before observers are called, so they find the line's
  // state already up to date.
  l->queue_.pop_front();
  // Characters follow one another without a gap.
  if (!l->queue_.empty()) k.schedule(l->timer_, k.now() + l->char_time());
  const Time t = k.now();
  const char *fault = c.fault == SerialFault::Framing ? "framing" : c.fault == SerialFault::Noise ? "noise" : "";
  k.notify([&](Observer &o) { o.on_serial(t, c.byte, fault); });
  const LineFault f = c.fault == SerialFault::Framing ? LineFault::Framing
                      : c.fault == SerialFault::Noise ? LineFault::Noise
                                                      : LineFault::None;
  // The RX pin not muxed to USART1 idles high: nothing reaches the receiver.
  if (signal_routed(Signal::MonitorRx)) usart1_receive(c.byte, l->bit_time(), f);
}

}  // namespace sim
