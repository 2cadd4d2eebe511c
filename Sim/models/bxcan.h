// The two bxCAN controllers and the 28 acceptance filter banks.
//
// The filter banks live in CAN1 and serve both controllers: banks below the
// CAN2 start bank belong to CAN1, the rest to CAN2. CAN2 has no filter memory
// of its own, so it works only while the CAN1 clock runs as well as its own;
// an unclocked controller ignores writes and reads as zero.
//
// Operating modes follow the controller's state diagram (INRQ taking
// precedence when both requests are set): sleep after reset;
// initialisation on request (acknowledged at the end of the bus activity the
// controller takes part in, a bit time when the bus is idle); normal once it
// has seen 11 consecutive recessive bits. Bus-off with automatic bus-off
// management off lasts until the software enters and leaves initialisation
// mode and the controller has then seen 128 occurrences of 11 recessive bits.
//
// A controller whose bit time misses the bus's by more than resynchronisation
// absorbs (SJW / (20 x bit length)) takes no frame and acknowledges none: it
// counts every frame on the bus as a receive error, and each of its own
// attempts ends in a bit error, so it ends error-passive and, if it keeps
// sending, bus-off.
//
// Registers: each controller answers its block by offset (word accesses
// only, as the manual requires; a narrower write is ignored). The filter
// registers answer in CAN1's block only; CAN2's are reserved and read 0.
//
// Pins: a controller's frames reach the bus only through its TX pin, and it
// follows the bus only through its RX pin, each muxed to the controller. An
// RX input left unconnected reads recessive: leaving initialisation mode then
// needs nothing but 11 bit times, and the controller takes no frame; one
// connected during a frame waits for that frame's end. Without
// either pin its own frames cannot read back their first dominant bit: each
// attempt is a bit error (the error confinement of a shorted bus), and it
// acknowledges nobody's frame. While only TX is missing it still receives.
// Simplification: a failed attempt with TX unconnected occupies the bus for
// its bit and error tail, as it would with TX connected.
#pragma once

#include <array>
#include <cstdint>

#include "can_filters.h"
#include "core/bus.h"
#include "core/can_link.h"
#include "core/events.h"
#include "core/time.h"
#include "fields/can.h"

namespace sim {

class Bxcan : public CanPort, public Peripheral {
 public:
  // Interrupt enable bits (the controller's IER).
  static constexpr uint32_t kTMEIE = stm32f407::can::ier::TMEIE.mask();
  static constexpr uint32_t kFMPIE0 = stm32f407::can::ier::FMPIE0.mask();
  static constexpr uint32_t kFFIE0 = stm32f407::can::ier::FFIE0.mask();
  static constexpr uint32_t kFOVIE0 = stm32f407::can::ier::FOVIE0.mask();
  static constexpr uint32_t kFMPIE1 = stm32f407::can::ier::FMPIE1.mask();
  static constexpr uint32_t kFFIE1 = stm32f407::can::ier::FFIE1.mask();
  static constexpr uint32_t kFOVIE1 = stm32f407::can::ier::FOVIE1.mask();
  static constexpr uint32_t kEWGIE = stm32f407::can::ier::EWGIE.mask();
  static constexpr uint32_t kEPVIE = stm32f407::can::ier::EPVIE.mask();
  static constexpr uint32_t kBOFIE = stm32f407::can::ier::BOFIE.mask();
  static constexpr uint32_t kLECIE = stm32f407::can::ier::LECIE.mask();
  static constexpr uint32_t kERRIE = stm32f407::can::ier::ERRIE.mask();
  // Last error codes.
  enum Lec : uint8_t { kLecNone = 0, kLecStuff = 1, kLecForm = 2, kLecAck = 3, kLecBitRecessive = 4,
                       kLecBitDominant = 5, kLecCrc = 6 };
  enum class Mode { Sleep, Init, Normal };
  struct Settings {
    bool ttcm = false, abom = false, awum = false, nart = false, rflm = false, txfp = false;
    bool silent = false, loopback = false;
    uint32_t sjw = 2, bs1 = 4, bs2 = 3, prescaler = 1;  // reset value of the bit timing
  };
  struct Mailbox {
    bool pending = false;  // transmission requested
    bool sending = false;  // on the bus now
    bool abrq = false;     // abort requested while on the bus
    bool rqcp = false, txok = false, alst = false, terr = false;
    uint64_t seq = 0;
    CanFrame frame;
  };
  struct RxSlot {
    CanFrame frame;
    uint32_t fmi = 0;
  };

  explicit Bxcan(int index);
  void reset();
  int number() const { return index_ + 1; }
  bool clocked() const;

  // Mode requests (MCR INRQ and SLEEP) and their acknowledgements (MSR).
  void request_init(bool on);
  void request_sleep(bool on);
  bool inak() const { return clocked() && mode_ == Mode::Init; }
  bool slak() const { return clocked() && mode_ == Mode::Sleep; }
  Mode mode() const { return mode_; }
  // Bit timing and options; taken only in initialisation mode.
  bool configure(const Settings &s);
  const Settings &settings() const { return set_; }

  void set_ier(uint32_t ier);
  uint32_t ier() const { return clocked() ? ier_ : 0U; }

  // Transmit mailboxes. add() returns the mailbox, -1 when none is free.
  int free_mailboxes() const;
  int add(const CanFrame &frame);
  void abort(uint32_t mailbox_mask);
  const Mailbox &mailbox(int n) const { return tx_[static_cast<size_t>(n)]; }
  void clear_rqcp(int n);

  // Receive FIFOs of three frames.
  int level(int fifo) const;
  const RxSlot *oldest(int fifo) const;
  void release(int fifo);
  bool full(int fifo) const { return clocked() && full_[fifo]; }
  bool overrun(int fifo) const { return clocked() && fovr_[fifo]; }
  void clear_full(int fifo);
  void clear_overrun(int fifo);

  // Error confinement (ESR) and the error interrupt flag (MSR ERRI).
  int tec() const { return clocked() ? (tec_ > 255 ? 255 : tec_) : 0; }
  int rec() const { return clocked() ? rec_ : 0; }
  bool ewg() const { return clocked() && (tec_ >= 96 || rec_ >= 96); }
  bool epv() const { return clocked() && (tec_ > 127 || rec_ > 127); }
  bool bof() const { return clocked() && bus_off_; }
  uint8_t lec() const { return clocked() ? lec_ : 0; }
  bool erri() const { return clocked() && erri_; }
  void clear_erri();
  void clear_lec() { lec_ = kLecNone; }

  // Interrupt lines follow the flags and enables; re-evaluated after every
  // change, so a FIFO that still holds frames asks again.
  void update_irqs();

  // Register block.
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;

  // Hardware faults, for both controllers while on: mode requests are never
  // acknowledged (INAK and SLAK keep their values, the mode stays), and no
  // transmit mailbox reads empty.
  // Released, a request still standing is acknowledged as it would have been.
  static void hold_mode_acks(bool on);
  static void hold_mailboxes(bool on) { hold_mailboxes_ = on; }

  // CanPort
  bool tx_candidate(CanFrame &frame) override;
  Time bit_time() const override;
  bool in_step() const override;
  bool listening() const override;
  bool reads_back() const override;
  void tx_result(TxResult result) override;
  void rx_frame(const CanFrame &frame) override;
  void rx_error() override;
  void bus_idle(Time since) override;
  void bus_busy() override;

 private:
  enum class Wait { None, Sync, Recovery };
  static void on_mode_timer(void *ctx);
  static void on_wait_timer(void *ctx);
  CanLink &bus() const;
  void update_mode();
  void start_wait(Wait w, int occurrences);
  void schedule_wait();
  void wait_done();
  void error_state_changed(bool was_ewg, bool was_epv, bool was_bof);
  // Tells the observers when the error state differs from what they last
  // heard.
  void report_state();
  bool before(int a, int b) const;
  bool active() const { return clocked() && mode_ == Mode::Normal && !bus_off_; }
  bool rx_routed() const;
  bool tx_routed() const;
  bool mailbox_empty(int n) const;
  void request(int n);
  uint32_t read_mcr() const;
  uint32_t read_msr() const;
  uint32_t read_tsr() const;
  uint32_t read_rfr(int fifo) const;
  uint32_t read_esr() const;
  uint32_t read_btr() const;
  void write_mcr(uint32_t v);
  void write_tsr(uint32_t v);
  void write_rfr(int fifo, uint32_t v);
  void write_btr(uint32_t v);

  static bool hold_acks_;
  static bool hold_mailboxes_;

  int index_;
  Settings set_{};
  Mode mode_ = Mode::Sleep;
  bool inrq_ = false;
  bool sleep_ = true;
  uint32_t ier_ = 0;
  std::array<Mailbox, 3> tx_{};
  int sending_ = -1;
  uint64_t seq_ = 0;
  std::array<std::array<RxSlot, 3>, 2> rx_{};
  int count_[2] = {0, 0};
  bool full_[2] = {false, false};
  bool fovr_[2] = {false, false};
  int tec_ = 0;
  int rec_ = 0;
  bool bus_off_ = false;
  bool recovery_armed_ = false;
  enum class ErrorState : uint8_t { Active, Passive, BusOff };
  ErrorState state_said_ = ErrorState::Active;
  uint8_t lec_ = kLecNone;
  bool erri_ = false;
  bool wkui_ = false;
  bool slaki_ = false;
  bool dbf_ = true;
  // TIR (without TXRQ), TDTR, TDLR, TDHR of each transmit mailbox.
  std::array<std::array<uint32_t, 4>, 3> tx_regs_{};
  // Recessive-bit watch: `wait_left_` occurrences of 11 recessive bits.
  Wait wait_ = Wait::None;
  int wait_left_ = 0;
  Time wait_from_ = 0;
  bool bus_idle_ = true;
  Time idle_since_ = 0;
  int mode_timer_;
  int wait_timer_;
};

// Controllers 1 and 2.
Bxcan &bxcan(int number);

}  // namespace sim
