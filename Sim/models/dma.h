// DMA2: eight streams, each moving one item per peripheral request from the
// peripheral's data register to memory (or back), with a counting NDTR, normal
// and circular mode, and the half-transfer, transfer-complete and
// transfer-error flags that raise the stream's interrupt line while enabled.
//
// The model holds no events of its own: the peripheral that feeds a stream
// calls transfer() at the instant its request is served. A feeder that
// computes its requests analytically registers a catch-up hook, which every
// read of the counter or the flags runs first, so what software reads is
// always what the stream holds now.
//
// Registers: LISR/HISR (read-only), LIFCR/HIFCR (write 1 to clear) and per
// stream CR, NDTR, PAR, M0AR, M1AR, FCR. M0AR is a bus address, resolved to
// RAM when the stream starts; PAR names the register the stream reads, which
// is the feeder's data register or, when the firmware names another one, that
// register read through the bus.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/bus.h"
#include "core/kernel.h"
#include "core/time.h"

namespace sim {

class Dma final : public Peripheral {
 public:
  static constexpr int kStreams = 8;
  // LISR/HISR flag bits of one stream, as the reference manual packs them.
  static constexpr uint32_t FEIF = 1U << 0;
  static constexpr uint32_t DMEIF = 1U << 2;
  static constexpr uint32_t TEIF = 1U << 3;
  static constexpr uint32_t HTIF = 1U << 4;
  static constexpr uint32_t TCIF = 1U << 5;
  static constexpr uint32_t kAllFlags = FEIF | DMEIF | TEIF | HTIF | TCIF;
  // SxCR bits.
  static constexpr uint32_t EN = 1U << 0;
  static constexpr uint32_t DMEIE = 1U << 1;
  static constexpr uint32_t TEIE = 1U << 2;
  static constexpr uint32_t HTIE = 1U << 3;
  static constexpr uint32_t TCIE = 1U << 4;
  static constexpr uint32_t kIrqEnables = DMEIE | TEIE | HTIE | TCIE;

  struct Config {
    uint32_t channel = 0;
    bool mem_to_periph = false;
    bool circular = false;
    bool minc = true;
    uint32_t msize = 1;  // bytes per memory item
  };

  // `changed` false: catch up before a read; true: the stream's enable or
  // interrupt enables changed, so the feeder's plan may be stale.
  using SyncFn = void (*)(void *ctx, bool changed);
  enum class Served { No, Yes, Last };

  Dma();
  void reset();

  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;

  // Method access, as the register writes do it. Writes while the DMA2 clock
  // is off are lost, as on the chip; so is a configuration written while the
  // stream is enabled.
  void configure(int s, const Config &c);
  // NDTR and the memory pointer, then EN. Refused (false) while enabled,
  // without clock, or for a zero count.
  bool enable(int s, void *memory, uint32_t items, uint32_t irq_enables);
  // EN cleared by software: the stream stops after the current item, keeps
  // its counter, and reports the stop with TCIF.
  void disable(int s);
  bool enabled(int s) const { return st_[s].en; }
  void set_irq_enables(int s, uint32_t ie);
  uint32_t irq_enables(int s) const { return st_[s].ie; }

  uint32_t counter(int s) {
    sync(s);
    return st_[s].ndtr;
  }
  uint32_t flags(int s) {
    sync(s);
    return stream_flags(s);
  }
  void clear_flags(int s, uint32_t mask) {
    sync(s);
    // The line follows the flags and the enables: no flag cleared, no change.
    const uint32_t hit = isr_[s >> 2] & (mask & kAllFlags) << kFlagShift[s & 3];
    if (hit == 0U) return;
    isr_[s >> 2] &= ~hit;
    lower_line(s);
  }
  const Config &config(int s) const { return st_[s].cfg; }

  // One peripheral request served: the item lands in memory, the counter
  // steps down. No when the stream is not enabled (the request stays
  // unserved) or the access failed; Last when it was the round's last item.
  Served transfer(int s, uint32_t value) {
    Stream &t = st_[s];
    if (!t.en) return Served::No;
    if (t.slow) return transfer_slow(s, value);
    if (!t.cfg.mem_to_periph && t.base != nullptr) {
      const uint32_t index = t.cfg.minc ? t.size - t.ndtr : 0U;
      store(t.base + static_cast<size_t>(index) * t.cfg.msize, t.cfg.msize, value);
    }
    return step(s);
  }
  // On the direct path (enabled, RAM, PAR the feeder's register): the items
  // the stream takes up to and including its next half or complete point;
  // 0 on any other.
  uint32_t items_to_point(int s) const {
    const Stream &t = st_[s];
    if (!t.en || t.slow) return 0;
    return t.ndtr > t.half_left ? t.ndtr - t.half_left : t.ndtr;
  }
  // n requests served at once, on the direct path, with n at most
  // items_to_point(): as n transfer() calls.
  Served transfer_block(int s, const uint32_t *values, uint32_t n) {
    Stream &t = st_[s];
    // Taken before the stores, which may alias anything.
    const uint32_t ndtr = t.ndtr - n;
    const uint32_t half_left = t.half_left;
    t.ndtr = ndtr;
    if (!t.cfg.mem_to_periph && t.base != nullptr) {
      const uint32_t msize = t.cfg.msize;
      if (!t.cfg.minc) {
        store(t.base, msize, values[n - 1U]);
      } else {
        unsigned char *at = t.base + static_cast<size_t>(t.size - ndtr - n) * msize;
        if (msize == 2) {
          for (uint32_t j = 0; j < n; ++j) store(at + 2U * j, 2, values[j]);
        } else {
          for (uint32_t j = 0; j < n; ++j) store(at + static_cast<size_t>(j) * msize, msize, values[j]);
        }
      }
    }
    if (ndtr != half_left && ndtr != 0U) return Served::Yes;
    return round_point(s);
  }
  // Items the stream takes before its next flag that raises its interrupt
  // (half or complete); 0 when it is not enabled.
  uint32_t items_to_next_irq(int s) const {
    const Stream &t = st_[s];
    if (!t.en) return 0;
    if ((t.ie & HTIE) != 0U && t.ndtr > t.half_left) return t.ndtr - t.half_left;
    return t.ndtr;
  }
  // A bus error on the stream's next access: TEIF, and the stream disables
  // itself.
  void transfer_error(int s);

  // `data_register` is the bus address of the feeder's data register: a
  // stream whose PAR names it takes the feeder's value directly.
  void set_feeder(int s, SyncFn fn, void *ctx, uint32_t data_register = 0);
  // When the feeder next delivers a request (kNever: it has none planned).
  // Reads before then need no catch-up, and changes to the stream no new
  // plan from an idle feeder.
  void set_feeder_due(int s, Time at) {
    st_[s].feeder_due = at;
    // The earliest of the fed streams that share a flag register: a read of
    // it before then has nothing to catch up with.
    if ((lone_ >> s & 1U) != 0U) {
      group_due_[s >> 2] = at;
    } else {
      regroup(s >> 2);
    }
  }

  // Fault switches, for as long as they are on: a stream set to EN stays
  // disabled; a stream told to stop keeps running (EN never clears).
  static void hold_disabled(bool on) { hold_disabled_ = on; }
  static void hold_enabled(bool on) { hold_enabled_ = on; }

  // DMA2 stream interrupt lines (streams 0..4: 56..60, 5..7: 68..70).
  static int irqn(int s) { return s < 5 ? 56 + s : 63 + s; }

 private:
  struct Stream {
    Config cfg;
    bool en = false;
    uint32_t ndtr = 0;
    uint32_t size = 0;  // items of one round
    uint32_t half_left = 0;  // NDTR at the half point: size / 2
    uint32_t ie = 0;
    bool line = false;
    // Not the direct path: memory outside RAM, or PAR not the feeder's.
    bool slow = false;
    unsigned char *base = nullptr;
    // Register images: CR without EN and the interrupt enables.
    uint32_t cr = 0;
    uint32_t par = 0;
    uint32_t m0ar = 0;
    uint32_t m1ar = 0;
    uint32_t fcr = kFcrReset;
    SyncFn sync = nullptr;
    void *sync_ctx = nullptr;
    uint32_t feeder_dr = 0;
    Time feeder_due = kNever;
  };
  static constexpr uint32_t kFcrReset = 0x21U;
  // Where each stream's flags sit in LISR/HISR (and LIFCR/HIFCR).
  static constexpr unsigned kFlagShift[4] = {0, 6, 16, 22};
  // The enables that put a flag on the line: TCIF, HTIF and TEIF sit one bit
  // above TCIE, HTIE and TEIE.
  static constexpr uint32_t kLineEnables = TCIE | HTIE | TEIE;
  static_assert(TCIF >> 1 == TCIE && HTIF >> 1 == HTIE && TEIF >> 1 == TEIE, "flag and enable bits");
  uint32_t stream_flags(int s) const { return (isr_[s >> 2] >> kFlagShift[s & 3]) & kAllFlags; }
  // Flags set: the line can only rise, and only through their enables.
  void raise(int s, uint32_t f) {
    isr_[s >> 2] |= f << kFlagShift[s & 3];
    Stream &t = st_[s];
    if (t.line || ((f >> 1) & kLineEnables & t.ie) == 0U) return;
    t.line = true;
    Kernel &k = kernel();
    k.set_line_level(irqn(s), true);
    k.set_pending(irqn(s));
  }
  // Flags cleared: the line can only fall.
  void lower_line(int s) {
    if (st_[s].line) update_line(s);
  }
  // The feeder's due time alone tells (a stream without one never has any):
  // as a rule nothing is due, and the hook's call stays out of the handlers.
  void sync(int s) {
    if (kernel().now() >= st_[s].feeder_due) run_sync(s, false);
  }
  void changed(int s) {
    if (st_[s].feeder_due != kNever) run_sync(s, true);
  }
  [[gnu::noinline]] void run_sync(int s, bool changed);
  void update_line(int s) {
    Stream &t = st_[s];
    const uint32_t raising = (stream_flags(s) >> 1) & kLineEnables;
    const bool line = (raising & t.ie) != 0U;
    if (line == t.line) return;
    t.line = line;
    Kernel &k = kernel();
    k.set_line_level(irqn(s), line);
    if (line) {
      k.set_pending(irqn(s));
    } else if (k.pending(irqn(s))) {
      // Taking the interrupt already cleared it, as a rule.
      k.clear_pending(irqn(s));
    }
  }
  static void store(unsigned char *dst, uint32_t size, uint32_t value) {
    if (size == 2) {
      const uint16_t v = static_cast<uint16_t>(value);
      std::memcpy(dst, &v, 2);
    } else if (size == 1) {
      const uint8_t v = static_cast<uint8_t>(value);
      std::memcpy(dst, &v, 1);
    } else {
      std::memcpy(dst, &value, 4);
    }
  }
  Served step(int s) {
    Stream &t = st_[s];
    --t.ndtr;
    if (t.ndtr != t.half_left && t.ndtr != 0U) return Served::Yes;
    return round_point(s);
  }
  Served transfer_slow(int s, uint32_t value);
  // TEIF and EN cleared, from within a transfer: the feeder replans itself.
  void fail(int s);
  // The half point or the end of a round: flags, and the reload or the stop.
  Served round_point(int s);
  bool clock_on() const;
  uint32_t read_cr(int s) const;
  [[gnu::noinline]] void write_cr(int s, uint32_t v);
  [[gnu::noinline]] void write_fcr(int s, uint32_t v);
  // The stream's configuration from CR and FCR as written.
  void decode(int s);
  void start(int s);
  void begin_round(int s);
  // LIFCR/HIFCR (g 0/1): only the streams whose bits are written.
  [[gnu::noinline]] void write_ifcr(int g, uint32_t bits);
  // Catches up the fed streams of flag register g that `bits` names.
  [[gnu::noinline]] void sync_streams(int g, uint32_t bits);
  uint32_t read_word(uint32_t word);
  // The accesses that find a feeder's result due: catch up, then as
  // read_word() or write().
  [[gnu::noinline]] uint32_t read_late(uint32_t word);
  [[gnu::noinline]] void write_late(int s, uint32_t reg, uint32_t value);
  void write_plain(int s, uint32_t reg, uint32_t value);
  [[gnu::noinline]] uint32_t read_narrow(uint32_t offset, unsigned size);
  [[gnu::noinline]] void write_narrow(uint32_t offset, uint32_t value, unsigned size);
  [[gnu::noinline]] void regroup(int g);

  Stream st_[kStreams];
  // LISR and HISR as they read: the flags of streams 0..3 and 4..7.
  uint32_t isr_[2] = {};
  // Per flag register, the earliest feeder due time of its streams.
  Time group_due_[2] = {kNever, kNever};
  uint8_t fed_ = 0;  // streams with a catch-up hook
  uint8_t lone_ = 0;  // fed streams with no other fed one in their group
  static bool hold_disabled_;
  static bool hold_enabled_;
};

extern Dma g_dma2;
inline Dma &dma2() { return g_dma2; }

}  // namespace sim
