// Live links of `serve` to tools outside: the serial-line CAN protocol on a
// pseudo-terminal, Linux CAN sockets, the socketcand protocol over TCP, and
// the monitor's line on a pseudo-terminal.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/time.h"

struct can_frame;
struct pollfd;
struct sockaddr;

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
  // What the status flags (`F`) report: errors seen on the bus since the
  // last `F`, and a line that is shorted now.
  void note_error(std::string_view kind);
  void set_line_short(bool shorted) { line_short_ = shorted; }
  // Lines dropped so far for being longer than any command.
  uint64_t overlong() const { return overlong_; }
  static constexpr size_t kMaxCommand = 64;
  // Bit rates refused so far, and the `S` code of the last one.
  uint64_t rate_refusals() const { return rate_refusals_; }
  int refused_code() const { return refused_code_; }
  int bitrate_code() const { return bitrate_code_; }
  // The rate of an `S` code, in kbit/s.
  static int kbit_per_s(int code);

 private:
  std::string command(const std::string &cmd, std::vector<sim::CanFrame> &frames);
  std::string buf_;  // never longer than kMaxCommand
  bool runaway_ = false;  // in a line too long to be a command
  uint64_t overlong_ = 0;
  bool open_ = false;
  bool listen_only_ = false;
  // A refused rate keeps the channel shut: opened at another rate than the
  // client asked for, it would work here and see nothing on a real bus.
  bool rate_ok_ = true;
  bool line_short_ = false;
  uint8_t flags_ = 0;
  int bitrate_code_ = 4;  // the buses run at 125 kbit/s
  uint64_t rate_refusals_ = 0;
  int refused_code_ = -1;
};

// The socketcand protocol's framing: `< frame ID SECONDS.MICROS DATA >` for
// a frame on the bus, and the `< send ID LEN BYTE... >` a client writes.
std::string socketcand_frame(sim::Time t, const sim::CanFrame &f);
bool socketcand_send(std::string_view element, sim::CanFrame &out);

// PATH made absolute, its directory resolved: two names of one link give
// the same string.
std::string absolute_link_path(const std::string &path);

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
  int claim_ = -1;  // held while we own the link: a second serve is refused
};

using OutsideLog = std::function<void(const std::string &statement)>;

// Whether a listening address reaches this host only.
bool loopback_address(const struct sockaddr *addr);

// One bus reached from outside.
//
// socketcand clients share the bus fairly: each has a small queue of frames
// it sent; the bus is offered one frame at a time, taken round-robin, one
// from each client that has one, in arbitration order within a round. A
// client whose queue is full is read no further (TCP holds the rest back),
// so a flooding client neither grows this process nor delays another's
// frame by more than a round; one that keeps more waiting than its queue
// takes for a second of virtual time sends faster than the bus carries its
// share, and is cut off: what it sent goes unsent, whether or not it is
// still there to hear it. A client that closes in good order has the
// frames already in its queue sent, and no more. Replies and frames
// waiting for a client are bounded too: a client that reads nothing is cut
// off, and so is an idle one.
class CanBridge : public sim::Observer {
 public:
  ~CanBridge() override;
  // link: `slcan:PATH`, `socketcan:IFACE` or `socketcand:HOST:PORT`.
  static std::unique_ptr<CanBridge> open(int bus, const std::string &link, std::string &err);
  // The descriptor to wait on (for socketcand, the listening socket).
  int fd() const;
  // Every descriptor to wait on; `input`: whether to take input now (a
  // socketcand client is read while its own queue has room).
  void poll_fds(std::vector<struct pollfd> &fds, bool input);
  // Reads what the outside sent and puts its frames on the bus now. False
  // when the link has gone for good.
  bool pump(const OutsideLog &log);
  // Sends what waits for slow or new clients, offers queued frames to the
  // bus, ends idle clients.
  void tick();
  // Clients connected now (socketcand).
  size_t clients() const { return connected(); }
  void on_can(sim::Time t, int bus, sim::CanDir dir, const sim::CanFrame &f) override;
  void on_can_error(sim::Time t, int bus, std::string_view kind) override;

  // socketcand limits.
  static constexpr size_t kMaxClients = 64;
  // Frames of one client waiting for the bus.
  static constexpr size_t kClientFrames = 16;
  // How long a client may have more waiting than that.
  static constexpr sim::Time kOverShare = sim::sec(1);
  // Replies and frames waiting for one client to read them.
  static constexpr size_t kClientBacklog = 256 * 1024;
  // Wall time without a request from a client or a frame to it after which
  // it is closed; BRENLO_SIM_SOCKETCAND_IDLE (seconds, 0 for never) sets it.
  static constexpr int64_t kIdleNs = 60'000'000'000;

 private:
  enum class Link { Slcan, SocketCan, Socketcand };
  struct Client {
    int fd = -1;
    enum class Mode { NoBus, Bcm, Raw } mode = Mode::NoBus;
    std::string in, out;
    std::deque<sim::CanFrame> frames;  // sent by it, not yet offered
    int64_t hold_until = 0;  // wall time; see the greeting in pump()
    int64_t active_at = 0;   // wall time of its last request or frame to it
    sim::Time full_since = -1;  // virtual time; more waiting than its queue takes
    uint64_t id = 0;
    std::string name;  // its address, for messages
    // Cut off: only the error goes out, then the connection is shut after
    // the client has seen it (or by close_by, if it never reads).
    bool closing = false;
    bool shut = false;
    int64_t close_by = 0;
  };
  struct Own {
    sim::CanFrame frame;
    uint64_t client;  // who sent it: the one not to tell
  };
  CanBridge() = default;
  void inject(const sim::CanFrame &f, uint64_t client);
  void deliver(sim::Time t, const sim::CanFrame &f, uint64_t except);
  void accept_clients();
  // Reads one client once; false when it has gone.
  bool read_client(Client &c, short revents);
  // Acts on the requests read so far while its frame queue has room.
  void serve_client(Client &c);
  void answer(Client &c, const std::string &element);
  void cut_off(Client &c, const std::string &why);
  void drop(Client &c);
  void flush(Client &c);
  void remove_gone();
  size_t connected() const;
  void offer();
  void say_rate_refused();
  int bus_ = 0;
  Link link_ = Link::Slcan;
  int sock_ = -1;
  std::string where_;  // the listening address, for messages
  Pty pty_;
  Slcan slcan_;
  uint64_t overlong_seen_ = 0;
  // Refused bit rates: said at most once a second unless the asked rate
  // changes, so that a client retrying in a loop does not flood.
  uint64_t rate_refusals_seen_ = 0;
  int rate_said_code_ = -1;
  int64_t rate_said_at_ = 0;
  std::deque<Own> own_;  // sent from outside, not echoed to its sender
  std::vector<Client> clients_;
  std::vector<Own> round_;  // this round's frames, in arbitration order
  uint64_t next_client_ = 1;
  int64_t idle_ns_ = kIdleNs;
  int64_t refused_said_at_ = 0;
  uint64_t refused_ = 0;
  OutsideLog log_;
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
