#include "usart.h"

#include <cstddef>

#include "clock_gate.h"
#include "core/bus.h"
#include "core/kernel.h"
#include "core/snapshot.h"
#include "dma.h"
#include "rcc.h"
#include "stm32f407.h"
#include "stm32f407_regs.h"

namespace sim {

namespace {
constexpr int kRxStream = 2;  // the DMA2 stream USART1_RX feeds (channel 4)
// The receiver's tolerance to a rate error over one 10-bit frame.
constexpr double kTolerance = 0.0375;

constexpr uint32_t kSr = offsetof(USART_TypeDef, SR);
constexpr uint32_t kDr = offsetof(USART_TypeDef, DR);
constexpr uint32_t kBrr = offsetof(USART_TypeDef, BRR);
constexpr uint32_t kCr1 = offsetof(USART_TypeDef, CR1);
constexpr uint32_t kCr2 = offsetof(USART_TypeDef, CR2);
constexpr uint32_t kCr3 = offsetof(USART_TypeDef, CR3);
constexpr uint32_t kGtpr = offsetof(USART_TypeDef, GTPR);

// CR1: bit 14 and 31:16 reserved; CR2: bits 4, 7 and 15:31; CR3: 31:12.
constexpr uint32_t kCr1Mask = 0xBFFFU;
constexpr uint32_t kCr2Mask = 0x7F6FU;
constexpr uint32_t kCr3Mask = 0x0FFFU;
constexpr uint32_t kCr1Re = 1U << 2;
constexpr uint32_t kCr1Te = 1U << 3;
constexpr uint32_t kCr1Idleie = 1U << 4;
constexpr uint32_t kCr1Rxneie = 1U << 5;
constexpr uint32_t kCr1Tcie = 1U << 6;
constexpr uint32_t kCr1Txeie = 1U << 7;
constexpr uint32_t kCr1Peie = 1U << 8;
constexpr uint32_t kCr1Ps = 1U << 9;
constexpr uint32_t kCr1Pce = 1U << 10;
constexpr uint32_t kCr1M = 1U << 12;
constexpr uint32_t kCr1Ue = 1U << 13;
constexpr uint32_t kCr1Over8 = 1U << 15;
constexpr uint32_t kCr3Eie = 1U << 0;
constexpr uint32_t kCr3Dmar = 1U << 6;
// SR bits software clears by writing 0; the others ignore writes.
constexpr uint32_t kSrWriteZeroClears = Usart::RXNE | Usart::TC | Usart::LBD | Usart::CTS;

}  // namespace

static_assert(bhal::dma2_channel(bhal::Dma2Request::Usart1Rx, kRxStream) < 8U, "a stream the receiver's request reaches");

Usart g_usart1 SIM_EARLY(4);
static const SnapshotObject snap_usart1(g_usart1);

static ResetHook usart_reset([] { usart1().reset(); }, 21);

Usart::Usart() {
  idle_timer_ = kernel().add_timer(&Usart::on_idle, this);
  bus_map(BHAL_USART1_BASE, 0x400U, this, BHAL_GATE_USART1);
  dma2().set_feeder(kRxStream, bhal::Dma2Request::Usart1Rx, nullptr, nullptr, static_cast<uint32_t>(BHAL_USART1_BASE + kDr));
}

void Usart::reset() {
  kernel().cancel(idle_timer_);
  cr_ = Control{};
  cr1_ = cr2_ = cr3_ = gtpr_ = 0;
  brr_ = 0;
  sr_ = TXE | TC;
  dr_ = 0;
  sr_seen_ = 0;
  line_ = false;
  idle_armed_ = false;
  received_ = 0;
  overruns_ = 0;
}

Time Usart::bit_time() const {
  uint64_t cycles = brr_;
  if (cr_.over8) cycles = (static_cast<uint64_t>(brr_ >> 4) * 8U) + (brr_ & 7U);
  if (cycles == 0) return 0;
  return cycles_to_units(cycles, rcc().pclk2_hz());
}

void Usart::set_control(const Control &c) {
  cr_ = c;
  cr1_ = (cr1_ & ~(kCr1Ue | kCr1Re | kCr1Te | kCr1Over8 | kCr1Rxneie | kCr1Peie)) | (c.ue ? kCr1Ue : 0U) |
         (c.re ? kCr1Re : 0U) | (c.te ? kCr1Te : 0U) | (c.over8 ? kCr1Over8 : 0U) | (c.rxneie ? kCr1Rxneie : 0U) |
         (c.peie ? kCr1Peie : 0U);
  cr3_ = (cr3_ & ~(kCr3Eie | kCr3Dmar)) | (c.eie ? kCr3Eie : 0U) | (c.dmar ? kCr3Dmar : 0U);
  update_line();
}

void Usart::decode_control() {
  cr_.ue = (cr1_ & kCr1Ue) != 0U;
  cr_.re = (cr1_ & kCr1Re) != 0U;
  cr_.te = (cr1_ & kCr1Te) != 0U;
  cr_.over8 = (cr1_ & kCr1Over8) != 0U;
  cr_.rxneie = (cr1_ & kCr1Rxneie) != 0U;
  cr_.peie = (cr1_ & kCr1Peie) != 0U;
  cr_.eie = (cr3_ & kCr3Eie) != 0U;
  cr_.dmar = (cr3_ & kCr3Dmar) != 0U;
  // A receiver switched off notices no idle line.
  if (!cr_.ue || !cr_.re) kernel().cancel(idle_timer_);
  update_line();
}

uint32_t Usart::read_sr() {
  sr_seen_ = sr_ & (kErrors | IDLE);
  return sr_;
}

uint32_t Usart::dr_read() {
  // Only what SR showed is cleared: a fault that arrives between the two
  // reads survives them.
  sr_ &= ~sr_seen_;
  sr_seen_ = 0;
  sr_ &= ~RXNE;
  return dr_;
}

uint32_t Usart::read_dr() {
  const uint32_t v = dr_read();
  update_line();
  return v;
}

void Usart::receive(uint8_t byte, Time line_bit, Fault fault) {
  if (!cr_.ue || !cr_.re || !gate_on(BHAL_GATE_USART1)) return;
  const Time own = bit_time();
  if (own <= 0) return;
  const double off = static_cast<double>(line_bit - own) / static_cast<double>(own);
  if (off > kTolerance || off < -kTolerance) fault = Fault::Framing;
  ++received_;
  // The idle frame is noticed at its last bit's sampling point, after any
  // character that follows back to back.
  Kernel &k = kernel();
  const Time frame = ((cr1_ & kCr1M) != 0U ? 11 : 10) * own;
  k.schedule(idle_timer_, k.now() + frame + own / 2);
  idle_armed_ = true;
  if ((sr_ & RXNE) != 0U) {
    // The shift register's character is lost; DR keeps the unread one.
    sr_ |= ORE;
    ++overruns_;
    update_line();
    return;
  }
  // Eight data bits from the line; with M the ninth is its stop bit (1).
  uint32_t data = byte;
  if ((cr1_ & kCr1M) != 0U) data |= 0x100U;
  if ((cr1_ & kCr1Pce) != 0U) {
    // The frame's last data bit is the parity bit: even parity wants an even
    // count of ones, odd (PS) an odd one.
    const bool odd_ones = (__builtin_popcount(data) & 1) != 0;
    if (odd_ones != ((cr1_ & kCr1Ps) != 0U)) sr_ |= PE;
  }
  dr_ = data;
  sr_ |= RXNE;
  if (fault == Fault::Framing) sr_ |= FE;
  if (fault == Fault::Noise) sr_ |= NF;
  if (cr_.dmar) {
    // The stream's read of DR is what clears RXNE; a stream that is not
    // enabled leaves the request, and the character, waiting.
    Dma &d = dma2();
    if (d.transfer(kRxStream, dr_) != Dma::Served::No) (void)dr_read();
  }
  update_line();
}

void Usart::on_idle(void *ctx) {
  auto *u = static_cast<Usart *>(ctx);
  if (!u->idle_armed_ || !u->cr_.ue || !u->cr_.re) return;
  u->idle_armed_ = false;
  u->sr_ |= IDLE;
  u->update_line();
}

// Level-sensitive, like the chip's line into the NVIC.
void Usart::update_line() {
  const bool rx = cr_.rxneie && (sr_ & (RXNE | ORE)) != 0U;
  const bool err = cr_.eie && cr_.dmar && (sr_ & (FE | NF | ORE)) != 0U;
  const bool pe = cr_.peie && (sr_ & PE) != 0U;
  const bool other = ((cr1_ & kCr1Idleie) != 0U && (sr_ & IDLE) != 0U) ||
                     ((cr1_ & kCr1Tcie) != 0U && (sr_ & TC) != 0U) || ((cr1_ & kCr1Txeie) != 0U && (sr_ & TXE) != 0U);
  const bool line = rx || err || pe || other;
  if (line == line_) return;
  line_ = line;
  Kernel &k = kernel();
  k.set_line_level(USART1_IRQn, line);
  if (line) {
    k.set_pending(USART1_IRQn);
  } else if (k.pending(USART1_IRQn)) {
    k.clear_pending(USART1_IRQn);
  }
}

uint32_t Usart::read(uint32_t offset, unsigned size) {
  const uint32_t word = offset & ~3U;
  uint32_t v = 0;
  switch (word) {
    case kSr:
      v = read_sr();
      break;
    case kDr:
      v = read_dr();
      break;
    case kBrr:
      v = brr_;
      break;
    case kCr1:
      v = cr1_;
      break;
    case kCr2:
      v = cr2_;
      break;
    case kCr3:
      v = cr3_;
      break;
    case kGtpr:
      v = gtpr_;
      break;
    default:
      break;
  }
  if (size == 4) return v;
  return (v >> (8U * (offset & 3U))) & ((1U << (8U * size)) - 1U);
}

void Usart::write(uint32_t offset, uint32_t value, unsigned size) {
  const uint32_t word = offset & ~3U;
  if (size != 4) {
    // Only the bytes written change; the rest of the register keeps its value.
    const unsigned shift = 8U * (offset & 3U);
    const uint32_t mask = ((1U << (8U * size)) - 1U) << shift;
    uint32_t old = 0;
    if (word == kSr) old = sr_ | ~kSrWriteZeroClears;  // bytes not written must not clear flags
    if (word == kBrr) old = brr_;
    if (word == kCr1) old = cr1_;
    if (word == kCr2) old = cr2_;
    if (word == kCr3) old = cr3_;
    if (word == kGtpr) old = gtpr_;
    value = (old & ~mask) | ((value << shift) & mask);
  }
  switch (word) {
    case kSr:
      sr_ &= value | ~kSrWriteZeroClears;
      update_line();
      break;
    case kDr:
      break;  // the transmitter is not modelled
    case kBrr:
      set_brr(value);
      break;
    case kCr1:
      cr1_ = value & kCr1Mask;
      decode_control();
      break;
    case kCr2:
      cr2_ = value & kCr2Mask;
      break;
    case kCr3:
      cr3_ = value & kCr3Mask;
      decode_control();
      break;
    case kGtpr:
      gtpr_ = value & 0xFFFFU;
      break;
    default:
      break;
  }
}

}  // namespace sim
