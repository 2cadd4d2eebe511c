// USART1 receiver: characters from the line land in the data register at the
// end of their frame, setting RXNE and, for a faulty character, FE, NF or PE;
// a character that completes while RXNE is still set is lost and sets ORE.
// One idle frame after a character IDLE rises. With DMAR on, every received
// character is a request to DMA2 stream 2, whose read of DR clears RXNE at
// once.
//
// The receiver samples at its own bit time, BRR cycles of PCLK2 (oversampling
// by 16) or BRR/2 (by 8, fraction bits as the manual packs them). A line whose
// rate is off by more than the receiver tolerates arrives as framing errors,
// so a wrong baud setting shows up as a dead line. The transmitter is not
// modelled: TXE and TC stay set (nothing on this board sends).
#pragma once

#include <cstdint>

#include "core/bus.h"
#include "core/time.h"
#include "fields/usart.h"

namespace sim {

class Usart final : public Peripheral {
 public:
  // SR bits, as the reference manual numbers them.
  static constexpr uint32_t PE = stm32f407::usart::sr::PE.mask();
  static constexpr uint32_t FE = stm32f407::usart::sr::FE.mask();
  static constexpr uint32_t NF = stm32f407::usart::sr::NF.mask();
  static constexpr uint32_t ORE = stm32f407::usart::sr::ORE.mask();
  static constexpr uint32_t IDLE = stm32f407::usart::sr::IDLE.mask();
  static constexpr uint32_t RXNE = stm32f407::usart::sr::RXNE.mask();
  static constexpr uint32_t TC = stm32f407::usart::sr::TC.mask();
  static constexpr uint32_t TXE = stm32f407::usart::sr::TXE.mask();
  static constexpr uint32_t LBD = stm32f407::usart::sr::LBD.mask();
  static constexpr uint32_t CTS = stm32f407::usart::sr::CTS.mask();
  static constexpr uint32_t kErrors = PE | FE | NF | ORE;

  struct Control {
    bool ue = false;
    bool re = false;
    bool te = false;
    bool over8 = false;
    bool rxneie = false;
    bool peie = false;
    bool eie = false;  // CR3
    bool dmar = false;  // CR3
  };

  Usart();
  void reset();

  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;

  void set_brr(uint32_t brr) { brr_ = brr & stm32f407::mask_of(stm32f407::usart::brr::DIV_Mantissa, stm32f407::usart::brr::DIV_Fraction); }
  uint32_t brr() const { return brr_; }
  // CR1 and CR3 as the method access sets them.
  void set_control(const Control &c);
  const Control &control() const { return cr_; }
  // Receiver bit time in virtual time units, from BRR and PCLK2.
  Time bit_time() const;

  // Software reads. SR followed by DR clears the error flags and IDLE.
  uint32_t read_sr();
  uint32_t read_dr();
  uint32_t sr() const { return sr_; }

  // The line delivers one character whose frame ends now; `line_bit` is the
  // sender's bit time, `fault` what the line did to it.
  enum class Fault { None, Framing, Noise };
  void receive(uint8_t byte, Time line_bit, Fault fault);

  uint32_t received() const { return received_; }
  uint32_t overruns() const { return overruns_; }

 private:
  static void on_idle(void *ctx);
  uint32_t dr_read();
  void decode_control();
  void update_line();
  Control cr_;
  uint32_t cr1_ = 0;
  uint32_t cr2_ = 0;
  uint32_t cr3_ = 0;
  uint32_t gtpr_ = 0;
  uint32_t brr_ = 0;
  uint32_t sr_ = TXE | TC;
  uint32_t dr_ = 0;
  uint32_t sr_seen_ = 0;  // flags SR showed since the last DR read
  bool line_ = false;
  bool idle_armed_ = false;  // a character came since IDLE last rose
  uint32_t received_ = 0;
  uint32_t overruns_ = 0;
  int idle_timer_;
};

extern Usart g_usart1;
inline Usart &usart1() { return g_usart1; }

}  // namespace sim
