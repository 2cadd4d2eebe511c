// DMA2: eight streams, each moving one item per peripheral request from the
// peripheral's data register to memory (or back), with a counting NDTR, normal
// and circular mode, and the half-transfer, transfer-complete and
// transfer-error flags that raise the stream's interrupt line while enabled.
//
// The model holds no events of its own: the peripheral that feeds a stream
// calls transfer() at the instant its request is served. A feeder names its
// request, and the stream serves it only while its CHSEL selects that request
// in the chip's request mapping: on any other channel the stream, though
// enabled, sees no request, and the feeder's requests wait unserved. The
// match is decided where the channel or the feeder is set, never per item.
// Each feeder is wired to the stream the board uses for it (the converter to
// stream 3, the receiver to stream 2); the mapping's other stream for the
// same request is not fed. A feeder that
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
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/bus.h"
#include "core/kernel.h"
#include "core/time.h"
#include "fields/dma.h"
#include "stm32f407.h"
#include "stm32f407_dma2_requests.h"

namespace sim {

class Dma final : public Peripheral {
 public:
  static constexpr int kStreams = stm32f407::dma::kStreams;
  // LISR/HISR flag bits of one stream, as the reference manual packs them.
  static constexpr uint32_t FEIF = stm32f407::dma::isr::FEIF.mask();
  static constexpr uint32_t DMEIF = stm32f407::dma::isr::DMEIF.mask();
  static constexpr uint32_t TEIF = stm32f407::dma::isr::TEIF.mask();
  static constexpr uint32_t HTIF = stm32f407::dma::isr::HTIF.mask();
  static constexpr uint32_t TCIF = stm32f407::dma::isr::TCIF.mask();
  static constexpr uint32_t kAllFlags = stm32f407::dma::isr::kStreamFlags;
  // SxCR bits.
  static constexpr uint32_t EN = stm32f407::dma::sxcr::EN.mask();
  static constexpr uint32_t DMEIE = stm32f407::dma::sxcr::DMEIE.mask();
  static constexpr uint32_t TEIE = stm32f407::dma::sxcr::TEIE.mask();
  static constexpr uint32_t HTIE = stm32f407::dma::sxcr::HTIE.mask();
  static constexpr uint32_t TCIE = stm32f407::dma::sxcr::TCIE.mask();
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
  bool enabled(int s) const { return (cr(s) & EN) != 0U; }
  // Enabled on its feeder's channel: the stream takes the feeder's requests.
  bool serving(int s) const { return (st_[s].path & kServing) != 0U; }
  void set_irq_enables(int s, uint32_t ie);
  uint32_t irq_enables(int s) const { return cr(s) & kIrqEnables; }

  uint32_t counter(int s) {
    sync(s);
    return ndtr(s);
  }
  uint32_t flags(int s) {
    sync(s);
    return stream_flags(s);
  }
  void clear_flags(int s, uint32_t mask) {
    sync(s);
    // The line follows the flags and the enables: no flag cleared, no change.
    const uint32_t hit = isr(s >> 2) & (mask & kAllFlags) << kFlagShift[s & 3];
    if (hit == 0U) return;
    isr(s >> 2) &= ~hit;
    lower_line(s);
  }
  const Config &config(int s) const { return st_[s].cfg; }

  // One peripheral request served: the item lands in memory, the counter
  // steps down. No when the stream is not enabled (the request stays
  // unserved) or the access failed; Last when it was the round's last item.
  Served transfer(int s, uint32_t value) {
    Stream &t = st_[s];
    if ((t.path & kServing) == 0U) return Served::No;
    if (t.slow) return transfer_slow(s, value);
    if (!t.cfg.mem_to_periph && t.base != nullptr) {
      const uint32_t index = t.cfg.minc ? t.size - ndtr(s) : 0U;
      store(t.base + static_cast<size_t>(index) * t.cfg.msize, t.cfg.msize, value);
    }
    return step(s);
  }
  // On the direct path (enabled, RAM, PAR the feeder's register): the items
  // the stream takes up to and including its next half or complete point;
  // 0 on any other.
  uint32_t items_to_point(int s) const {
    const Stream &t = st_[s];
    if ((t.path & kDirect) == 0U) return 0;
    const uint32_t n = ndtr(s);
    return n > t.half_left ? n - t.half_left : n;
  }
  // n requests served at once, on the direct path, with n at most
  // items_to_point(): as n transfer() calls.
  Served transfer_block(int s, const uint32_t *values, uint32_t n) {
    Stream &t = st_[s];
    // Taken before the stores, which may alias anything.
    const uint32_t left = ndtr(s) - n;
    const uint32_t half_left = t.half_left;
    ndtr(s) = left;
    const Store kind = t.store;
    if (kind == Store::Halfwords) {
      unsigned char *at = t.base + 2U * static_cast<size_t>(t.size - left - n);
      for (uint32_t j = 0; j < n; ++j) store(at + 2U * j, 2, values[j]);
    } else if (kind != Store::None) {
      store_block(t, left, values, n);
    }
    if (left != half_left && left != 0U) return Served::Yes;
    return round_point(s);
  }
  // On the direct path into half-words one after another (a converter's
  // usual stream): the feeder may store up to items_to_point() items from
  // halfwords_at() itself, then advance().
  bool halfwords(int s) const { return (st_[s].path & kDirect) != 0U && st_[s].store == Store::Halfwords; }
  unsigned char *halfwords_at(int s) const {
    const Stream &t = st_[s];
    return t.base + 2U * static_cast<size_t>(t.size - ndtr(s));
  }
  // n items stored at halfwords_at(): as n transfer() calls.
  Served advance(int s, uint32_t n) {
    const uint32_t left = ndtr(s) - n;
    ndtr(s) = left;
    if (left != st_[s].half_left && left != 0U) return Served::Yes;
    return round_point(s);
  }
  // Items the stream takes before its next flag that raises its interrupt
  // (half or complete); 0 when it takes none (not serving).
  uint32_t items_to_next_irq(int s) const {
    const uint32_t c = cr(s);
    if ((st_[s].path & kServing) == 0U) return 0;
    const uint32_t n = ndtr(s);
    const uint32_t half_left = st_[s].half_left;
    if ((c & HTIE) != 0U && n > half_left) return n - half_left;
    return n;
  }
  // A bus error on the stream's next access: TEIF, and the stream disables
  // itself.
  void transfer_error(int s);

  // `request` is the feeder's line in the request mapping; `data_register`
  // the bus address of its data register: a stream whose PAR names it takes
  // the feeder's value directly.
  void set_feeder(int s, bhal::Dma2Request request, SyncFn fn, void *ctx, uint32_t data_register = 0);
  // When the feeder next delivers a request (kNever: it has none planned).
  // Reads before then need no catch-up, and changes to the stream no new
  // plan from an idle feeder.
  void set_feeder_due(int s, Time at) {
    due_[s] = at;
    // The earliest of the fed streams that share a flag register: a read of
    // it before then has nothing to catch up with.
    if ((lone_ >> s & 1U) != 0U) {
      due_[kGroupDue + (s >> 2)] = at;
    } else {
      regroup(s >> 2);
    }
  }

  // Fault switches, for as long as they are on: a stream set to EN stays
  // disabled; a stream told to stop keeps running (EN never clears).
  static void hold_disabled(bool on) { hold_disabled_ = on; }
  static void hold_enabled(bool on) { hold_enabled_ = on; }

  // DMA2 stream interrupt lines: streams 0..4 in a row, 5..7 in another.
  static int irqn(int s) { return s < 5 ? DMA2_Stream0_IRQn + s : DMA2_Stream5_IRQn - 5 + s; }

  // The register block as the chip lays it out, word by word: LISR, HISR,
  // LIFCR, HIFCR, then six words a stream (CR, NDTR, PAR, M0AR, M1AR, FCR).
  static constexpr int kStreamWord0 = 4;
  static constexpr int kStreamWords = 6;
  static constexpr int kWords = kStreamWord0 + kStreams * kStreamWords;
  enum StreamWord { kCrWord, kNdtrWord, kParWord, kM0arWord, kM1arWord, kFcrWord };
  // Where the due times of the flag registers sit in due_, and one that is
  // never due.
  static constexpr int kGroupDue = kStreams;
  static constexpr int kNeverDue = kStreams + 2;

 private:
  // How a block of items lands in memory; fixed while the stream runs.
  enum class Store : uint8_t { None, Halfwords, Other };
  // A stream's path: it takes its feeder's requests; straight into RAM from
  // the feeder's register.
  static constexpr uint8_t kServing = 1U << 0;
  static constexpr uint8_t kDirect = 1U << 1;
  // A stream's start looks up its memory and path; the firmware restarts on
  // the same buffer with the same count, so the last answer is kept, keyed
  // by NDTR, PAR and M0AR as they were. While it is kept, the stream's
  // memory, path and round are still that start's: whatever else sets them
  // (a method start, a new feeder, a configuration that stores otherwise)
  // drops it. The bus memory stays put for a run (installed before
  // power-on, fixed for either CPU): a reset drops the memo, and so does a
  // restored snapshot (by its assignment).
  struct StartMemo {
    // NDTR and PAR, as they sit side by side; an NDTR no register holds
    // when nothing is kept.
    static constexpr uint64_t kNone = ~0ULL;
    uint64_t ndtr_par = kNone;
    uint32_t m0ar = 0;
    StartMemo() = default;
    StartMemo(const StartMemo &) = default;
    StartMemo &operator=(const StartMemo &) {
      ndtr_par = kNone;
      return *this;
    }
  };
  struct Stream {
    Config cfg;
    uint32_t size = 0;  // items of one round
    uint32_t half_left = 0;  // NDTR at the half point: size / 2
    // Not the direct path: memory outside RAM, or PAR not the feeder's.
    bool slow = false;
    // The channel selects the feeder's request.
    bool routed = false;
    // How the stream takes requests while enabled (kServing, kDirect), and
    // how it takes them now: EN copies the one into the other.
    uint8_t path_on_en = 0;
    uint8_t path = 0;
    Store store = Store::None;
    // How the configuration stores, with memory (as the Config defaults).
    Store cfg_store = Store::Other;
    unsigned char *base = nullptr;
    SyncFn sync = nullptr;
    void *sync_ctx = nullptr;
    uint32_t feeder_dr = 0;
    // Count: no model feeds the stream, and whoever calls transfer() (a
    // test bench) stands in for a peripheral on whatever channel is set.
    bhal::Dma2Request request = bhal::Dma2Request::Count;
    StartMemo memo;
  };
  static constexpr uint32_t kFcrReset = stm32f407::dma::sxfcr::kReset;
  // Where each stream's flags sit in LISR/HISR (and LIFCR/HIFCR).
  static constexpr unsigned kFlagShift[4] = {stm32f407::dma::isr::stream_shift(0), stm32f407::dma::isr::stream_shift(1),
                                             stm32f407::dma::isr::stream_shift(2), stm32f407::dma::isr::stream_shift(3)};
  // The enables that put a flag on the line: TCIF, HTIF and TEIF sit one bit
  // above TCIE, HTIE and TEIE.
  static constexpr uint32_t kLineEnables = TCIE | HTIE | TEIE;
  static_assert(TCIF >> 1 == TCIE && HTIF >> 1 == HTIE && TEIF >> 1 == TEIE, "flag and enable bits");
  static_assert((kLineEnables & EN) == 0U, "the line enables read straight from CR");

  uint32_t &word(int s, StreamWord w) { return regs_[kStreamWord0 + kStreamWords * s + w]; }
  uint32_t word(int s, StreamWord w) const { return regs_[kStreamWord0 + kStreamWords * s + w]; }
  // CR as it reads: the configuration, the interrupt enables and EN.
  uint32_t &cr(int s) { return word(s, kCrWord); }
  uint32_t cr(int s) const { return word(s, kCrWord); }
  uint32_t &ndtr(int s) { return word(s, kNdtrWord); }
  uint32_t ndtr(int s) const { return word(s, kNdtrWord); }
  uint32_t &isr(int g) { return regs_[g]; }
  uint32_t isr(int g) const { return regs_[g]; }
  bool line_up(int s) const { return (lines_ >> s & 1U) != 0U; }
  void set_enabled(int s) {
    cr(s) |= EN;
    st_[s].path = st_[s].path_on_en;
  }
  void clear_enabled(int s) {
    cr(s) &= ~EN;
    st_[s].path = 0;
  }
  // After a change of the channel, the feeder, the memory or PAR (all made
  // while EN is 0).
  void update_path(int s) {
    Stream &t = st_[s];
    t.path_on_en = static_cast<uint8_t>(t.routed ? kServing | (t.slow ? 0U : kDirect) : 0U);
  }

  uint32_t stream_flags(int s) const { return (isr(s >> 2) >> kFlagShift[s & 3]) & kAllFlags; }
  // Flags set: the line can only rise, and only through their enables.
  void raise(int s, uint32_t f) {
    isr(s >> 2) |= f << kFlagShift[s & 3];
    if (line_up(s) || ((f >> 1) & kLineEnables & cr(s)) == 0U) return;
    lines_ = static_cast<uint8_t>(lines_ | 1U << s);
    Kernel &k = kernel();
    k.set_line_level(line_irqn(s), true);
    k.set_pending(line_irqn(s));
  }
  // Flags cleared: the line can only fall.
  void lower_line(int s) {
    if (line_up(s)) update_line(s);
  }
  // The feeder's due time alone tells (a stream without one never has any):
  // as a rule nothing is due, and the hook's call stays out of the handlers.
  // The stream's line: DMA2's sit in the interrupt controller's second word,
  // and the kernel's bit arithmetic folds.
  static int line_irqn(int s) {
    if (static_cast<unsigned>(s) >= static_cast<unsigned>(kStreams)) __builtin_unreachable();
    return irqn(s);
  }
  void drop_line(int s) {
    lines_ = static_cast<uint8_t>(lines_ & ~(1U << s));
    Kernel &k = kernel();
    const int n = line_irqn(s);
    k.set_line_level(n, false);
    // Taking the interrupt already cleared it, as a rule.
    if (k.pending(n)) k.clear_pending(n);
  }
  void sync(int s) {
    if (kernel().now() >= due_[s]) run_sync(s, false);
  }
  void changed(int s) {
    if (due_[s] != kNever) run_sync(s, true);
  }
  [[gnu::noinline]] void run_sync(int s, bool changed);
  void update_line(int s) {
    const bool line = ((stream_flags(s) >> 1) & kLineEnables & cr(s)) != 0U;
    if (line == line_up(s)) return;
    if (!line) {
      drop_line(s);
      return;
    }
    lines_ = static_cast<uint8_t>(lines_ | 1U << s);
    Kernel &k = kernel();
    k.set_line_level(line_irqn(s), true);
    k.set_pending(line_irqn(s));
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
  // transfer_block()'s stores of other widths, or to one address.
  static void store_block(const Stream &t, uint32_t left, const uint32_t *values, uint32_t n);
  Served step(int s) {
    const uint32_t left = --ndtr(s);
    if (left != st_[s].half_left && left != 0U) return Served::Yes;
    return round_point(s);
  }
  Served transfer_slow(int s, uint32_t value);
  // TEIF and EN cleared, from within a transfer: the feeder replans itself.
  void fail(int s);
  // The half point or the end of a round: flags, and the reload or the stop.
  // Inline: the feeders' blocks reach it at every point.
  Served round_point(int s) {
    const uint32_t left = ndtr(s);
    uint32_t raised = 0;
    if (left == st_[s].half_left) raised |= HTIF;
    if (left == 0) {
      raised |= TCIF;
      if (st_[s].cfg.circular) {
        ndtr(s) = st_[s].size;
      } else {
        clear_enabled(s);
      }
    }
    raise(s, raised);
    return (raised & TCIF) != 0U ? Served::Last : Served::Yes;
  }
  bool clock_on() const;
  inline void write_cr(int s, uint32_t v);
  [[gnu::noinline]] void write_cr_rest(int s, uint32_t v);
  [[gnu::noinline]] void write_fcr(int s, uint32_t v);
  // The stream's configuration from CR and FCR as written.
  void decode(int s);
  void set_config(int s, const Config &c);
  static Store store_of(const Config &c) {
    if (c.mem_to_periph) return Store::None;
    return c.minc && c.msize == 2U ? Store::Halfwords : Store::Other;
  }
  // With NDTR not 0 and the start not held.
  void start(int s);
  // The start's registers as the kept start found them.
  bool memo_hit(int s) const {
    uint64_t ndtr_par;
    static_assert(kParWord == kNdtrWord + 1 && kM0arWord == kParWord + 1, "NDTR, PAR and M0AR side by side");
    std::memcpy(&ndtr_par, &regs_[kStreamWord0 + kStreamWords * s + kNdtrWord], sizeof ndtr_par);
    return ((ndtr_par ^ st_[s].memo.ndtr_par) | (word(s, kM0arWord) ^ st_[s].memo.m0ar)) == 0U;
  }
  void begin_round(int s);
  // EN set on the stream as its last start left it.
  inline void restart(int s);
  // LIFCR/HIFCR (g 0/1): only the streams whose bits are written.
  inline void write_ifcr(int g, uint32_t bits);
  [[gnu::noinline]] void write_ifcr_late(int g, uint32_t bits);
  inline void clear_isr(int g, uint32_t bits);
  [[gnu::noinline]] void lower_lines(int g, uint32_t hit, uint32_t up);
  // Catches up the fed streams of flag register g that `bits` names.
  [[gnu::noinline]] void sync_streams(int g, uint32_t bits);
  inline uint32_t read_word(uint32_t offset);
  // The write of word W of the block, one function a word: the stream and
  // its registers' places are constants.
  using WordFn = void (*)(Dma &d, uint32_t value);
  template <int W>
  static void write_at(Dma &d, uint32_t value);
  template <size_t... W>
  static constexpr std::array<WordFn, sizeof...(W)> word_writers(std::index_sequence<W...>);
  static const std::array<WordFn, kWords> kWriteAt;
  // The accesses that find a feeder's result due: catch up, then as
  // read_word() or write().
  [[gnu::noinline]] uint32_t read_late(uint32_t w);
  [[gnu::noinline]] void write_late(int s, uint32_t w, uint32_t value);
  [[gnu::noinline]] uint32_t read_narrow(uint32_t offset, unsigned size);
  [[gnu::noinline]] void write_narrow(uint32_t offset, uint32_t value, unsigned size);
  [[gnu::noinline]] void regroup(int g);

  // The registers as they read (LIFCR/HIFCR: always 0); CR with EN and the
  // interrupt enables, FCR with its FIFO status.
  uint32_t regs_[kWords] = {};
  Stream st_[kStreams];
  // Per stream, when its feeder next delivers; per flag register, the
  // earliest of its fed streams; and one never due.
  Time due_[kStreams + 3] = {kNever, kNever, kNever, kNever, kNever, kNever, kNever, kNever, kNever, kNever, kNever};
  uint8_t lines_ = 0;  // streams whose interrupt line is up
  uint8_t fed_ = 0;  // streams with a catch-up hook
  uint8_t lone_ = 0;  // fed streams with no other fed one in their group
  static bool hold_disabled_;
  static bool hold_enabled_;
};

extern Dma g_dma2;
inline Dma &dma2() { return g_dma2; }

}  // namespace sim
