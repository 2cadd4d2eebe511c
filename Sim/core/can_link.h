// What joins the bxCAN model to the CAN buses of the world, in both
// directions, so that neither includes the other: the controller as a bus
// sees it (CanPort, which the model implements) and the bus with the
// controller's two pins as the controller sees them (CanLink, which the
// world implements and can_link() hands out).
#pragma once

#include "core/events.h"
#include "core/time.h"

namespace sim {

// The board's controller as a bus sees it.
class CanPort {
 public:
  enum class TxResult { Ok, NoAck, BitError, Lost };
  virtual ~CanPort() = default;
  // The frame the controller starts when the bus is free, if any.
  virtual bool tx_candidate(CanFrame &frame) = 0;
  // Its own bit time, in units (its frames take their length from it).
  virtual Time bit_time() const = 0;
  // Its bit rate agrees with the bus within what resynchronisation absorbs.
  virtual bool in_step() const = 0;
  // It receives (normal mode, clocked, not bus-off, its RX pin connected).
  virtual bool listening() const = 0;
  // Its TX reaches the bus and its RX reads it back: otherwise its first
  // dominant bit fails and it acknowledges no frame.
  virtual bool reads_back() const { return true; }
  // The attempt of the frame last returned by tx_candidate ended.
  virtual void tx_result(TxResult result) = 0;
  // A frame of another node completed on the bus.
  virtual void rx_frame(const CanFrame &frame) = 0;
  // Another node's frame the controller could not follow (wrong bit rate).
  virtual void rx_error() = 0;
  // The bus reads recessive from `since` on, until bus_busy().
  virtual void bus_idle(Time since) = 0;
  virtual void bus_busy() = 0;
};

// Which of two frames wins arbitration: negative when `a` does, positive
// when `b` does, 0 when their arbitration fields are the same.
int arbitration_compare(const CanFrame &a, const CanFrame &b);

// One controller's bus, and its TX and RX pins.
class CanLink {
 public:
  // The controller on this bus.
  virtual void attach(CanPort *port) = 0;
  // The controller has something to send.
  virtual void kick() = 0;
  // The controller was reset or left the bus: its frame in progress is cut.
  virtual void port_gone() = 0;
  // No frame (or error frame) is on the bus now.
  virtual bool idle() const = 0;
  // When the bus next falls idle (now when it is idle).
  virtual Time free_at() const = 0;
  // Nominal bit time of the bus.
  virtual Time bit_time() const = 0;
  // The two wires shorted together: the bus reads recessive whatever anyone
  // drives.
  virtual bool shorted() const = 0;
  // The controller's RX and TX pins are muxed to it on a clocked port:
  // otherwise the transceiver does not reach it.
  virtual bool rx_connected() const = 0;
  virtual bool tx_connected() const = 0;

 protected:
  ~CanLink() = default;
};

// Controller `number`'s (1 or 2) link; the world defines it.
CanLink &can_link(int number);

}  // namespace sim
