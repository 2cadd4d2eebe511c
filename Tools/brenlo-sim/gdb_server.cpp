/*
 * Lets one GDB at a time debug the emulated core over TCP. While the board runs, wants_halt looks
 * at the sockets; once it stops, halted stays in serve, where take passes bytes through the Framer
 * to gdb::handle, which calls back into the Target methods here. A resume leaves that loop with
 * gdb_waiting_ set, and the next halt sends the stop reply still owed. GdbLink owns the server,
 * and its log and stop functions can be set only after a successful open.
 */
#include "gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <strings.h>
#include <vector>

#include "cli.h"
#include "core/kernel.h"
#include "core/time.h"
#include "debug_port.h"
#include "gdb_protocol.h"
#include "peripheral_regs.h"
#include "scenario.h"

namespace brenlo_tool {

namespace emu = sim::emulated;

namespace {

// A steady clock does not jump when the system time is set, so the difference of two readings is a
// true duration.
int64_t wall_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool is_loopback(const sockaddr *sa) {
  if (sa->sa_family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

std::string trimmed(const std::string &s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

}  // namespace

// Both the engine's debugger and the protocol's target, so that a packet handled during a halt
// acts on the core directly. halt_wanted_, gdb_waiting_ and power_on_ carry what one halt leaves
// for the next.
class GdbServer final : public emu::Debugger, public gdb::Target {
 public:
  ~GdbServer() { shut(); }

  bool open(const std::string &where, std::string &err) {
    // The last colon, because an IPv6 address has its own: "[::1]:3333" splits into "[::1]" and
    // "3333". The brackets come off below, as getaddrinfo wants the bare address.
    const size_t colon = where.rfind(':');
    if (colon == std::string::npos) {
      err = "--gdb wants HOST:PORT (for instance 127.0.0.1:3333, or :0 for any free port on this host)";
      return false;
    }
    std::string host = where.substr(0, colon);
    const std::string port = where.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // ":0" therefore listens on loopback, not on every interface.
    if (host.empty()) host = "127.0.0.1";
    char *end = nullptr;
    const long p = std::strtol(port.c_str(), &end, 10);
    // strtol accepts an empty string and stops quietly at other text, so both are tested: "33x"
    // leaves end at the 'x'.
    if (port.empty() || *end != '\0' || p < 0 || p > 65535) {
      err = "--gdb: '" + port + "' is not a port number";
      return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
      err = "--gdb: cannot resolve '" + host + "'";
      return false;
    }
    int fd = -1;
    bool loopback = true;
    // Takes the first address that can be bound and listened on. A failed one is closed and fd set
    // back to -1, or the loop would stop there.
    for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
      fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      const int one = 1;
      // Lets a new run take the same port while connections of the last one still linger in
      // TIME_WAIT.
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 2) != 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
      loopback = is_loopback(a->ai_addr);
    }
    freeaddrinfo(found);
    if (fd < 0) {
      err = "--gdb: cannot listen on " + where + ": " + std::strerror(errno);
      return false;
    }
    listen_fd_ = fd;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // With port 0 the system picks the port, so the address to print has to be asked back from the
    // socket.
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    char name[INET6_ADDRSTRLEN] = "?";
    int bound = 0;
    if (ss.ss_family == AF_INET) {
      const auto *in = reinterpret_cast<const sockaddr_in *>(&ss);
      inet_ntop(AF_INET, &in->sin_addr, name, sizeof name);
      bound = ntohs(in->sin_port);
    } else {
      const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
      inet_ntop(AF_INET6, &in6->sin6_addr, name, sizeof name);
      bound = ntohs(in6->sin6_port);
    }
    if (!loopback) {
      std::cerr << "brenlo-sim: the GDB server listens on " << name
                << ", beyond this host: whoever reaches that address can stop and change the board\n";
    }
    std::cerr << "brenlo-sim: GDB server on " << name << ":" << bound
              << "; the board waits at its first instruction for a debugger\n";
    // Registered last: every failure above returns with the engine still free of this object.
    emu::set_debugger(this);
    return true;
  }

  // Also run by the destructor. A second call finds both descriptors at -1 and does nothing.
  void shut() {
    // The run has ended under a debugger that waits for a stop: it exited.
    if (gdb_waiting_ && client_fd_ >= 0) (void)send_packet("W00");
    drop_client();
    if (listen_fd_ >= 0) {
      // The engine must not keep a pointer to an object about to be destroyed.
      emu::set_debugger(nullptr);
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
  }

  std::function<void(const std::string &)> log;
  // Asked on each turn of the loop in serve; true ends the halt and drops the debugger.
  std::function<bool()> stop;
  // Wall time spent halted, added up until take_held_ns collects it.
  int64_t held_ns = 0;

  // --- emu::Debugger ---------------------------------------------------------
  bool wants_halt() override {
    // Set from the start and again by a power-on, and cleared by serve, so the board stops before
    // a debugger has asked for it.
    if (halt_wanted_) return true;
    // A look at the sockets every few engine runs: cheap enough to leave the
    // board's speed as it is, soon enough for an interrupt.
    if ((++polls_ & 15U) != 0) return false;
    // Reached on one call in 16. The zero timeout means the poll does not wait, and without a
    // client only the listening socket is looked at.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {client_fd_, POLLIN, 0}};
    if (poll(fds, client_fd_ >= 0 ? 2 : 1, 0) <= 0) return false;
    // A debugger that attaches halts the board; one that is refused does not, since accept_client
    // then returns false.
    if ((fds[0].revents & POLLIN) != 0 && accept_client()) return true;
    if (client_fd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      uint8_t buf[512];
      const ssize_t got = read(client_fd_, buf, sizeof buf);
      if (got <= 0) {
        // No data after all, which is not a hang-up: the connection stays.
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
        drop_client();
        return false;
      }
      // While the board runs a debugger sends only the interrupt; anything
      // else waits for the halt.
      for (ssize_t i = 0; i < got; ++i) {
        if (framer_.feed(buf[i]) == gdb::Framer::kInterrupt) return true;
      }
    }
    return false;
  }

  emu::Resume halted(const emu::DebugStop &s) override {
    const int64_t t0 = wall_now_ns();
    const emu::Resume r = serve(s);
    held_ns += wall_now_ns() - t0;
    return r;
  }

  // --- gdb::Target -----------------------------------------------------------
  bool read_reg(int n, uint64_t *v) override { return emu::debug_read_reg(n, v); }
  bool write_reg(int n, uint64_t v) override { return emu::debug_write_reg(n, v); }
  bool read_mem(uint32_t addr, uint8_t *out, size_t len) override { return emu::debug_read_mem(addr, out, len); }
  bool write_mem(uint32_t addr, const uint8_t *in, size_t len) override {
    return emu::debug_write_mem(addr, in, len);
  }
  bool set_point(int type, uint32_t addr, uint32_t len, bool on) override {
    // Software and hardware breakpoints are set the same way, and the length is not used. Types 2
    // to 4 go on as the watch type.
    if (type <= 1) return emu::debug_set_break(addr, on);
    return emu::debug_set_watch(type, addr, len, on);
  }
  std::string stop_reply() override {
    char buf[48];
    // S02 is SIGINT and S05 SIGTRAP in GDB's numbering. A read watchpoint hit at 0x20001000 gives
    // "T05rwatch:20001000;".
    switch (last_.kind) {
      case emu::StopKind::Interrupt:
        return "S02";
      case emu::StopKind::Watch: {
        const char *what = last_.watch == emu::kWatchRead ? "rwatch" : last_.watch == emu::kWatchAccess ? "awatch" : "watch";
        std::snprintf(buf, sizeof buf, "T05%s:%08x;", what, last_.data_addr);
        return buf;
      }
      default:
        return "S05";
    }
  }
  // The built-in words are tried first and anything else is parsed as a scenario statement. *ok is
  // written only on failure, so the caller must set it to true beforehand.
  std::string monitor(const std::string &raw, bool *ok) override {
    const std::string line = trimmed(raw);
    const std::string word = line.substr(0, line.find(' '));
    if (line.empty() || line == "help") {
      return "monitor commands: reset (a power-on of the board; the world carries on), time (the virtual\n"
             "time), regs PERIPH (a peripheral's registers, read without side effects), and any\n"
             "scenario statement (fail OP, input USER_IN3 high, can1 ID#DATA, ...)\n";
    }
    if (line == "reset") {
      // Only a note: take starts the power-on once this text and the reply have been sent.
      power_on_ = true;
      return "power-on reset: the core starts again at its reset vector\n";
    }
    if (line == "time") {
      emu::debug_sync_time();
      return "virtual time " + sim::format_time(sim::kernel().now()) + " s\n";
    }
    if (word == "regs") {
      // Drops the four letters of "regs"; with no name after it, an empty one is passed on.
      return peripheral_registers(trimmed(line.substr(4)), ok);
    }
    Statement st;
    std::string msg;
    if (!parse_peer_statement(line, st, msg)) {
      *ok = false;
      if (msg.empty()) msg = "not a monitor command";
      return "monitor " + line + ": " + msg + " (monitor help lists the commands)\n";
    }
    emu::debug_sync_time();
    // Logged before it is applied, so the statement comes ahead of anything its effects may log.
    // The test is needed because calling an empty std::function throws.
    if (log) log(st.text);
    apply(st);
    return "applied at " + sim::format_time(sim::kernel().now()) + " s\n";
  }

 private:
  int listen_fd_ = -1;
  // -1 for no debugger; poll skips a negative descriptor, which serve relies on.
  int client_fd_ = -1;
  gdb::Framer framer_;
  // The stop that stop_reply describes, kept so that `?` can be answered at any time during the
  // halt.
  emu::DebugStop last_;
  bool halt_wanted_ = true;  // at the first instruction, for the first debugger
  bool gdb_waiting_ = false;  // a resume awaits its stop reply
  // Set by monitor, acted on by take, cleared by serve at the halt that follows.
  bool power_on_ = false;
  unsigned polls_ = 0;

  // send may take only part of the data, so it goes on from off. MSG_NOSIGNAL makes a closed
  // connection an error return instead of a SIGPIPE that would end the process.
  bool send_raw(const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = send(client_fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool send_packet(const std::string &payload) { return send_raw(gdb::frame(payload)); }

  // True only when a new debugger is now attached.
  bool accept_client() {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    if (client_fd_ >= 0) {
      // One debugger at a time: the second is told and let go.
      static const char kBusy[] = "brenlo-sim: a debugger is already attached to this board; one at a time\n";
      (void)!send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL);
      ::close(fd);
      std::cerr << "brenlo-sim: a second debugger was refused (one at a time)\n";
      return false;
    }
    const int one = 1;
    // Acknowledgements and replies are small and the debugger waits for each, so they must not be
    // held back to be joined.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_fd_ = fd;
    // A fresh Framer, or half a packet from the last debugger would run into the first one of
    // this.
    framer_ = gdb::Framer();
    gdb_waiting_ = false;
    last_ = emu::DebugStop{};
    return true;
  }
  // Breakpoints and watchpoints go with the debugger that set them, or the board could stop with
  // nobody there to resume it.
  void drop_client() {
    if (client_fd_ < 0) return;
    ::close(client_fd_);
    client_fd_ = -1;
    gdb_waiting_ = false;
    emu::debug_clear_points();
  }

  // Runs for the whole halt and returns how the core goes on. A halt with no debugger attached
  // waits here for one.
  emu::Resume serve(const emu::DebugStop &s) {
    halt_wanted_ = false;
    last_ = s;
    if (power_on_) {
      // Halted again at the reset vector; the debugger's command had its reply.
      power_on_ = false;
      last_.kind = emu::StopKind::Breakpoint;
    }
    // The answer to the last continue or step, sent once. A debugger that has just attached is
    // owed none and asks with `?`.
    if (gdb_waiting_ && client_fd_ >= 0) {
      gdb_waiting_ = false;
      if (!send_packet(stop_reply())) drop_client();
    }
    for (;;) {
      if (stop && stop()) {
        drop_client();
        return emu::Resume::Continue;
      }
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {client_fd_, POLLIN, 0}};
      // At most 100 ms pass before stop is asked again, even when no byte arrives.
      const int r = poll(fds, 2, 100);
      if (r < 0 && errno != EINTR) return emu::Resume::Continue;
      if (r <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) (void)accept_client();
      // A client accepted just above was not in this poll, so its revents are 0 and its bytes are
      // read on the next turn.
      if (client_fd_ < 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      uint8_t buf[1024];
      const ssize_t got = read(client_fd_, buf, sizeof buf);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        // The debugger went away: the board runs on.
        drop_client();
        return emu::Resume::Continue;
      }
      for (ssize_t i = 0; i < got; ++i) {
        emu::Resume out;
        if (take(buf[i], &out)) return out;
        // take closes the connection when a send fails; the remaining bytes have no one to answer.
        if (client_fd_ < 0) return emu::Resume::Continue;
      }
    }
  }

  // One byte from the debugger while halted; true when the core goes on.
  bool take(uint8_t c, emu::Resume *out) {
    switch (framer_.feed(c)) {
      case gdb::Framer::kNone:
      case gdb::Framer::kInterrupt:  // already halted
        return false;
      case gdb::Framer::kBadChecksum:
        // "-" asks the debugger to send the packet again.
        if (!send_raw("-")) drop_client();
        return false;
      case gdb::Framer::kTooLong:
        // Acknowledged because it arrived intact; a "-" would only bring the same long packet
        // back.
        if (!send_raw("+") || !send_packet("E01")) drop_client();
        return false;
      case gdb::Framer::kPacket:
        break;
    }
    if (!send_raw("+")) {
      drop_client();
      return false;
    }
    const gdb::Reply r = gdb::handle(*this, framer_.payload());
    // Console output goes ahead of the reply, because the reply ends the command for GDB.
    if (!r.console.empty() && !send_packet("O" + gdb::to_hex(r.console))) {
      drop_client();
      return false;
    }
    // False for a resume, whose answer is the later stop reply, and for k, which has none.
    if (r.send && !send_packet(r.text)) {
      drop_client();
      return false;
    }
    switch (r.action) {
      case gdb::Reply::kStay:
        // Tested after the replies are out, so the debugger has its answer before the core
        // restarts. halt_wanted_ then stops the board again at the reset vector.
        if (power_on_) {
          halt_wanted_ = true;
          *out = emu::Resume::PowerOn;
          return true;
        }
        return false;
      case gdb::Reply::kContinue:
      case gdb::Reply::kStep:
        // "c ADDR" and "s ADDR" move the pc before the core goes on.
        if (r.set_pc) (void)emu::debug_write_reg(emu::kRegPc, r.pc);
        gdb_waiting_ = true;
        *out = r.action == gdb::Reply::kStep ? emu::Resume::Step : emu::Resume::Continue;
        return true;
      case gdb::Reply::kDetach:
      case gdb::Reply::kKill:
        // A kill ends the session, not the run: the board carries on as after a detach.
        drop_client();
        *out = emu::Resume::Continue;
        return true;
    }
    return false;
  }
};

GdbLink::GdbLink() = default;
// Defined here because unique_ptr needs the complete GdbServer to delete it.
GdbLink::~GdbLink() { close(); }

// The assignment destroys any server from an earlier open, and so frees its port, before the new
// one tries to listen. After a failure no server is left.
bool GdbLink::open(const std::string &where, std::string &err) {
  server_ = std::make_unique<GdbServer>();
  if (server_->open(where, err)) return true;
  server_.reset();
  return false;
}
// Without an open server the function is dropped, so this has to come after open. set_stop works
// the same way.
void GdbLink::set_log(std::function<void(const std::string &)> log) {
  if (server_) server_->log = std::move(log);
}
void GdbLink::set_stop(std::function<bool()> stop) {
  if (server_) server_->stop = std::move(stop);
}
// Reading also resets the total, so no halt is counted twice.
int64_t GdbLink::take_held_ns() {
  if (!server_) return 0;
  const int64_t h = server_->held_ns;
  server_->held_ns = 0;
  return h;
}
// Destroying the server runs shut, which tells a waiting debugger that the program exited.
void GdbLink::close() { server_.reset(); }

// --- monitor regs ------------------------------------------------------------------

std::string peripheral_registers(const std::string &name, bool *ok) {
  // Each register is read as four bytes through the debug port, straight into the uint32_t.
  return describe_peripheral(
      name, [](uint32_t addr, uint32_t *v) { return emu::debug_read_mem(addr, reinterpret_cast<uint8_t *>(v), 4); },
      ok);
}

}  // namespace brenlo_tool
