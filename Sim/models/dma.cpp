#include "dma.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "core/bus.h"
#include "core/kernel.h"
#include "core/snapshot.h"
#include "stm32f407.h"
#include "fields/dma.h"
#include "stm32f407_regs.h"

namespace sim {

Dma g_dma2 SIM_EARLY(3);
static const SnapshotObject snap_dma2(g_dma2);

static ResetHook dma_reset([] { dma2().reset(); }, 20);

bool Dma::hold_disabled_ = false;
bool Dma::hold_enabled_ = false;

namespace {
constexpr uint32_t kLisr = offsetof(DMA_TypeDef, LISR);
constexpr uint32_t kHisr = offsetof(DMA_TypeDef, HISR);
constexpr uint32_t kLifcr = offsetof(DMA_TypeDef, LIFCR);
constexpr uint32_t kHifcr = offsetof(DMA_TypeDef, HIFCR);
constexpr uint32_t kStream0 = offsetof(DMA_TypeDef, S);
constexpr uint32_t kStride = sizeof(DMA_Stream_TypeDef);
constexpr uint32_t kStreamsEnd = kStream0 + Dma::kStreams * kStride;
static_assert(kLisr == 0U && kHisr == 4U && kLifcr == 8U && kHifcr == 12U, "the flag registers lead the block");
static_assert(kStream0 == 4U * Dma::kStreamWord0 && kStride == 4U * Dma::kStreamWords &&
                  kStreamsEnd == 4U * Dma::kWords,
              "the model's words are the block's");
static_assert(offsetof(DMA_Stream_TypeDef, CR) == 4U * Dma::kCrWord &&
                  offsetof(DMA_Stream_TypeDef, NDTR) == 4U * Dma::kNdtrWord &&
                  offsetof(DMA_Stream_TypeDef, PAR) == 4U * Dma::kParWord &&
                  offsetof(DMA_Stream_TypeDef, M0AR) == 4U * Dma::kM0arWord &&
                  offsetof(DMA_Stream_TypeDef, M1AR) == 4U * Dma::kM1arWord &&
                  offsetof(DMA_Stream_TypeDef, FCR) == 4U * Dma::kFcrWord,
              "a stream's words are its registers");

namespace sxcr = stm32f407::dma::sxcr;
namespace sxfcr = stm32f407::dma::sxfcr;
using stm32f407::dma::isr::stream_shift;
// SxCR's writable fields; bit 20 and 31:28 are reserved.
constexpr uint32_t kCrWritable =
    stm32f407::mask_of(sxcr::CHSEL, sxcr::MBURST, sxcr::PBURST, sxcr::CT, sxcr::DBM, sxcr::PL, sxcr::PINCOS, sxcr::MSIZE,
                       sxcr::PSIZE, sxcr::MINC, sxcr::PINC, sxcr::CIRC, sxcr::DIR, sxcr::PFCTRL, sxcr::TCIE, sxcr::HTIE,
                       sxcr::TEIE, sxcr::DMEIE, sxcr::EN);
constexpr uint32_t kCrConfig = kCrWritable & ~(Dma::EN | Dma::kIrqEnables);
// SxFCR: FEIE may change while the stream runs; DMDIS and FTH only while EN
// is 0; FS reads "empty" (100): no FIFO is modelled, items pass straight on.
constexpr uint32_t kFcrProtected = stm32f407::mask_of(sxfcr::DMDIS, sxfcr::FTH);
constexpr uint32_t kFcrFsEmpty = sxfcr::FS.of(sxfcr::kFsEmpty);
// The flag bits of LISR/HISR (and LIFCR/HIFCR): four streams' worth.
constexpr uint32_t kIsrFlags = Dma::kAllFlags << stream_shift(0) | Dma::kAllFlags << stream_shift(1) |
                               Dma::kAllFlags << stream_shift(2) | Dma::kAllFlags << stream_shift(3);
constexpr uint32_t kPage = 0x400U;

// Per word of the block, what a read must catch up with first: CR and NDTR
// their stream's feeder, LISR/HISR the fed streams of their group; the rest
// nothing.
constexpr std::array<uint8_t, Dma::kWords> due_slots() {
  std::array<uint8_t, Dma::kWords> a{};
  for (int w = 0; w < Dma::kWords; ++w) a[static_cast<size_t>(w)] = Dma::kNeverDue;
  a[0] = Dma::kGroupDue;
  a[1] = Dma::kGroupDue + 1;
  for (int s = 0; s < Dma::kStreams; ++s) {
    const int w = Dma::kStreamWord0 + Dma::kStreamWords * s;
    a[static_cast<size_t>(w + Dma::kCrWord)] = static_cast<uint8_t>(s);
    a[static_cast<size_t>(w + Dma::kNdtrWord)] = static_cast<uint8_t>(s);
  }
  return a;
}
constexpr std::array<uint8_t, Dma::kWords> kDueSlot = due_slots();

bool gate_on(uint32_t gate) {
  return (*rcc_enable_word(BHAL_GATE_OFFSET(gate)) & (1U << BHAL_GATE_BIT(gate))) != 0U;
}

uint32_t item_bytes(uint32_t code) { return 1U << (code & 3U); }
}  // namespace

Dma::Dma() {
  bus_map(BHAL_DMA2_BASE, kPage, this, BHAL_GATE_DMA2);
  for (int s = 0; s < kStreams; ++s) word(s, kFcrWord) = kFcrReset;
  snapshot_object(hold_disabled_);
  snapshot_object(hold_enabled_);
}

void Dma::reset() {
  for (int s = 0; s < kStreams; ++s) {
    const SyncFn fn = st_[s].sync;
    void *const ctx = st_[s].sync_ctx;
    const uint32_t dr = st_[s].feeder_dr;
    const bhal::Dma2Request request = st_[s].request;
    st_[s] = Stream{};
    st_[s].sync = fn;  // the wiring to the feeding peripheral is not a register
    st_[s].sync_ctx = ctx;
    st_[s].feeder_dr = dr;
    st_[s].request = request;
  }
  std::fill(std::begin(regs_), std::end(regs_), 0U);
  for (int s = 0; s < kStreams; ++s) {
    word(s, kFcrWord) = kFcrReset;
    decode(s);
  }
  std::fill(std::begin(due_), std::end(due_), kNever);
  lines_ = 0;
}

void Dma::run_sync(int s, bool changed) {
  const Stream &t = st_[s];
  if (t.sync != nullptr) t.sync(t.sync_ctx, changed);
}

bool Dma::clock_on() const { return gate_on(BHAL_GATE_DMA2); }

void Dma::set_feeder(int s, bhal::Dma2Request request, SyncFn fn, void *ctx, uint32_t data_register) {
  st_[s].sync = fn;
  st_[s].sync_ctx = ctx;
  st_[s].feeder_dr = data_register;
  st_[s].request = request;
  set_config(s, st_[s].cfg);
  st_[s].memo = StartMemo{};  // the path depends on the feeder's register
  if (fn != nullptr) {
    fed_ = static_cast<uint8_t>(fed_ | 1U << s);
  } else {
    fed_ = static_cast<uint8_t>(fed_ & ~(1U << s));
  }
  lone_ = 0;
  for (int k = 0; k < kStreams; ++k) {
    const uint32_t group = (fed_ >> (k & ~3)) & 0xFU;
    if (group == 1U << (k & 3)) lone_ = static_cast<uint8_t>(lone_ | 1U << k);
  }
  regroup(s >> 2);
}

void Dma::regroup(int g) {
  Time due = kNever;
  for (int s = 4 * g; s < 4 * g + 4; ++s) {
    if ((fed_ >> s & 1U) != 0U) due = std::min(due, due_[s]);
  }
  due_[kGroupDue + g] = due;
}

void Dma::configure(int s, const Config &c) {
  if (!clock_on() || enabled(s)) return;
  set_config(s, c);
  const uint32_t size_code = c.msize >= 4 ? 2U : c.msize >= 2 ? 1U : 0U;
  cr(s) = (cr(s) & kIrqEnables) | sxcr::CHSEL.of(c.channel) |
          (c.mem_to_periph ? sxcr::DIR.of(sxcr::kDirMemToPeriph) : 0U) | (c.circular ? sxcr::CIRC.mask() : 0U) |
          (c.minc ? sxcr::MINC.mask() : 0U) | size_code << sxcr::PSIZE.shift | size_code << sxcr::MSIZE.shift;
}

bool Dma::enable(int s, void *memory, uint32_t items, uint32_t irq_enables) {
  Stream &t = st_[s];
  if (!clock_on() || enabled(s) || items == 0 || items > stm32f407::dma::sxndtr::NDT.mask()) return false;
  t.base = static_cast<unsigned char *>(memory);
  t.slow = false;
  update_path(s);
  t.memo = StartMemo{};
  ndtr(s) = items;
  cr(s) = (cr(s) & ~kIrqEnables) | (irq_enables & kIrqEnables);
  begin_round(s);
  return true;
}

void Dma::disable(int s) {
  sync(s);
  if (!enabled(s)) return;
  clear_enabled(s);
  // A stream stopped before its end reports the stop as a completion.
  raise(s, TCIF);
  changed(s);
}

void Dma::set_irq_enables(int s, uint32_t ie) {
  ie &= kIrqEnables;
  if ((cr(s) & kIrqEnables) == ie) return;
  cr(s) = (cr(s) & ~kIrqEnables) | ie;
  update_line(s);
  changed(s);
}

void Dma::store_block(const Stream &t, uint32_t left, const uint32_t *values, uint32_t n) {
  const uint32_t msize = t.cfg.msize;
  if (!t.cfg.minc) {
    store(t.base, msize, values[n - 1U]);
    return;
  }
  unsigned char *at = t.base + static_cast<size_t>(t.size - left - n) * msize;
  for (uint32_t j = 0; j < n; ++j) store(at + static_cast<size_t>(j) * msize, msize, values[j]);
}

void Dma::transfer_error(int s) {
  sync(s);
  if (!serving(s)) return;  // a stream that takes no request makes no access
  fail(s);
  changed(s);
}

void Dma::fail(int s) {
  clear_enabled(s);
  raise(s, TEIF);
}

Dma::Served Dma::transfer_slow(int s, uint32_t value) {
  Stream &t = st_[s];
  if (t.base == nullptr) {
    fail(s);  // the memory side is not RAM: the bus answers with an error
    return Served::No;
  }
  if (!t.cfg.mem_to_periph) {
    const unsigned psize = item_bytes(cr(s) >> sxcr::PSIZE.shift);
    const uint32_t par = word(s, kParWord);
    if ((par & ~(kPage - 1U)) == (t.feeder_dr & ~(kPage - 1U))) {
      // Another register of the feeder's own block: its read side effects
      // are not modelled, the item is what that register holds at rest.
      value = 0;
    } else if (!bus_read(par, psize, &value)) {
      fail(s);
      return Served::No;
    }
    const uint32_t index = t.cfg.minc ? t.size - ndtr(s) : 0U;
    store(t.base + static_cast<size_t>(index) * t.cfg.msize, t.cfg.msize, value);
  }
  return step(s);
}

void Dma::decode(int s) {
  const uint32_t c = cr(s);
  const uint32_t psize = item_bytes(c >> sxcr::PSIZE.shift);
  Config n;
  n.channel = sxcr::CHSEL.in(c);
  n.mem_to_periph = sxcr::DIR.in(c) == sxcr::kDirMemToPeriph;
  n.circular = sxcr::CIRC.set_in(c);
  n.minc = sxcr::MINC.set_in(c);
  // In direct mode the memory side takes the peripheral's width.
  n.msize = sxfcr::DMDIS.set_in(word(s, kFcrWord)) ? item_bytes(c >> sxcr::MSIZE.shift) : psize;
  set_config(s, n);
}

void Dma::set_config(int s, const Config &c) {
  Stream &t = st_[s];
  // The kept start's memory spans its items, and its round stores as its
  // configuration did.
  if (c.mem_to_periph != t.cfg.mem_to_periph || c.minc != t.cfg.minc || c.msize != t.cfg.msize) {
    t.memo = StartMemo{};
  }
  t.cfg = c;
  t.cfg_store = store_of(c);
  // Set while EN is 0: the next start takes it up.
  t.routed = t.request == bhal::Dma2Request::Count || bhal::dma2_routes(t.request, static_cast<unsigned>(s), c.channel);
  update_path(s);
}

void Dma::start(int s) {
  if (memo_hit(s)) {
    restart(s);
    return;
  }
  Stream &t = st_[s];
  const uint32_t span = t.cfg.minc ? ndtr(s) * t.cfg.msize : t.cfg.msize;
  t.base = bus_memory(word(s, kM0arWord), span);
  t.slow = t.base == nullptr || (t.feeder_dr != 0U && word(s, kParWord) != t.feeder_dr);
  update_path(s);
  std::memcpy(&t.memo.ndtr_par, &word(s, kNdtrWord), sizeof t.memo.ndtr_par);
  t.memo.m0ar = word(s, kM0arWord);
  begin_round(s);
}

// A round of NDTR items from now on; the half point is where the count of
// items left falls to half of them, rounded down.
void Dma::begin_round(int s) {
  Stream &t = st_[s];
  const uint32_t items = ndtr(s);
  t.size = items;
  t.half_left = items / 2U;
  t.store = t.base != nullptr ? t.cfg_store : Store::None;
  restart(s);
}

inline void Dma::restart(int s) {
  set_enabled(s);
  // The layer clears the flags before it sets EN: as a rule there is no
  // line to look at (a line is up only with a flag).
  if (stream_flags(s) != 0U) update_line(s);
  changed(s);
}

// The firmware's start, with the configuration, the count and the buffer as
// they were, and nothing of the feeder's due, as a rule: no call but the
// one to the feeder, if due.
inline void Dma::write_cr(int s, uint32_t v) {
  const uint32_t c = cr(s);
  if (kernel().now() >= due_[s] || ((c & EN) | ((v ^ c) & kCrConfig) | (~v & EN)) != 0U || hold_disabled_ ||
      !memo_hit(s)) {
    write_cr_rest(s, v);
    return;
  }
  cr(s) = (c & ~kIrqEnables) | (v & kIrqEnables);
  restart(s);
}

void Dma::write_cr_rest(int s, uint32_t v) {
  sync(s);
  if (enabled(s)) {
    // Only the interrupt enables and EN itself take a write while it runs.
    set_irq_enables(s, v & kIrqEnables);
    if ((v & EN) == 0U && !hold_enabled_) disable(s);
    return;
  }
  if (((v ^ cr(s)) & kCrConfig) != 0U) {
    cr(s) = (cr(s) & kIrqEnables) | (v & kCrConfig);
    decode(s);
  }
  if ((v & EN) != 0U && !hold_disabled_ && ndtr(s) != 0U) {
    // The enables and the start in one step: one look at the line, one
    // word to the feeder.
    cr(s) = (cr(s) & ~kIrqEnables) | (v & kIrqEnables);
    start(s);
    return;
  }
  set_irq_enables(s, v & kIrqEnables);
}

void Dma::sync_streams(int g, uint32_t bits) {
  // Only a stream with a feeder can have flags to catch up with.
  for (int k = 0; k < 4; ++k) {
    const int s = 4 * g + k;
    if ((fed_ >> s & 1U) != 0U && (bits & kAllFlags << kFlagShift[k]) != 0U) sync(s);
  }
}

// The flag registers hold flag bits only: the others of `bits` hit nothing.
inline void Dma::write_ifcr(int g, uint32_t bits) {
  if (kernel().now() >= due_[kGroupDue + g]) {
    write_ifcr_late(g, bits);
    return;
  }
  clear_isr(g, bits);
}

void Dma::write_ifcr_late(int g, uint32_t bits) {
  sync_streams(g, bits);
  clear_isr(g, bits);
}

// The line follows the flags and the enables: no flag cleared, no change.
inline void Dma::clear_isr(int g, uint32_t bits) {
  if (static_cast<unsigned>(g) > 1U) __builtin_unreachable();
  const uint32_t was = isr(g);
  const uint32_t hit = was & bits;
  if (hit == 0U) return;
  const uint32_t left = was & ~hit;
  isr(g) = left;
  // Only a line that is up can fall: as a rule that of the one stream.
  const uint32_t up = (lines_ >> (4 * g)) & 0xFU;
  if (up == 0U) return;
  if ((up & (up - 1U)) != 0U) {
    lower_lines(g, hit, up);
    return;
  }
  // Up while a flag it raises is left (it was up: a stream whose flags were
  // not hit keeps them).
  const int k = __builtin_ctz(up);
  const int s = 4 * g + k;
  if (left == 0U || (left & (cr(s) & kLineEnables) << 1 << kFlagShift[k]) == 0U) drop_line(s);
}

void Dma::lower_lines(int g, uint32_t hit, uint32_t up) {
  const uint32_t left = isr(g);
  for (; up != 0U; up &= up - 1U) {
    const int k = __builtin_ctz(up);
    const unsigned shift = kFlagShift[k];
    const int s = 4 * g + k;
    if ((hit >> shift & kAllFlags) != 0U && ((left >> shift >> 1) & kLineEnables & cr(s)) == 0U) drop_line(s);
  }
}

// The common accesses find nothing due: the word as it reads, without a
// call.
inline uint32_t Dma::read_word(uint32_t offset) {
  if (offset >= kStreamsEnd) return 0;
  const uint32_t w = offset >> 2;
  if (kernel().now() >= due_[kDueSlot[w]]) return read_late(w);
  return regs_[w];
}

uint32_t Dma::read_late(uint32_t w) {
  const int slot = kDueSlot[w];
  if (slot >= kGroupDue) {
    sync_streams(slot - kGroupDue, kIsrFlags);
  } else {
    sync(slot);
  }
  return regs_[w];
}

uint32_t Dma::read_narrow(uint32_t offset, unsigned size) {
  const uint32_t v = read_word(offset & ~3U);
  return (v >> (8U * (offset & 3U))) & ((1U << (8U * size)) - 1U);
}

uint32_t Dma::read(uint32_t offset, unsigned size) {
  if (size != 4) return read_narrow(offset, size);
  // LISR first: the stream interrupts of the converter read it.
  if (offset == kLisr) return kernel().now() >= due_[kGroupDue] ? read_late(0) : isr(0);
  return read_word(offset);
}

// Word accesses by far the most: the handler for them stays small, and the
// control and flag-clear writes, which do the work, are calls of their own.
void Dma::write_narrow(uint32_t offset, uint32_t value, unsigned size) {
  // A narrower write changes only its own bytes of the register.
  const uint32_t w = offset & ~3U;
  const unsigned shift = 8U * (offset & 3U);
  const uint32_t mask = ((1U << (8U * size)) - 1U) << shift;
  const uint32_t old = w == kLifcr || w == kHifcr ? 0U : read_word(w);
  write(w, (old & ~mask) | ((value << shift) & mask), 4);
}

void Dma::write(uint32_t offset, uint32_t value, unsigned size) {
  if (size != 4) {
    write_narrow(offset, value, size);
    return;
  }
  // LIFCR first: the converter's stream clears its flags twice a sequence.
  if (offset == kLifcr) {
    write_ifcr(0, value);
    return;
  }
  if (offset >= kStreamsEnd) return;
  kWriteAt[offset >> 2](*this, value);
}

template <int W>
void Dma::write_at(Dma &d, [[maybe_unused]] uint32_t value) {
  // LISR and HISR are read-only.
  if constexpr (W == 2 || W == 3) {
    d.write_ifcr(W - 2, value);
  } else if constexpr (W >= kStreamWord0) {
    constexpr int s = (W - kStreamWord0) / kStreamWords;
    constexpr int r = (W - kStreamWord0) % kStreamWords;
    if constexpr (r == kCrWord) {
      d.write_cr(s, value);
    } else if constexpr (r == kFcrWord) {
      d.write_fcr(s, value);
    } else {
      constexpr uint32_t keep = r == kNdtrWord ? stm32f407::dma::sxndtr::NDT.mask() : ~0U;
      if (kernel().now() >= d.due_[s]) {
        d.write_late(s, W, value & keep);
        return;
      }
      // NDTR and the addresses are locked while the stream runs.
      if (!d.enabled(s)) d.regs_[W] = value & keep;
    }
  }
}

template <size_t... W>
constexpr std::array<Dma::WordFn, sizeof...(W)> Dma::word_writers(std::index_sequence<W...>) {
  return {{&write_at<static_cast<int>(W)>...}};
}

const std::array<Dma::WordFn, Dma::kWords> Dma::kWriteAt = word_writers(std::make_index_sequence<kWords>{});

void Dma::write_late(int s, uint32_t w, uint32_t value) {
  sync(s);
  if (!enabled(s)) regs_[w] = value;
}

void Dma::write_fcr(int s, uint32_t v) {
  // The word keeps FEIE, DMDIS and FTH as written, and FS.
  const bool en = enabled(s);
  const uint32_t keep = en ? kFcrProtected : 0U;
  uint32_t &f = word(s, kFcrWord);
  f = (f & keep) | (v & (sxfcr::FEIE.mask() | (kFcrProtected & ~keep))) | kFcrFsEmpty;
  if (!en) decode(s);
}

}  // namespace sim
