#include "usart.h"

#include "board_hal_def.h"
#include "board_hal_rcc.h"
#include "core/kernel.h"
#include "dma.h"
#include "rcc.h"

namespace sim {

namespace {
constexpr int kRxStream = 2;  // DMA2 stream 2, channel 4: USART1_RX
// The receiver's tolerance to a rate error over one 10-bit frame.
constexpr double kTolerance = 0.0375;
}  // namespace

Usart &usart1() {
  static Usart u;
  return u;
}

static ResetHook usart_reset([] { usart1().reset(); }, 21);

Usart::Usart() = default;

void Usart::reset() {
  cr_ = Control{};
  brr_ = 0;
  sr_ = TXE | TC;
  dr_ = 0;
  sr_seen_ = 0;
  line_ = false;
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
  if (!cr_.ue || !cr_.re || !rcc().gated_on(BHAL_CLK_USART1)) return;
  const Time own = bit_time();
  if (own <= 0) return;
  const double off = static_cast<double>(line_bit - own) / static_cast<double>(own);
  if (off > kTolerance || off < -kTolerance) fault = Fault::Framing;
  ++received_;
  if ((sr_ & RXNE) != 0U) {
    // The shift register's character is lost; DR keeps the unread one.
    sr_ |= ORE;
    ++overruns_;
    update_line();
    return;
  }
  dr_ = byte;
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

// Level-sensitive, like the chip's line into the NVIC.
void Usart::update_line() {
  const bool rx = cr_.rxneie && (sr_ & (RXNE | ORE)) != 0U;
  const bool err = cr_.eie && cr_.dmar && (sr_ & (FE | NF | ORE)) != 0U;
  const bool pe = cr_.peie && (sr_ & PE) != 0U;
  const bool line = rx || err || pe;
  if (line == line_) return;
  line_ = line;
  Kernel &k = kernel();
  if (line) {
    k.set_pending(USART1_IRQn);
  } else if (k.pending(USART1_IRQn)) {
    k.clear_pending(USART1_IRQn);
  }
}

}  // namespace sim
