#include "dma.h"

#include <cstddef>
#include <cstring>

#include "core/bus.h"
#include "core/kernel.h"
#include "core/snapshot.h"
#include "stm32f407.h"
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
constexpr uint32_t kCr = offsetof(DMA_Stream_TypeDef, CR);
constexpr uint32_t kNdtr = offsetof(DMA_Stream_TypeDef, NDTR);
constexpr uint32_t kPar = offsetof(DMA_Stream_TypeDef, PAR);
constexpr uint32_t kM0ar = offsetof(DMA_Stream_TypeDef, M0AR);
constexpr uint32_t kM1ar = offsetof(DMA_Stream_TypeDef, M1AR);
constexpr uint32_t kFcr = offsetof(DMA_Stream_TypeDef, FCR);
constexpr uint32_t kStreamsEnd = kStream0 + Dma::kStreams * kStride;

// SxCR: CHSEL, MBURST, PBURST, CT, DBM, PL, PINCOS, MSIZE, PSIZE, MINC, PINC,
// CIRC, DIR, PFCTRL; bit 20 and 31:28 are reserved.
constexpr uint32_t kCrWritable = 0x0FEFFFFFU;
constexpr uint32_t kCrConfig = kCrWritable & ~(Dma::EN | Dma::kIrqEnables);
constexpr unsigned kCrDirShift = 6;
constexpr uint32_t kCrCirc = 1U << 8;
constexpr uint32_t kCrMinc = 1U << 10;
constexpr unsigned kCrPsizeShift = 11;
constexpr unsigned kCrMsizeShift = 13;
constexpr unsigned kCrChselShift = 25;
// SxFCR: FEIE may change while the stream runs; DMDIS and FTH only while EN
// is 0; FS reads "empty" (100): no FIFO is modelled, items pass straight on.
constexpr uint32_t kFcrFeie = 1U << 7;
constexpr uint32_t kFcrProtected = 0x7U;  // DMDIS, FTH
constexpr uint32_t kFcrDmdis = 1U << 2;
constexpr uint32_t kFcrFsEmpty = 0x4U << 3;
// The flag bits of LISR/HISR (and LIFCR/HIFCR): four streams' worth.
constexpr uint32_t kIsrFlags = Dma::kAllFlags | Dma::kAllFlags << 6 | Dma::kAllFlags << 16 | Dma::kAllFlags << 22;
constexpr uint32_t kPage = 0x400U;

bool gate_on(uint32_t gate) {
  return (*rcc_enable_word(BHAL_GATE_OFFSET(gate)) & (1U << BHAL_GATE_BIT(gate))) != 0U;
}

uint32_t item_bytes(uint32_t code) { return 1U << (code & 3U); }
}  // namespace

Dma::Dma() {
  bus_map(BHAL_DMA2_BASE, kPage, this, BHAL_GATE_DMA2);
  snapshot_object(hold_disabled_);
  snapshot_object(hold_enabled_);
}

void Dma::reset() {
  for (int s = 0; s < kStreams; ++s) {
    const SyncFn fn = st_[s].sync;
    void *const ctx = st_[s].sync_ctx;
    const uint32_t dr = st_[s].feeder_dr;
    st_[s] = Stream{};
    st_[s].sync = fn;  // the wiring to the feeding peripheral is not a register
    st_[s].sync_ctx = ctx;
    st_[s].feeder_dr = dr;
    decode(s);
  }
  isr_[0] = isr_[1] = 0;
  group_due_[0] = group_due_[1] = kNever;
}

void Dma::run_sync(int s, bool changed) {
  const Stream &t = st_[s];
  if (t.sync != nullptr) t.sync(t.sync_ctx, changed);
}

bool Dma::clock_on() const { return gate_on(BHAL_GATE_DMA2); }

void Dma::set_feeder(int s, SyncFn fn, void *ctx, uint32_t data_register) {
  st_[s].sync = fn;
  st_[s].sync_ctx = ctx;
  st_[s].feeder_dr = data_register;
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
    if ((fed_ >> s & 1U) != 0U) due = std::min(due, st_[s].feeder_due);
  }
  group_due_[g] = due;
}

void Dma::configure(int s, const Config &c) {
  if (!clock_on() || st_[s].en) return;
  Stream &t = st_[s];
  t.cfg = c;
  const uint32_t size_code = c.msize >= 4 ? 2U : c.msize >= 2 ? 1U : 0U;
  t.cr = (c.channel & 7U) << kCrChselShift | (c.mem_to_periph ? 1U << kCrDirShift : 0U) | (c.circular ? kCrCirc : 0U) |
         (c.minc ? kCrMinc : 0U) | size_code << kCrPsizeShift | size_code << kCrMsizeShift;
}

bool Dma::enable(int s, void *memory, uint32_t items, uint32_t irq_enables) {
  Stream &t = st_[s];
  if (!clock_on() || t.en || items == 0 || items > 0xFFFFU) return false;
  t.base = static_cast<unsigned char *>(memory);
  t.slow = false;
  t.ndtr = items;
  t.ie = irq_enables;
  begin_round(s);
  return true;
}

void Dma::disable(int s) {
  sync(s);
  Stream &t = st_[s];
  if (!t.en) return;
  t.en = false;
  // A stream stopped before its end reports the stop as a completion.
  raise(s, TCIF);
  changed(s);
}

void Dma::set_irq_enables(int s, uint32_t ie) {
  if (st_[s].ie == ie) return;
  st_[s].ie = ie;
  update_line(s);
  changed(s);
}

Dma::Served Dma::round_point(int s) {
  Stream &t = st_[s];
  uint32_t raised = 0;
  if (t.ndtr == t.half_left) raised |= HTIF;
  if (t.ndtr == 0) {
    raised |= TCIF;
    if (t.cfg.circular) {
      t.ndtr = t.size;
    } else {
      t.en = false;
    }
  }
  raise(s, raised);
  return (raised & TCIF) != 0U ? Served::Last : Served::Yes;
}

void Dma::transfer_error(int s) {
  sync(s);
  Stream &t = st_[s];
  if (!t.en) return;
  fail(s);
  changed(s);
}

void Dma::fail(int s) {
  Stream &t = st_[s];
  t.en = false;
  raise(s, TEIF);
}

Dma::Served Dma::transfer_slow(int s, uint32_t value) {
  Stream &t = st_[s];
  if (t.base == nullptr) {
    fail(s);  // the memory side is not RAM: the bus answers with an error
    return Served::No;
  }
  if (!t.cfg.mem_to_periph) {
    const unsigned psize = item_bytes(t.cr >> kCrPsizeShift);
    if ((t.par & ~(kPage - 1U)) == (t.feeder_dr & ~(kPage - 1U))) {
      // Another register of the feeder's own block: its read side effects
      // are not modelled, the item is what that register holds at rest.
      value = 0;
    } else if (!bus_read(t.par, psize, &value)) {
      fail(s);
      return Served::No;
    }
    const uint32_t index = t.cfg.minc ? t.size - t.ndtr : 0U;
    store(t.base + static_cast<size_t>(index) * t.cfg.msize, t.cfg.msize, value);
  }
  return step(s);
}

void Dma::decode(int s) {
  Stream &t = st_[s];
  const uint32_t psize = item_bytes(t.cr >> kCrPsizeShift);
  t.cfg.channel = (t.cr >> kCrChselShift) & 7U;
  t.cfg.mem_to_periph = ((t.cr >> kCrDirShift) & 3U) == 1U;
  t.cfg.circular = (t.cr & kCrCirc) != 0U;
  t.cfg.minc = (t.cr & kCrMinc) != 0U;
  // In direct mode the memory side takes the peripheral's width.
  t.cfg.msize = (t.fcr & kFcrDmdis) != 0U ? item_bytes(t.cr >> kCrMsizeShift) : psize;
}

void Dma::start(int s) {
  Stream &t = st_[s];
  if (hold_disabled_ || t.ndtr == 0) return;  // EN keeps reading 0
  const uint32_t span = t.cfg.minc ? t.ndtr * t.cfg.msize : t.cfg.msize;
  t.base = bus_memory(t.m0ar, span);
  t.slow = t.base == nullptr || (t.feeder_dr != 0U && t.par != t.feeder_dr);
  begin_round(s);
}

// A round of NDTR items from now on; the half point is where the count of
// items left falls to half of them, rounded down.
void Dma::begin_round(int s) {
  Stream &t = st_[s];
  t.size = t.ndtr;
  t.half_left = t.ndtr / 2U;
  t.en = true;
  update_line(s);
  changed(s);
}

uint32_t Dma::read_cr(int s) const {
  const Stream &t = st_[s];
  return t.cr | t.ie | (t.en ? EN : 0U);
}

void Dma::write_cr(int s, uint32_t v) {
  sync(s);
  Stream &t = st_[s];
  if (t.en) {
    // Only the interrupt enables and EN itself take a write while it runs.
    set_irq_enables(s, v & kIrqEnables);
    if ((v & EN) == 0U && !hold_enabled_) disable(s);
    return;
  }
  if ((v & kCrConfig) != t.cr) {
    t.cr = v & kCrConfig;
    decode(s);
  }
  if ((v & EN) != 0U && !hold_disabled_ && t.ndtr != 0U) {
    // The enables and the start in one step: one look at the line, one
    // word to the feeder.
    t.ie = v & kIrqEnables;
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

void Dma::write_ifcr(int g, uint32_t bits) {
  bits &= kIsrFlags;
  if (bits == 0U) return;
  if (kernel().now() >= group_due_[g]) sync_streams(g, bits);
  // The line follows the flags and the enables: no flag cleared, no change.
  const uint32_t hit = isr_[g] & bits;
  if (hit == 0U) return;
  isr_[g] &= ~hit;
  for (int k = 0; k < 4; ++k) {
    if ((hit & kAllFlags << kFlagShift[k]) != 0U) lower_line(4 * g + k);
  }
}

// The common accesses find nothing due and end without a call: the catch-up
// is a call of its own.
uint32_t Dma::read_word(uint32_t word) {
  const Time now = kernel().now();
  if (word < kStream0) {
    // LIFCR/HIFCR and the reserved words read 0.
    static_assert(kLisr == 0U && kHisr == 4U, "LISR and HISR lead the block");
    if (word > kHisr) return 0;
    const int g = static_cast<int>(word >> 2);
    if (now >= group_due_[g]) return read_late(word);
    return isr_[g];
  }
  if (word >= kStreamsEnd) return 0;
  const int s = static_cast<int>((word - kStream0) / kStride);
  const Stream &t = st_[s];
  const uint32_t reg = word - kStream0 - static_cast<uint32_t>(s) * kStride;
  // CR the most, from every handler and start: ahead of the others.
  if (reg == kCr) {
    if (now >= t.feeder_due) return read_late(word);
    return read_cr(s);
  }
  switch (reg) {
    case kNdtr:
      if (now >= t.feeder_due) return read_late(word);
      return t.ndtr;
    case kPar:
      return t.par;
    case kM0ar:
      return t.m0ar;
    case kM1ar:
      return t.m1ar;
    case kFcr:
      return (t.fcr & (kFcrFeie | kFcrProtected)) | kFcrFsEmpty;
    default:
      return 0;
  }
}

uint32_t Dma::read_late(uint32_t word) {
  if (word < kStream0) {
    const int g = static_cast<int>(word >> 2);
    sync_streams(g, kIsrFlags);
    return isr_[g];
  }
  const int s = static_cast<int>((word - kStream0) / kStride);
  sync(s);
  return word - kStream0 - static_cast<uint32_t>(s) * kStride == kCr ? read_cr(s) : st_[s].ndtr;
}

uint32_t Dma::read_narrow(uint32_t offset, unsigned size) {
  const uint32_t v = read_word(offset & ~3U);
  return (v >> (8U * (offset & 3U))) & ((1U << (8U * size)) - 1U);
}

uint32_t Dma::read(uint32_t offset, unsigned size) {
  if (size != 4) return read_narrow(offset, size);
  return read_word(offset);
}

// Word accesses by far the most: the handler for them stays small, and the
// control and flag-clear writes, which do the work, are calls of their own.
void Dma::write_narrow(uint32_t offset, uint32_t value, unsigned size) {
  // A narrower write changes only its own bytes of the register.
  const uint32_t word = offset & ~3U;
  const unsigned shift = 8U * (offset & 3U);
  const uint32_t mask = ((1U << (8U * size)) - 1U) << shift;
  const uint32_t old = word == kLifcr || word == kHifcr ? 0U : read_word(word);
  write(word, (old & ~mask) | ((value << shift) & mask), 4);
}

void Dma::write(uint32_t offset, uint32_t value, unsigned size) {
  if (size != 4) {
    write_narrow(offset, value, size);
    return;
  }
  const uint32_t word = offset;
  if (word < kStream0) {
    // LISR/HISR are read-only.
    if (word == kLifcr) {
      write_ifcr(0, value);
    } else if (word == kHifcr) {
      write_ifcr(1, value);
    }
    return;
  }
  if (word >= kStreamsEnd) return;
  const int s = static_cast<int>((word - kStream0) / kStride);
  const uint32_t reg = word - kStream0 - static_cast<uint32_t>(s) * kStride;
  if (reg == kCr) {
    write_cr(s, value);
    return;
  }
  if (reg == kFcr) {
    write_fcr(s, value);
    return;
  }
  if (kernel().now() >= st_[s].feeder_due) {
    write_late(s, reg, value);
    return;
  }
  write_plain(s, reg, value);
}

void Dma::write_late(int s, uint32_t reg, uint32_t value) {
  sync(s);
  write_plain(s, reg, value);
}

inline void Dma::write_plain(int s, uint32_t reg, uint32_t value) {
  Stream &t = st_[s];
  if (t.en) return;  // NDTR and the addresses are locked while the stream runs
  switch (reg) {
    case kNdtr:
      t.ndtr = value & 0xFFFFU;
      break;
    case kPar:
      t.par = value;
      break;
    case kM0ar:
      t.m0ar = value;
      break;
    case kM1ar:
      t.m1ar = value;
      break;
    default:
      break;
  }
}

void Dma::write_fcr(int s, uint32_t v) {
  Stream &t = st_[s];
  const uint32_t keep = t.en ? kFcrProtected : 0U;
  t.fcr = (t.fcr & keep) | (v & (kFcrFeie | (kFcrProtected & ~keep)));
  if (!t.en) decode(s);
}

}  // namespace sim
