// Live links of `serve` to tools outside: the serial-line CAN protocol on a
// pseudo-terminal, Linux CAN sockets, and the monitor's line on a
// pseudo-terminal.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/events.h"

struct can_frame;

namespace brenlo_tool {

// The serial-line CAN protocol (as spoken by USB adapters and slcand):
// commands end with CR; the answer is CR for done, BEL for refused.
class Slcan {
 public:
  // Takes the bytes the client wrote; returns the answer to write back and
  // appends the frames it asked to send.
  std::string feed(const char *data, size_t n, std::vector<sim::CanFrame> &frames);
  bool is_open() const { return open_; }
  // A frame seen on the bus, as the adapter reports it.
  static std::string encode(const sim::CanFrame &f);

 private:
  std::string command(const std::string &cmd, std::vector<sim::CanFrame> &frames);
  std::string buf_;
  bool open_ = false;
  bool listen_only_ = false;
  int bitrate_code_ = 4;  // the buses run at 125 kbit/s
};

// Linux CAN socket framing.
void to_socketcan(const sim::CanFrame &f, struct can_frame &out);
bool from_socketcan(const struct can_frame &in, sim::CanFrame &out);

// A pseudo-terminal with a symbolic link to its terminal side. The link is
// only created where nothing but an old link stands, and removed at the end.
class Pty {
 public:
  ~Pty();
  bool create(const std::string &link, std::string &err);
  int fd() const { return master_; }
  const std::string &name() const { return slave_name_; }

 private:
  int master_ = -1;
  int slave_ = -1;  // held open so the line stays up between clients
  std::string link_;
  std::string slave_name_;
};

using OutsideLog = std::function<void(const std::string &statement)>;

// One bus reached from outside.
class CanBridge : public sim::Observer {
 public:
  ~CanBridge() override;
  // link: `slcan:PATH` or `socketcan:IFACE`.
  static std::unique_ptr<CanBridge> open(int bus, const std::string &link, std::string &err);
  int fd() const;
  // Reads what the outside sent and puts its frames on the bus now. False
  // when the link has gone for good.
  bool pump(const OutsideLog &log);
  void on_can(sim::Time t, int bus, sim::CanDir dir, const sim::CanFrame &f) override;

 private:
  CanBridge() = default;
  void inject(const sim::CanFrame &f, const OutsideLog &log);
  void deliver(const sim::CanFrame &f);
  int bus_ = 0;
  bool socketcan_ = false;
  int sock_ = -1;
  Pty pty_;
  Slcan slcan_;
  std::deque<sim::CanFrame> own_;  // sent by us, not echoed back
};

// The monitor's serial line reached from a pseudo-terminal.
class MonitorBridge {
 public:
  // link: `pty:PATH`.
  bool open(const std::string &link, std::string &err);
  int fd() const { return pty_.fd(); }
  bool pump(const OutsideLog &log);

 private:
  Pty pty_;
};

}  // namespace brenlo_tool
