#include "usart.h"

#include <cstddef>

#include "core/bus.h"
#include "core/kernel.h"
#include "core/snapshot.h"
#include "dma.h"
#include "rcc.h"
#include "stm32f407.h"
#include "fields/usart.h"
#include "stm32f407_regs.h"

namespace sim {

namespace {
constexpr int kRxStream = 2;  // the DMA2 stream USART1_RX feeds
// The receiver's tolerance to a rate error over one 10-bit frame.
constexpr double kTolerance = 0.0375;

constexpr uint32_t kSr = offsetof(USART_TypeDef, SR);
constexpr uint32_t kDr = offsetof(USART_TypeDef, DR);
constexpr uint32_t kBrr = offsetof(USART_TypeDef, BRR);
constexpr uint32_t kCr1 = offsetof(USART_TypeDef, CR1);
constexpr uint32_t kCr2 = offsetof(USART_TypeDef, CR2);
constexpr uint32_t kCr3 = offsetof(USART_TypeDef, CR3);
constexpr uint32_t kGtpr = offsetof(USART_TypeDef, GTPR);

namespace f = stm32f407::usart;
// The writable fields; the rest of each register is reserved.
constexpr uint32_t kCr1Mask =
    stm32f407::mask_of(f::cr1::SBK, f::cr1::RWU, f::cr1::RE, f::cr1::TE, f::cr1::IDLEIE, f::cr1::RXNEIE, f::cr1::TCIE,
                       f::cr1::TXEIE, f::cr1::PEIE, f::cr1::PS, f::cr1::PCE, f::cr1::WAKE, f::cr1::M, f::cr1::UE,
                       f::cr1::OVER8);
constexpr uint32_t kCr2Mask = stm32f407::mask_of(f::cr2::ADD, f::cr2::LBDL, f::cr2::LBDIE, f::cr2::LBCL, f::cr2::CPHA,
                                                 f::cr2::CPOL, f::cr2::CLKEN, f::cr2::STOP, f::cr2::LINEN);
constexpr uint32_t kCr3Mask =
    stm32f407::mask_of(f::cr3::EIE, f::cr3::IREN, f::cr3::IRLP, f::cr3::HDSEL, f::cr3::NACK, f::cr3::SCEN, f::cr3::DMAR,
                       f::cr3::DMAT, f::cr3::RTSE, f::cr3::CTSE, f::cr3::CTSIE, f::cr3::ONEBIT);
// SR bits software clears by writing 0; the others ignore writes.
constexpr uint32_t kSrWriteZeroClears = Usart::RXNE | Usart::TC | Usart::LBD | Usart::CTS;

bool gate_on(uint32_t gate) {
  return (*rcc_enable_word(BHAL_GATE_OFFSET(gate)) & (1U << BHAL_GATE_BIT(gate))) != 0U;
}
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
  if (cr_.over8) cycles = (static_cast<uint64_t>(f::brr::DIV_Mantissa.in(brr_)) * 8U) + (brr_ & 7U);
  if (cycles == 0) return 0;
  return cycles_to_units(cycles, rcc().pclk2_hz());
}

void Usart::set_control(const Control &c) {
  cr_ = c;
  cr1_ = (cr1_ & ~(f::cr1::UE.mask() | f::cr1::RE.mask() | f::cr1::TE.mask() | f::cr1::OVER8.mask() | f::cr1::RXNEIE.mask() | f::cr1::PEIE.mask())) | (c.ue ? f::cr1::UE.mask() : 0U) |
         (c.re ? f::cr1::RE.mask() : 0U) | (c.te ? f::cr1::TE.mask() : 0U) | (c.over8 ? f::cr1::OVER8.mask() : 0U) | (c.rxneie ? f::cr1::RXNEIE.mask() : 0U) |
         (c.peie ? f::cr1::PEIE.mask() : 0U);
  cr3_ = (cr3_ & ~(f::cr3::EIE.mask() | f::cr3::DMAR.mask())) | (c.eie ? f::cr3::EIE.mask() : 0U) | (c.dmar ? f::cr3::DMAR.mask() : 0U);
  update_line();
}

void Usart::decode_control() {
  cr_.ue = (cr1_ & f::cr1::UE.mask()) != 0U;
  cr_.re = (cr1_ & f::cr1::RE.mask()) != 0U;
  cr_.te = (cr1_ & f::cr1::TE.mask()) != 0U;
  cr_.over8 = (cr1_ & f::cr1::OVER8.mask()) != 0U;
  cr_.rxneie = (cr1_ & f::cr1::RXNEIE.mask()) != 0U;
  cr_.peie = (cr1_ & f::cr1::PEIE.mask()) != 0U;
  cr_.eie = (cr3_ & f::cr3::EIE.mask()) != 0U;
  cr_.dmar = (cr3_ & f::cr3::DMAR.mask()) != 0U;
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
  const Time frame = ((cr1_ & f::cr1::M.mask()) != 0U ? 11 : 10) * own;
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
  if ((cr1_ & f::cr1::M.mask()) != 0U) data |= 0x100U;
  if ((cr1_ & f::cr1::PCE.mask()) != 0U) {
    // The frame's last data bit is the parity bit: even parity wants an even
    // count of ones, odd (PS) an odd one.
    const bool odd_ones = (__builtin_popcount(data) & 1) != 0;
    if (odd_ones != ((cr1_ & f::cr1::PS.mask()) != 0U)) sr_ |= PE;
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
  const bool other = ((cr1_ & f::cr1::IDLEIE.mask()) != 0U && (sr_ & IDLE) != 0U) ||
                     ((cr1_ & f::cr1::TCIE.mask()) != 0U && (sr_ & TC) != 0U) || ((cr1_ & f::cr1::TXEIE.mask()) != 0U && (sr_ & TXE) != 0U);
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
      gtpr_ = value & stm32f407::mask_of(f::gtpr::PSC, f::gtpr::GT);
      break;
    default:
      break;
  }
}

}  // namespace sim
