#include "bridge.h"

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "world/can_bus.h"
#include "world/serial_line.h"

namespace brenlo_tool {

namespace {

bool hex_number(const std::string &s, size_t from, size_t n, uint32_t &out) {
  if (from + n > s.size()) return false;
  uint32_t v = 0;
  for (size_t i = from; i < from + n; ++i) {
    const int h = sim::hex_digit(s[i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  out = v;
  return true;
}

constexpr char kOk[] = "\r";
constexpr char kRefused[] = "\a";
constexpr size_t kMaxCommand = 64;
}  // namespace

// --- serial-line CAN -------------------------------------------------------------

std::string Slcan::feed(const char *data, size_t n, std::vector<sim::CanFrame> &frames) {
  std::string answer;
  for (size_t i = 0; i < n; ++i) {
    const char c = data[i];
    if (c == '\r' || c == '\n') {
      if (!buf_.empty()) answer += command(buf_, frames);
      buf_.clear();
      continue;
    }
    if (buf_.size() >= kMaxCommand) {
      // A runaway line: refuse it once and drop the rest up to its end.
      if (buf_.size() == kMaxCommand) answer += kRefused;
      buf_.push_back(c);
      continue;
    }
    buf_.push_back(c);
  }
  return answer;
}

std::string Slcan::command(const std::string &cmd, std::vector<sim::CanFrame> &frames) {
  if (cmd.size() > kMaxCommand) return "";  // already refused
  const char op = cmd[0];
  switch (op) {
    case 'O':
    case 'L':
      if (cmd.size() != 1 || open_) return kRefused;
      open_ = true;
      listen_only_ = op == 'L';
      return kOk;
    case 'C':
      // Closing a closed channel is harmless; clients send it first.
      if (cmd.size() != 1) return kRefused;
      open_ = false;
      return kOk;
    case 'S':
      if (cmd.size() != 2 || cmd[1] < '0' || cmd[1] > '8' || open_) return kRefused;
      // Both buses run at 125 kbit/s: a client set to another rate would
      // never see a frame on a real bus either.
      if (cmd[1] - '0' != bitrate_code_) return kRefused;
      return kOk;
    case 's':
      return kRefused;  // bit-timing registers: only the standard rates
    case 'V':
      return cmd.size() == 1 ? "V1013\r" : kRefused;
    case 'v':
      return cmd.size() == 1 ? "v1013\r" : kRefused;
    case 'N':
      return cmd.size() == 1 ? "NB2E1\r" : kRefused;
    case 'F':
      return cmd.size() == 1 && open_ ? "F00\r" : kRefused;
    case 'Z':
      return cmd.size() == 2 && (cmd[1] == '0' || cmd[1] == '1') && !open_ ? kOk : kRefused;
    case 'M':
    case 'm':
      return cmd.size() == 9 && !open_ ? kOk : kRefused;  // acceptance filter: everything passes anyway
    case 't':
    case 'T':
    case 'r':
    case 'R': {
      if (!open_ || listen_only_) return kRefused;
      const bool ext = op == 'T' || op == 'R';
      const bool rtr = op == 'r' || op == 'R';
      const size_t idlen = ext ? 8 : 3;
      sim::CanFrame f;
      uint32_t id = 0;
      uint32_t dlc = 0;
      if (!hex_number(cmd, 1, idlen, id) || !hex_number(cmd, 1 + idlen, 1, dlc) || dlc > 8) return kRefused;
      if ((ext && id > 0x1FFFFFFFU) || (!ext && id > 0x7FFU)) return kRefused;
      f.id = id;
      f.ext = ext;
      f.rtr = rtr;
      f.dlc = static_cast<uint8_t>(dlc);
      const size_t data_at = 2 + idlen;
      if (rtr) {
        if (cmd.size() != data_at) return kRefused;
      } else {
        if (cmd.size() != data_at + 2 * dlc) return kRefused;
        for (uint32_t b = 0; b < dlc; ++b) {
          uint32_t v = 0;
          if (!hex_number(cmd, data_at + 2 * b, 2, v)) return kRefused;
          f.data[b] = static_cast<uint8_t>(v);
        }
      }
      frames.push_back(f);
      return ext ? "Z\r" : "z\r";
    }
    default:
      return kRefused;
  }
}

std::string Slcan::encode(const sim::CanFrame &f) {
  char buf[40];
  int n;
  const char op = f.rtr ? (f.ext ? 'R' : 'r') : (f.ext ? 'T' : 't');
  if (f.ext) {
    n = std::snprintf(buf, sizeof buf, "%c%08X%u", op, f.id & 0x1FFFFFFFU, f.dlc);
  } else {
    n = std::snprintf(buf, sizeof buf, "%c%03X%u", op, f.id & 0x7FFU, f.dlc);
  }
  std::string s(buf, static_cast<size_t>(n));
  if (!f.rtr) {
    for (int i = 0; i < f.dlc && i < 8; ++i) {
      std::snprintf(buf, sizeof buf, "%02X", f.data[i]);
      s += buf;
    }
  }
  return s + "\r";
}

// --- Linux CAN sockets -----------------------------------------------------------

void to_socketcan(const sim::CanFrame &f, struct can_frame &out) {
  std::memset(&out, 0, sizeof out);
  out.can_id = f.ext ? ((f.id & CAN_EFF_MASK) | CAN_EFF_FLAG) : (f.id & CAN_SFF_MASK);
  if (f.rtr) out.can_id |= CAN_RTR_FLAG;
  out.len = f.dlc > 8 ? 8 : f.dlc;
  if (!f.rtr) std::memcpy(out.data, f.data, out.len);
}

bool from_socketcan(const struct can_frame &in, sim::CanFrame &out) {
  if ((in.can_id & CAN_ERR_FLAG) != 0 || in.len > 8) return false;
  sim::CanFrame f;
  f.ext = (in.can_id & CAN_EFF_FLAG) != 0;
  f.rtr = (in.can_id & CAN_RTR_FLAG) != 0;
  f.id = f.ext ? (in.can_id & CAN_EFF_MASK) : (in.can_id & CAN_SFF_MASK);
  f.dlc = in.len;
  if (!f.rtr) std::memcpy(f.data, in.data, in.len);
  out = f;
  return true;
}

// --- Pseudo-terminals ------------------------------------------------------------

Pty::~Pty() {
  if (!link_.empty()) {
    // Only our own link goes; someone may have replaced it meanwhile.
    char target[256];
    const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
    if (n > 0 && slave_name_ == std::string(target, static_cast<size_t>(n))) unlink(link_.c_str());
  }
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

bool Pty::create(const std::string &link, std::string &err) {
  if (link.empty()) {
    err = "a pseudo-terminal needs a path for its link";
    return false;
  }
  struct stat st;
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    err = link + " exists and is not a symbolic link; not replacing it";
    return false;
  }
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    err = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  const char *name = ptsname(master_);
  if (name == nullptr) {
    err = "cannot name the pseudo-terminal";
    return false;
  }
  slave_name_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    err = std::string("cannot open ") + name + ": " + std::strerror(errno);
    return false;
  }
  // Raw until the client sets its own mode: CR must stay CR.
  struct termios tio;
  if (tcgetattr(slave_, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(slave_, TCSANOW, &tio);
  }
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  if (lstat(link.c_str(), &st) == 0) unlink(link.c_str());
  if (symlink(name, link.c_str()) != 0) {
    err = "cannot create the link " + link + ": " + std::strerror(errno);
    return false;
  }
  link_ = link;
  return true;
}

// --- CAN bridge ------------------------------------------------------------------

CanBridge::~CanBridge() {
  if (sock_ >= 0) close(sock_);
}

std::unique_ptr<CanBridge> CanBridge::open(int bus, const std::string &link, std::string &err) {
  std::unique_ptr<CanBridge> b(new CanBridge());
  b->bus_ = bus;
  if (link.rfind("slcan:", 0) == 0) {
    if (!b->pty_.create(link.substr(6), err)) return nullptr;
    return b;
  }
  if (link.rfind("socketcan:", 0) == 0) {
    const std::string iface = link.substr(10);
    if (iface.empty() || iface.size() >= IFNAMSIZ) {
      err = "malformed interface name in '" + link + "'";
      return nullptr;
    }
    b->socketcan_ = true;
    b->sock_ = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, CAN_RAW);
    if (b->sock_ < 0) {
      err = std::string("this kernel offers no CAN sockets: ") + std::strerror(errno);
      return nullptr;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, iface.c_str(), iface.size());
    if (ioctl(b->sock_, SIOCGIFINDEX, &ifr) < 0) {
      err = "no CAN interface " + iface + ": " + std::strerror(errno);
      return nullptr;
    }
    struct sockaddr_can addr;
    std::memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(b->sock_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
      err = "cannot bind to " + iface + ": " + std::strerror(errno);
      return nullptr;
    }
    return b;
  }
  err = "unknown bridge '" + link + "' (slcan:PATH or socketcan:IFACE)";
  return nullptr;
}

int CanBridge::fd() const { return socketcan_ ? sock_ : pty_.fd(); }

void CanBridge::inject(const sim::CanFrame &f, const OutsideLog &log) {
  // A frame that never completes (a shorted bus) must not hold a place for
  // ever; the bus queue is bounded far below this.
  if (own_.size() >= 256) own_.pop_front();
  own_.push_back(f);
  log("can" + std::to_string(bus_) + " " + sim::format_frame(f));
  sim::can_bus(bus_).send(f);
}

bool CanBridge::pump(const OutsideLog &log) {
  if (socketcan_) {
    for (;;) {
      struct can_frame cf;
      const ssize_t n = read(sock_, &cf, sizeof cf);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      if (n != static_cast<ssize_t>(sizeof cf)) continue;
      sim::CanFrame f;
      if (from_socketcan(cf, f)) inject(f, log);
    }
  }
  char buf[512];
  for (;;) {
    const ssize_t n = read(pty_.fd(), buf, sizeof buf);
    if (n <= 0) return n == 0 || errno == EAGAIN || errno == EINTR || errno == EIO;
    std::vector<sim::CanFrame> frames;
    const std::string answer = slcan_.feed(buf, static_cast<size_t>(n), frames);
    if (!answer.empty()) (void)!write(pty_.fd(), answer.data(), answer.size());
    for (const sim::CanFrame &f : frames) inject(f, log);
  }
}

void CanBridge::deliver(const sim::CanFrame &f) {
  if (socketcan_) {
    struct can_frame cf;
    to_socketcan(f, cf);
    (void)!write(sock_, &cf, sizeof cf);
    return;
  }
  if (!slcan_.is_open()) return;
  const std::string s = Slcan::encode(f);
  // A client that stops reading loses frames, as on a real adapter.
  (void)!write(pty_.fd(), s.data(), s.size());
}

void CanBridge::on_can(sim::Time, int bus, sim::CanDir dir, const sim::CanFrame &f) {
  if (bus != bus_) return;
  if (dir == sim::CanDir::Rx) {
    for (auto it = own_.begin(); it != own_.end(); ++it) {
      if (it->id == f.id && it->ext == f.ext && it->rtr == f.rtr && it->dlc == f.dlc &&
          std::memcmp(it->data, f.data, 8) == 0) {
        own_.erase(it);
        return;
      }
    }
  }
  deliver(f);
}

// --- Monitor line ----------------------------------------------------------------

bool MonitorBridge::open(const std::string &link, std::string &err) {
  if (link.rfind("pty:", 0) != 0) {
    err = "unknown monitor link '" + link + "' (pty:PATH)";
    return false;
  }
  return pty_.create(link.substr(4), err);
}

bool MonitorBridge::pump(const OutsideLog &log) {
  unsigned char buf[256];
  for (;;) {
    const ssize_t n = read(pty_.fd(), buf, sizeof buf);
    if (n <= 0) return n == 0 || errno == EAGAIN || errno == EINTR || errno == EIO;
    std::string hex = "serial ";
    char h[4];
    for (ssize_t i = 0; i < n; ++i) {
      std::snprintf(h, sizeof h, "%02X", buf[i]);
      hex += h;
    }
    log(hex);
    sim::monitor_line().send(buf, static_cast<size_t>(n));
  }
}

}  // namespace brenlo_tool
