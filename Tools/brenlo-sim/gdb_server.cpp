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
#include "scenario.h"

namespace brenlo_tool {

namespace emu = sim::emulated;

namespace {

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

class GdbServer final : public emu::Debugger, public gdb::Target {
 public:
  ~GdbServer() { shut(); }

  bool open(const std::string &where, std::string &err) {
    const size_t colon = where.rfind(':');
    if (colon == std::string::npos) {
      err = "--gdb wants HOST:PORT (for instance 127.0.0.1:3333, or :0 for any free port on this host)";
      return false;
    }
    std::string host = where.substr(0, colon);
    const std::string port = where.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "127.0.0.1";
    char *end = nullptr;
    const long p = std::strtol(port.c_str(), &end, 10);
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
    for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
      fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      const int one = 1;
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
    emu::set_debugger(this);
    return true;
  }

  void shut() {
    // The run has ended under a debugger that waits for a stop: it exited.
    if (gdb_waiting_ && client_fd_ >= 0) (void)send_packet("W00");
    drop_client();
    if (listen_fd_ >= 0) {
      emu::set_debugger(nullptr);
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
  }

  std::function<void(const std::string &)> log;
  std::function<bool()> stop;
  int64_t held_ns = 0;

  // --- emu::Debugger ---------------------------------------------------------
  bool wants_halt() override {
    if (halt_wanted_) return true;
    // A look at the sockets every few engine runs: cheap enough to leave the
    // board's speed as it is, soon enough for an interrupt.
    if ((++polls_ & 15U) != 0) return false;
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {client_fd_, POLLIN, 0}};
    if (poll(fds, client_fd_ >= 0 ? 2 : 1, 0) <= 0) return false;
    if ((fds[0].revents & POLLIN) != 0 && accept_client()) return true;
    if (client_fd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      uint8_t buf[512];
      const ssize_t got = read(client_fd_, buf, sizeof buf);
      if (got <= 0) {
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
    if (type <= 1) return emu::debug_set_break(addr, on);
    return emu::debug_set_watch(type, addr, len, on);
  }
  std::string stop_reply() override {
    char buf[48];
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
  std::string monitor(const std::string &raw, bool *ok) override {
    const std::string line = trimmed(raw);
    const std::string word = line.substr(0, line.find(' '));
    if (line.empty() || line == "help") {
      return "monitor commands: reset (a power-on of the board; the world carries on), time (the virtual\n"
             "time), regs PERIPH (a peripheral's registers, read without side effects), and any\n"
             "scenario statement (fail OP, input USER_IN3 high, can1 ID#DATA, ...)\n";
    }
    if (line == "reset") {
      power_on_ = true;
      return "power-on reset: the core starts again at its reset vector\n";
    }
    if (line == "time") {
      emu::debug_sync_time();
      return "virtual time " + sim::format_time(sim::kernel().now()) + " s\n";
    }
    if (word == "regs") {
      return peripheral_registers(trimmed(line.substr(4)), ok);
    }
    Statement st;
    std::string msg;
    if (!parse_statement(line, st, msg, true) || st.kind == Kind::Quit || st.kind == Kind::Replay) {
      *ok = false;
      if (msg.empty()) msg = "not a monitor command";
      return "monitor " + line + ": " + msg + " (monitor help lists the commands)\n";
    }
    emu::debug_sync_time();
    if (log) log(st.text);
    apply(st);
    return "applied at " + sim::format_time(sim::kernel().now()) + " s\n";
  }

 private:
  int listen_fd_ = -1;
  int client_fd_ = -1;
  gdb::Framer framer_;
  emu::DebugStop last_;
  bool halt_wanted_ = true;  // at the first instruction, for the first debugger
  bool gdb_waiting_ = false;  // a resume awaits its stop reply
  bool power_on_ = false;
  unsigned polls_ = 0;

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
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_fd_ = fd;
    framer_ = gdb::Framer();
    gdb_waiting_ = false;
    last_ = emu::DebugStop{};
    return true;
  }
  void drop_client() {
    if (client_fd_ < 0) return;
    ::close(client_fd_);
    client_fd_ = -1;
    gdb_waiting_ = false;
    emu::debug_clear_points();
  }

  emu::Resume serve(const emu::DebugStop &s) {
    halt_wanted_ = false;
    last_ = s;
    if (power_on_) {
      // Halted again at the reset vector; the debugger's command had its reply.
      power_on_ = false;
      last_.kind = emu::StopKind::Breakpoint;
    }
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
      const int r = poll(fds, 2, 100);
      if (r < 0 && errno != EINTR) return emu::Resume::Continue;
      if (r <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) (void)accept_client();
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
        if (!send_raw("-")) drop_client();
        return false;
      case gdb::Framer::kTooLong:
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
    if (!r.console.empty() && !send_packet("O" + gdb::to_hex(r.console))) {
      drop_client();
      return false;
    }
    if (r.send && !send_packet(r.text)) {
      drop_client();
      return false;
    }
    switch (r.action) {
      case gdb::Reply::kStay:
        if (power_on_) {
          halt_wanted_ = true;
          *out = emu::Resume::PowerOn;
          return true;
        }
        return false;
      case gdb::Reply::kContinue:
      case gdb::Reply::kStep:
        if (r.set_pc) (void)emu::debug_write_reg(emu::kRegPc, r.pc);
        gdb_waiting_ = true;
        *out = r.action == gdb::Reply::kStep ? emu::Resume::Step : emu::Resume::Continue;
        return true;
      case gdb::Reply::kDetach:
      case gdb::Reply::kKill:
        drop_client();
        *out = emu::Resume::Continue;
        return true;
    }
    return false;
  }
};

GdbLink::GdbLink() = default;
GdbLink::~GdbLink() { close(); }

bool GdbLink::open(const std::string &where, std::string &err) {
  server_ = std::make_unique<GdbServer>();
  if (server_->open(where, err)) return true;
  server_.reset();
  return false;
}
void GdbLink::set_log(std::function<void(const std::string &)> log) {
  if (server_) server_->log = std::move(log);
}
void GdbLink::set_stop(std::function<bool()> stop) {
  if (server_) server_->stop = std::move(stop);
}
int64_t GdbLink::take_held_ns() {
  if (!server_) return 0;
  const int64_t h = server_->held_ns;
  server_->held_ns = 0;
  return h;
}
void GdbLink::close() { server_.reset(); }

// --- monitor regs ------------------------------------------------------------------

namespace {

struct Reg {
  const char *name;
  uint16_t offset;
  bool reads_act;  // a read changes the block (a flag cleared, a FIFO popped)
};
struct Block {
  const char *name;
  uint32_t base;
  std::vector<Reg> regs;
};

std::vector<Reg> gpio() {
  return {{"MODER", 0x00, false}, {"OTYPER", 0x04, false}, {"OSPEEDR", 0x08, false}, {"PUPDR", 0x0C, false},
          {"IDR", 0x10, false},   {"ODR", 0x14, false},    {"LCKR", 0x1C, false},    {"AFRL", 0x20, false},
          {"AFRH", 0x24, false}};
}
std::vector<Reg> tim() {
  return {{"CR1", 0x00, false},  {"CR2", 0x04, false},  {"SMCR", 0x08, false}, {"DIER", 0x0C, false},
          {"SR", 0x10, false},   {"CCMR1", 0x18, false}, {"CCMR2", 0x1C, false}, {"CCER", 0x20, false},
          {"CNT", 0x24, false},  {"PSC", 0x28, false},  {"ARR", 0x2C, false},  {"CCR1", 0x34, false},
          {"CCR2", 0x38, false}, {"CCR3", 0x3C, false}, {"CCR4", 0x40, false}};
}
std::vector<Reg> can(bool filters) {
  std::vector<Reg> r = {{"MCR", 0x00, false},   {"MSR", 0x04, false},   {"TSR", 0x08, false},
                        {"RF0R", 0x0C, false},  {"RF1R", 0x10, false},  {"IER", 0x14, false},
                        {"ESR", 0x18, false},   {"BTR", 0x1C, false},   {"TI0R", 0x180, false},
                        {"TDT0R", 0x184, false}, {"TDL0R", 0x188, false}, {"TDH0R", 0x18C, false},
                        {"TI1R", 0x190, false}, {"TDT1R", 0x194, false}, {"TI2R", 0x1A0, false},
                        {"TDT2R", 0x1A4, false}, {"RI0R", 0x1B0, false}, {"RDT0R", 0x1B4, false},
                        {"RDL0R", 0x1B8, false}, {"RDH0R", 0x1BC, false}, {"RI1R", 0x1C0, false},
                        {"RDT1R", 0x1C4, false}, {"RDL1R", 0x1C8, false}, {"RDH1R", 0x1CC, false}};
  if (filters) {
    r.insert(r.end(), {{"FMR", 0x200, false},
                       {"FM1R", 0x204, false},
                       {"FS1R", 0x20C, false},
                       {"FFA1R", 0x214, false},
                       {"FA1R", 0x21C, false}});
  }
  return r;
}
std::vector<Reg> adc() {
  return {{"SR", 0x00, false},   {"CR1", 0x04, false},  {"CR2", 0x08, false},  {"SMPR1", 0x0C, false},
          {"SMPR2", 0x10, false}, {"SQR1", 0x2C, false}, {"SQR2", 0x30, false}, {"SQR3", 0x34, false},
          {"DR", 0x4C, true}};
}
std::vector<Reg> dma() {
  std::vector<Reg> r = {{"LISR", 0x00, false}, {"HISR", 0x04, false}};
  static const char *const names[8][5] = {
      {"S0CR", "S0NDTR", "S0PAR", "S0M0AR", "S0FCR"}, {"S1CR", "S1NDTR", "S1PAR", "S1M0AR", "S1FCR"},
      {"S2CR", "S2NDTR", "S2PAR", "S2M0AR", "S2FCR"}, {"S3CR", "S3NDTR", "S3PAR", "S3M0AR", "S3FCR"},
      {"S4CR", "S4NDTR", "S4PAR", "S4M0AR", "S4FCR"}, {"S5CR", "S5NDTR", "S5PAR", "S5M0AR", "S5FCR"},
      {"S6CR", "S6NDTR", "S6PAR", "S6M0AR", "S6FCR"}, {"S7CR", "S7NDTR", "S7PAR", "S7M0AR", "S7FCR"}};
  static const uint16_t at[5] = {0x00, 0x04, 0x08, 0x0C, 0x14};
  for (int s = 0; s < 8; ++s) {
    for (int i = 0; i < 5; ++i) r.push_back({names[s][i], static_cast<uint16_t>(0x10 + 0x18 * s + at[i]), false});
  }
  return r;
}

const std::vector<Block> &blocks() {
  static const std::vector<Block> b = {
      {"GPIOA", 0x40020000U, gpio()},
      {"GPIOB", 0x40020400U, gpio()},
      {"GPIOC", 0x40020800U, gpio()},
      {"GPIOD", 0x40020C00U, gpio()},
      {"GPIOE", 0x40021000U, gpio()},
      {"TIM2", 0x40000000U, tim()},
      {"TIM3", 0x40000400U, tim()},
      {"TIM4", 0x40000800U, tim()},
      {"TIM5", 0x40000C00U, tim()},
      {"CAN1", 0x40006400U, can(true)},
      {"CAN2", 0x40006800U, can(false)},
      {"USART1",
       0x40011000U,
       {{"SR", 0x00, true}, {"DR", 0x04, true}, {"BRR", 0x08, false}, {"CR1", 0x0C, false}, {"CR2", 0x10, false},
        {"CR3", 0x14, false}, {"GTPR", 0x18, false}}},
      {"ADC1", 0x40012000U, adc()},
      {"ADC2", 0x40012100U, adc()},
      {"ADC", 0x40012300U, {{"CSR", 0x00, false}, {"CCR", 0x04, false}}},
      {"DMA2", 0x40026400U, dma()},
      {"RCC",
       0x40023800U,
       {{"CR", 0x00, false}, {"PLLCFGR", 0x04, false}, {"CFGR", 0x08, false}, {"CIR", 0x0C, false},
        {"AHB1RSTR", 0x10, false}, {"APB1RSTR", 0x20, false}, {"APB2RSTR", 0x24, false}, {"AHB1ENR", 0x30, false},
        {"APB1ENR", 0x40, false}, {"APB2ENR", 0x44, false}, {"BDCR", 0x70, false}, {"CSR", 0x74, false}}},
      {"FLASH", 0x40023C00U, {{"ACR", 0x00, false}, {"SR", 0x0C, false}, {"CR", 0x10, false}}},
      {"PWR", 0x40007000U, {{"CR", 0x00, false}, {"CSR", 0x04, false}}},
      {"IWDG", 0x40003000U, {{"PR", 0x04, false}, {"RLR", 0x08, false}, {"SR", 0x0C, false}}},
      {"RTC",
       0x40002800U,
       {{"TR", 0x00, false}, {"DR", 0x04, false}, {"CR", 0x08, false}, {"ISR", 0x0C, false}, {"PRER", 0x10, false},
        {"BKP0R", 0x50, false}}},
      {"SYSTICK", 0xE000E010U, {{"CTRL", 0x00, true}, {"LOAD", 0x04, false}, {"VAL", 0x08, false}, {"CALIB", 0x0C, false}}},
      {"NVIC",
       0xE000E100U,
       {{"ISER0", 0x000, false}, {"ISER1", 0x004, false}, {"ISER2", 0x008, false}, {"ISPR0", 0x100, false},
        {"ISPR1", 0x104, false}, {"ISPR2", 0x108, false}, {"IABR0", 0x200, false}, {"IABR1", 0x204, false},
        {"IABR2", 0x208, false}}},
      {"SCB",
       0xE000ED00U,
       {{"CPUID", 0x00, false}, {"ICSR", 0x04, false}, {"VTOR", 0x08, false}, {"AIRCR", 0x0C, false},
        {"SCR", 0x10, false}, {"CCR", 0x14, false}, {"SHPR1", 0x18, false}, {"SHPR2", 0x1C, false},
        {"SHPR3", 0x20, false}, {"SHCSR", 0x24, false}, {"CFSR", 0x28, false}, {"HFSR", 0x2C, false},
        {"MMFAR", 0x34, false}, {"BFAR", 0x38, false}, {"CPACR", 0x88, false}}},
  };
  return b;
}

}  // namespace

std::string peripheral_registers(const std::string &name, bool *ok) {
  for (const Block &b : blocks()) {
    if (strcasecmp(b.name, name.c_str()) != 0) continue;
    std::string out;
    char line[96];
    std::snprintf(line, sizeof line, "%s at %08x\n", b.name, b.base);
    out += line;
    for (const Reg &r : b.regs) {
      if (r.reads_act) {
        std::snprintf(line, sizeof line, "  %-9s (+%03x)  not read: a read changes it\n", r.name, r.offset);
      } else {
        uint32_t v = 0;
        if (emu::debug_read_mem(b.base + r.offset, reinterpret_cast<uint8_t *>(&v), 4)) {
          std::snprintf(line, sizeof line, "  %-9s (+%03x)  %08x\n", r.name, r.offset, v);
        } else {
          std::snprintf(line, sizeof line, "  %-9s (+%03x)  bus error\n", r.name, r.offset);
        }
      }
      out += line;
    }
    return out;
  }
  *ok = false;
  std::string known;
  for (const Block &b : blocks()) known += std::string(" ") + b.name;
  return "regs: no peripheral '" + name + "'; known:" + known + "\n";
}

}  // namespace brenlo_tool
