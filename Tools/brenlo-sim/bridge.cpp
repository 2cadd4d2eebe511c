/*
 * Carries CAN frames and monitor bytes between the simulated board and outside programs, over
 * pseudo-terminals, Linux CAN sockets or TCP. Input enters through pump(), is parsed into frames
 * and reaches the simulated bus through inject(), which also notes each frame in own_. When the
 * bus reports a received frame, on_can() looks it up there, so that its sender is not sent it
 * back, and deliver() encodes it for the link in use. Frames of TCP clients first wait in a queue
 * per client, from which offer() feeds the bus one at a time. tick() does the work that depends on
 * time: idle limits, close deadlines and input that waited for room.
 */
#include "bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scenario.h"

#include "core/kernel.h"
#include "world/can_bus.h"
#include "world/serial_line.h"

namespace brenlo_tool {

namespace {

// The result is stored only once all n characters have proved to be hex digits, so a failed call
// leaves out as it was. The callers ask for at most eight digits, which is what 32 bits can hold.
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

// CR accepts a command and BEL refuses it, as serial-line CAN clients expect.
constexpr char kOk[] = "\r";
constexpr char kRefused[] = "\a";
}  // namespace

// --- serial-line CAN -------------------------------------------------------------

std::string Slcan::feed(const char *data, size_t n, std::vector<sim::CanFrame> &frames) {
  // buf_ outlives the call, so a command split over two reads is joined: "t12" and then "30\r" run
  // as t1230. An empty line is skipped, which lets CR LF count as one line end.
  std::string answer;
  for (size_t i = 0; i < n; ++i) {
    const char c = data[i];
    if (c == '\r' || c == '\n') {
      if (!buf_.empty() && !runaway_) answer += command(buf_, frames);
      buf_.clear();
      runaway_ = false;
      continue;
    }
    if (runaway_) continue;
    // A line of exactly kMaxCommand characters still runs if its end comes next; one more
    // character makes it a runaway.
    if (buf_.size() >= kMaxCommand) {
      // A runaway line: refuse it once and drop the rest up to its end,
      // holding none of it.
      answer += kRefused;
      buf_.clear();
      runaway_ = true;
      ++overlong_;
      continue;
    }
    buf_.push_back(c);
  }
  return answer;
}

// Runs one line, without its end, and returns the reply. What is allowed depends on the channel: O
// and L need it closed and the rate accepted, S, Z, M and m need it closed, and F and the four
// send commands need it open.
std::string Slcan::command(const std::string &cmd, std::vector<sim::CanFrame> &frames) {
  const char op = cmd[0];
  switch (op) {
    case 'O':
    case 'L':
      if (cmd.size() != 1 || open_ || !rate_ok_) return kRefused;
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
      rate_ok_ = cmd[1] - '0' == bitrate_code_;
      // A wrong rate also shuts out a later O or L until a matching S arrives. With bitrate_code_
      // at 4, S6 is refused and counted, the channel cannot be opened, and S4 puts that right.
      if (!rate_ok_) {
        ++rate_refusals_;
        refused_code_ = cmd[1] - '0';
      }
      return rate_ok_ ? kOk : kRefused;
    case 's':
      return kRefused;  // bit-timing registers: only the standard rates
    case 'V':
      return cmd.size() == 1 ? "V1013\r" : kRefused;
    case 'v':
      return cmd.size() == 1 ? "v1013\r" : kRefused;
    case 'N':
      return cmd.size() == 1 ? "NB2E1\r" : kRefused;
    case 'F': {
      if (cmd.size() != 1 || !open_) return kRefused;
      // Bit 7 bus error, bit 5 error passive, bit 2 error warning; read
      // and cleared, as on the adapters' controller.
      char buf[8];
      // The short is a present state and not a latched flag, so bit 7 stays set for as long as it
      // lasts. With flags_ at 0x24 on a shorted line the answer is FA4, and the next one is F80.
      std::snprintf(buf, sizeof buf, "F%02X\r", flags_ | (line_short_ ? 0x80 : 0));
      flags_ = 0;
      return buf;
    }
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
      // The digits can hold more than an identifier may: eight make 32 bits where 29 are allowed,
      // three make 12 where 11 are. So T20000000 and t800 are refused here even though they parse.
      if ((ext && id > 0x1FFFFFFFU) || (!ext && id > 0x7FFU)) return kRefused;
      f.id = id;
      f.ext = ext;
      f.rtr = rtr;
      f.dlc = static_cast<uint8_t>(dlc);
      // One character for the command and one for the length digit. In t1232AABB the identifier is
      // at 1 to 3, the length at 4 and the data from 5, so the whole must be 5 + 2 * 2 = 9
      // characters. A remote frame states a length but carries no data.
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
      // The reply says that the line was well formed and taken, not that the frame was sent:
      // pump() injects the collected frames after feed() has returned.
      frames.push_back(f);
      return ext ? "Z\r" : "z\r";
    }
    default:
      return kRefused;
  }
}

// Maps the digit of an S command to its rate, so 4 gives 125. A code outside 0 to 8 gives 0
// instead of reading past the table.
int Slcan::kbit_per_s(int code) {
  static constexpr int kRates[] = {10, 20, 50, 100, 125, 250, 500, 800, 1000};
  return code >= 0 && code <= 8 ? kRates[code] : 0;
}

// Bits add up until an F command reads them, and a kind not named here changes nothing. Bus-off
// sets all three, 0x80 | 0x20 | 0x04 = 0xA4.
void Slcan::note_error(std::string_view kind) {
  if (kind == "bit" || kind == "no-ack") flags_ |= 0x80;
  else if (kind == "error-passive") flags_ |= 0x20 | 0x04;
  else if (kind == "bus-off") flags_ |= 0x80 | 0x20 | 0x04;
}

// The reverse of the send commands: a standard frame 0x123 with data AA BB becomes "t1232AABB\r".
// A remote frame keeps its length digit and ends there.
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
  // The flags share one 32-bit word with the identifier: an extended 0x123 becomes 0x80000123, and
  // 0xC0000123 as a remote frame. Masking first keeps stray identifier bits out of the flags.
  out.can_id = f.ext ? ((f.id & CAN_EFF_MASK) | CAN_EFF_FLAG) : (f.id & CAN_SFF_MASK);
  if (f.rtr) out.can_id |= CAN_RTR_FLAG;
  out.len = f.dlc > 8 ? 8 : f.dlc;
  if (!f.rtr) std::memcpy(out.data, f.data, out.len);
}

// Error reports from the kernel are not bus traffic and are turned away. The length is checked
// before it sizes the copy, and out is written only on success.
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

// --- socketcand framing -----------------------------------------------------------

std::string socketcand_frame(sim::Time t, const sim::CanFrame &f) {
  // A standard 0x123 with data AA BB reads "< frame 123 TIME AABB >", where TIME is the simulated
  // time of the frame. The data is one run of digits here, while a client's send gives each byte
  // as a word of its own.
  char buf[48];
  std::snprintf(buf, sizeof buf, f.ext ? "< frame %08X " : "< frame %03X ", f.id);
  std::string s = buf + sim::format_time(t) + " ";
  if (!f.rtr) {
    for (int i = 0; i < f.dlc && i < 8; ++i) {
      std::snprintf(buf, sizeof buf, "%02X", f.data[i]);
      s += buf;
    }
  }
  return s + " >";
}

namespace {
// The tokens are views into s, so the string behind it must outlive them. Runs of spaces make no
// empty tokens. Nothing but a space separates, so "<send" is one token and not two.
std::vector<std::string_view> tokens_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Takes the whole token, of any length up to max_digits, so "7" and "07" give the same value. As
// with hex_number(), out changes only on success.
bool hex_token(std::string_view t, size_t max_digits, uint32_t &out) {
  if (t.empty() || t.size() > max_digits) return false;
  uint32_t v = 0;
  for (char c : t) {
    const int h = sim::hex_digit(c);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  out = v;
  return true;
}
}  // namespace

bool socketcand_send(std::string_view element, sim::CanFrame &out) {
  const std::vector<std::string_view> t = tokens_of(element);
  // < send ID LEN B... >
  if (t.size() < 5 || t.front() != "<" || t.back() != ">" || t[1] != "send") return false;
  uint32_t id = 0, len = 0;
  // The length must be decoded before the token count can be judged, which the order of these
  // tests ensures. "< send 123 2 AA BB >" has 5 + 2 = 7 tokens.
  if (!hex_token(t[2], 8, id) || !hex_token(t[3], 1, len) || len > 8 || t.size() != 5 + len) return false;
  sim::CanFrame f;
  // As socketcand reads it: more than three digits make an extended
  // identifier.
  f.ext = t[2].size() > 3 || id > 0x7FF;
  // Up to eight digits were let through, which reach 0xFFFFFFFF, but an extended identifier ends
  // at 29 bits.
  if (id > 0x1FFFFFFF) return false;
  f.id = id;
  f.dlc = static_cast<uint8_t>(len);
  for (uint32_t i = 0; i < len; ++i) {
    uint32_t b = 0;
    if (!hex_token(t[4 + i], 2, b)) return false;
    f.data[i] = static_cast<uint8_t>(b);
  }
  out = f;
  return true;
}

// Only the directory is resolved. Resolving the last part as well would follow an existing link to
// its target and lose the link's own name. With /tmp as working directory, "can0" gives /tmp/can0.
// If the directory cannot be resolved, the path comes back unchanged.
std::string absolute_link_path(const std::string &path) {
  std::string dir = ".", base = path;
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  char resolved[PATH_MAX];
  if (realpath(dir.c_str(), resolved) == nullptr) return path;
  const std::string d = resolved;
  // The root is the one directory that already ends in a slash; without this case "/can0" would
  // become "//can0".
  return (d == "/" ? "" : d) + "/" + base;
}

namespace {
// An abstract socket named after the link: the kernel lets one process at a
// time hold the name and frees it when that process ends, however it ends.
int claim_link(const std::string &link, std::string &err) {
  // Returns the socket that holds the name, -1 with err set when another process holds it, or -2
  // when the guard cannot be had. Hashing the absolute path makes "can0" and "./can0" claim the
  // same name, and keeps that name short enough for sun_path however long the path is.
  const std::string abs = absolute_link_path(link);
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : abs) h = (h ^ c) * 1099511628211ULL;
  char name[64];
  const int n = std::snprintf(name, sizeof name, "brenlo-sim-link-%016llx", static_cast<unsigned long long>(h));
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -2;
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A zero first byte marks an abstract name on Linux, so the text starts at index 1. The length
  // must count that byte and the text and no more, because trailing zeros would become part of the
  // name.
  std::memcpy(addr.sun_path + 1, name, static_cast<size_t>(n));
  const socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), len) != 0) {
    close(fd);
    if (errno == EADDRINUSE) {
      err = link + " is the link of another brenlo-sim serve that is still running; stop it or choose another path";
      return -1;
    }
    return -2;  // no abstract sockets here: go on without the guard
  }
  return fd;
}

// Monotonic, so a change of the system's date cannot shorten or stretch the deadlines measured
// with it.
int64_t wall_now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

// --- Pseudo-terminals ------------------------------------------------------------

Pty::~Pty() {
  // link_ is set at the very end of create(), so a create() that failed removes nothing here.
  if (!link_.empty()) {
    // Only our own link goes; someone may have replaced it meanwhile.
    char target[256];
    const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
    if (n > 0 && slave_name_ == std::string(target, static_cast<size_t>(n))) unlink(link_.c_str());
  }
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
  // Released after the link has been dealt with, so that a new holder of the name does not put up
  // its link while this one is still being removed.
  if (claim_ >= 0) close(claim_);
}

// The path is left alone until the terminal is fully set up, so most failures keep an earlier link
// in place. What was opened before a failure stays in the members, and the destructor closes it.
bool Pty::create(const std::string &link, std::string &err) {
  if (link.empty()) {
    err = "a pseudo-terminal needs a path for its link";
    return false;
  }
  struct stat st;
  // lstat() looks at the link itself and not at its target, so a stale link that points nowhere is
  // still recognised and may be replaced, while a file or directory is refused.
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    err = link + " exists and is not a symbolic link; not replacing it";
    return false;
  }
  claim_ = claim_link(link, err);
  // Only -1 stops here; with -2 the terminal is made without the guard.
  if (claim_ == -1) return false;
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
  // Held open for the life of the bridge: without any open slave, reads on the master fail with
  // EIO on Linux each time the client closes its end. O_NOCTTY keeps the terminal from becoming
  // this process's controlling one.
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
  // The pump() methods read until nothing is left, and on a blocking master that last read would
  // stop the simulation.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  // symlink() does not replace an existing path, so an old link has to go first.
  if (lstat(link.c_str(), &st) == 0) unlink(link.c_str());
  if (symlink(name, link.c_str()) != 0) {
    err = "cannot create the link " + link + ": " + std::strerror(errno);
    return false;
  }
  link_ = link;
  return true;
}

// --- CAN bridge ------------------------------------------------------------------

namespace {
constexpr size_t kMaxClientInput = 4096;
// What one client gets read at a time: the others get their turn as often.
constexpr size_t kReadChunk = 4096;
// python-can reads the answer to `rawmode` with one recv() and wants it
// alone: the first frames wait this long behind it.
constexpr int64_t kGreetingHoldNs = 50'000'000;
// A client cut off gets this long to read why.
constexpr int64_t kCloseGraceNs = 1'000'000'000;

std::string address_text(const struct sockaddr *sa) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (sa->sa_family == AF_INET) {
    const auto *in = reinterpret_cast<const struct sockaddr_in *>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (sa->sa_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Unset or empty means the default, and so does a value that is refused. Zero is accepted and
// switches the idle limit off, since tick() applies only a limit above zero.
int64_t idle_from_environment() {
  const char *v = std::getenv("BRENLO_SIM_SOCKETCAND_IDLE");
  if (v == nullptr || *v == '\0') return CanBridge::kIdleNs;
  char *end = nullptr;
  const double s = std::strtod(v, &end);
  // Written as !(s >= 0) so that NaN is refused too. The upper bound keeps the conversion in
  // range: 1e6 s is 1e15 ns, well within 64 bits.
  if (end == v || *end != '\0' || !(s >= 0) || s > 1e6) {
    std::fprintf(stderr, "brenlo-sim: BRENLO_SIM_SOCKETCAND_IDLE=%s is not a number of seconds; using %lld s\n", v,
                 static_cast<long long>(CanBridge::kIdleNs / 1'000'000'000));
    return CanBridge::kIdleNs;
  }
  return static_cast<int64_t>(s * 1e9);
}
}  // namespace

bool loopback_address(const struct sockaddr *sa) {
  if (sa->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const struct in6_addr &a = reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

CanBridge::~CanBridge() {
  if (sock_ >= 0) close(sock_);
  for (Client &c : clients_) {
    if (c.fd >= 0) close(c.fd);
  }
}

// The prefix of link picks the kind of bridge. Each early return destroys b, whose destructor
// closes what was opened so far, so the error paths need no clean-up of the socket.
std::unique_ptr<CanBridge> CanBridge::open(int bus, const std::string &link, std::string &err) {
  std::unique_ptr<CanBridge> b(new CanBridge());
  b->bus_ = bus;
  if (link.rfind("slcan:", 0) == 0) {
    if (!b->pty_.create(link.substr(6), err)) return nullptr;
    return b;
  }
  if (link.rfind("socketcand:", 0) == 0) {
    const std::string addr = link.substr(11);
    // Split at the last colon, so that a host may contain colons itself: "::1:29536" gives host
    // "::1" and port "29536".
    const size_t colon = addr.rfind(':');
    const std::string host = colon == std::string::npos ? "" : addr.substr(0, colon);
    const std::string port = colon == std::string::npos ? "" : addr.substr(colon + 1);
    // The tests for length and digits must come before std::stoi(), which throws on text that is
    // no number or is too large.
    if (host.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
      err = "malformed address in '" + shown(link) + "' (socketcand:HOST:PORT, e.g. socketcand:127.0.0.1:29536)";
      return nullptr;
    }
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
      err = "cannot resolve " + shown(host);
      return nullptr;
    }
    b->link_ = Link::Socketcand;
    b->sock_ = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    // Has to be set before bind(). It lets a restarted program take its port again while old
    // connections are still in TIME_WAIT.
    if (b->sock_ >= 0) setsockopt(b->sock_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (b->sock_ < 0 || bind(b->sock_, res->ai_addr, res->ai_addrlen) != 0 || listen(b->sock_, 16) != 0) {
      err = "cannot listen on " + shown(addr) + ": " + std::strerror(errno);
      freeaddrinfo(res);
      return nullptr;
    }
    freeaddrinfo(res);
    // The port the kernel chose for port 0, and who can reach it.
    struct sockaddr_storage bound;
    socklen_t len = sizeof bound;
    std::memset(&bound, 0, sizeof bound);
    getsockname(b->sock_, reinterpret_cast<struct sockaddr *>(&bound), &len);
    const auto *sa = reinterpret_cast<const struct sockaddr *>(&bound);
    b->where_ = address_text(sa);
    std::fprintf(stderr, "brenlo-sim: can%d: socketcand listening on %s\n", bus, b->where_.c_str());
    if (!loopback_address(sa)) {
      std::fprintf(stderr,
                   "brenlo-sim: warning: can%d: %s is reachable from other hosts, and any client there can "
                   "send on the board's bus; listen on 127.0.0.1 unless that is meant\n",
                   bus, b->where_.c_str());
    }
    b->idle_ns_ = idle_from_environment();
    return b;
  }
  if (link.rfind("socketcan:", 0) == 0) {
    const std::string iface = link.substr(10);
    // The name must be shorter than IFNAMSIZ, so that a zero from the memset() below still ends it
    // after the copy.
    if (iface.empty() || iface.size() >= IFNAMSIZ) {
      err = "malformed interface name in '" + shown(link) + "'";
      return nullptr;
    }
    b->link_ = Link::SocketCan;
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
  err = "unknown bridge '" + shown(link) + "' (slcan:PATH, socketcan:IFACE or socketcand:HOST:PORT)";
  return nullptr;
}

int CanBridge::fd() const { return link_ == Link::Slcan ? pty_.fd() : sock_; }

// With input false, a serial-line or CAN socket link is left out of the poll. TCP clients ignore
// that flag: each is held back by its own full buffer instead.
void CanBridge::poll_fds(std::vector<struct pollfd> &fds, bool input) {
  if (link_ != Link::Socketcand) {
    if (input) fds.push_back({fd(), POLLIN, 0});
    return;
  }
  // Always accepting: past the limit a client is told so, not left hanging.
  fds.push_back({sock_, POLLIN, 0});
  const int64_t now = wall_now_ns();
  for (const Client &c : clients_) {
    if (c.fd < 0) continue;  // gone; its last frames still go
    // A client that leaves is seen even while it is not read.
    short ev = POLLRDHUP;
    // With its buffer full a client is not polled for input, because read_client() would leave the
    // bytes waiting and poll() would return at once again and again. A closing client is still
    // read, so that what it sends can be discarded.
    if (c.closing || c.in.size() < kReadChunk) ev |= POLLIN;
    if (!c.out.empty() && now >= c.hold_until) ev |= POLLOUT;
    fds.push_back({c.fd, ev, 0});
  }
}

// client names the sender, with 0 for the links that have a single peer. The frame is noted before
// it is sent, so that on_can() can find it whenever the report comes.
void CanBridge::inject(const sim::CanFrame &f, uint64_t client) {
  // A frame that never completes (a shorted bus) must not hold a place for
  // ever; the bus queue is bounded far below this.
  if (own_.size() >= 256) own_.pop_front();
  own_.push_back({f, client});
  if (log_) log_("can" + std::to_string(bus_) + " " + sim::format_frame(f));
  sim::can_bus(bus_).send(f);
}

// One frame on the bus's queue at a time: whatever comes next then still
// competes, in its round, by arbitration.
void CanBridge::offer() {
  // A round takes one frame from each client that has any, and the bus gets them in arbitration
  // order. If A holds 0x300 and 0x100 and B holds 0x200, the first round sends 0x200 and then
  // 0x300; A's 0x100 waits for the next round, so a busy client cannot crowd out the others.
  if (link_ != Link::Socketcand || sim::can_bus(bus_).queued() != 0) return;
  if (round_.empty()) {
    for (Client &c : clients_) {
      if (c.frames.empty()) continue;
      round_.push_back({c.frames.front(), c.id});
      c.frames.pop_front();
    }
    if (round_.empty()) return;
    // Last first: the round is taken from the back.
    std::stable_sort(round_.begin(), round_.end(),
                     [](const Own &a, const Own &b) { return sim::arbitration_compare(a.frame, b.frame) > 0; });
  }
  const Own next = round_.back();
  round_.pop_back();
  inject(next.frame, next.client);
}

void CanBridge::accept_clients() {
  for (;;) {
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is
    // asked for again. The loop ends when no connection is waiting.
    const int fd = accept4(sock_, reinterpret_cast<struct sockaddr *>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    const int64_t now = wall_now_ns();
    if (connected() >= kMaxClients) {
      char msg[96];
      const int n = std::snprintf(msg, sizeof msg, "< error too many clients (%zu); try again later >", kMaxClients);
      (void)!send(fd, msg, static_cast<size_t>(n), MSG_NOSIGNAL);
      close(fd);
      ++refused_;
      // Said at most once a second, however hard it is tried.
      if (now - refused_said_at_ >= 1'000'000'000) {
        std::fprintf(stderr, "brenlo-sim: can%d: %zu socketcand clients connected; refused %llu more\n", bus_,
                     kMaxClients, static_cast<unsigned long long>(refused_));
        refused_said_at_ = now;
        refused_ = 0;
      }
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Client c;
    c.fd = fd;
    // Frames name their owner by this number and not by position, because entries in clients_ move
    // when others leave.
    c.id = next_client_++;
    c.name = address_text(reinterpret_cast<const struct sockaddr *>(&peer));
    c.active_at = now;
    c.out = "< hi >";
    clients_.push_back(std::move(c));
    flush(clients_.back());
  }
}

// Appends behind whatever is still unsent, so replies and bus frames keep their order. The limit
// stops a client that does not read from growing its buffer without end.
void CanBridge::answer(Client &c, const std::string &element) {
  if (c.closing) return;
  if (c.out.size() + element.size() > kClientBacklog) {
    cut_off(c, "reads nothing of what it is sent");
    return;
  }
  c.out += element;
  flush(c);
}

void CanBridge::cut_off(Client &c, const std::string &why) {
  // A second cut-off must not move close_by, or the grace time could be extended over and over.
  if (c.closing || c.fd < 0) return;
  std::fprintf(stderr, "brenlo-sim: can%d: socketcand client %s %s; cut off\n", bus_, c.name.c_str(), why.c_str());
  drop(c);
  c.closing = true;
  c.close_by = wall_now_ns() + kCloseGraceNs;
  // The greeting delay is lifted and unsent output replaced, so that the reason is the next thing
  // sent. After the grace time tick() closes the socket whether or not it was read.
  c.hold_until = 0;
  c.in.clear();
  c.out = "< error " + why + "; closing >";
  flush(c);
}

// Its frames not yet on the bus go with it.
void CanBridge::drop(Client &c) {
  c.frames.clear();
  round_.erase(std::remove_if(round_.begin(), round_.end(), [&](const Own &o) { return o.client == c.id; }),
               round_.end());
}

void CanBridge::flush(Client &c) {
  if (c.out.empty() || c.fd < 0 || wall_now_ns() < c.hold_until) return;
  // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
  // default end the process. A short send is normal: only the bytes taken are erased, and the rest
  // waits for the next flush().
  const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
  if (n > 0) c.out.erase(0, static_cast<size_t>(n));
  else if (n < 0 && errno != EAGAIN && errno != EINTR) {
    drop(c);
    // The entry is marked and not erased, because callers hold a reference to it or are walking
    // clients_.
    close(c.fd);
    c.fd = -1;  // gone; removed by the caller
    return;
  }
  if (c.closing && c.out.empty() && !c.shut) {
    // Told; what it still sends is read and dropped until it closes.
    shutdown(c.fd, SHUT_WR);
    c.shut = true;
  }
}

// False when the client has gone.
bool CanBridge::read_client(Client &c, short revents) {
  // On false the caller closes the socket. Whether queued frames survive is decided here: an error
  // or a reset drops them, while an orderly end leaves them for offer().
  if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
    drop(c);  // reset: it never finished what it was saying
    return false;
  }
  // The peer has finished sending, but bytes may still be waiting, so one more read is made before
  // it is let go.
  const bool leaving = (revents & POLLRDHUP) != 0;
  if (!c.closing && c.in.size() >= kReadChunk) {
    // A client that leaves while we hold back its input: the rest of what
    // it sent goes unread.
    return !leaving;
  }
  if ((revents & (POLLIN | POLLRDHUP)) == 0) return true;
  char buf[kReadChunk];
  const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
  if (n == 0) return false;
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return true;
    drop(c);
    return false;
  }
  // Ahead of the line that renews active_at and the parsing, so input from a client already cut
  // off has no effect.
  if (c.closing) return true;
  c.active_at = wall_now_ns();
  c.in.append(buf, static_cast<size_t>(n));
  serve_client(c);
  // Its last words are taken, up to its share; the rest is dropped.
  return !leaving;
}

void CanBridge::serve_client(Client &c) {
  const std::string bus_name = "can" + std::to_string(bus_);
  // Tested on every turn, since any answer may cut the client off or find its socket dead.
  while (!c.closing && c.fd >= 0) {
    // Room is checked before an element is taken out of c.in, so one that finds the queue full
    // stays there and tick() tries it again. full_since starts on the first such visit and is
    // cleared once the input is nearly used up, not merely when one frame leaves. It runs on
    // simulated time, the clock of the bus that drains the queue.
    if (c.frames.size() >= kClientFrames) {
      const sim::Time now = sim::kernel().now();
      if (c.full_since < 0) c.full_since = now;
      if (now - c.full_since > kOverShare) {
        cut_off(c, "sends faster than the bus carries its frames");
      }
      return;
    }
    const size_t open = c.in.find('<');
    if (open == std::string::npos) {
      c.in.clear();
      c.full_since = -1;  // caught up
      return;
    }
    const size_t close_at = c.in.find('>', open);
    if (close_at == std::string::npos) {
      // What stands before the '<' is dropped, and the unfinished element stays for the next read
      // to complete.
      c.in.erase(0, open);
      if (c.in.size() > kMaxClientInput) {
        answer(c, "< error element too long >");
        c.in.clear();
      }
      if (c.in.size() < 64) c.full_since = -1;  // caught up but for a partial element
      return;
    }
    // A copy, because the tokens point into it and its text is erased from c.in on the next line.
    const std::string element = c.in.substr(open, close_at - open + 1);
    c.in.erase(0, close_at + 1);
    const std::vector<std::string_view> t = tokens_of(element);
    const std::string_view cmd = t.size() >= 2 ? t[1] : std::string_view();
    // Opening the bus moves a client from NoBus to Bcm, and rawmode moves it on to Raw, the one
    // mode in which deliver() sends it frames. Sending is allowed in both Bcm and Raw.
    if (cmd == "open") {
      if (c.mode != Client::Mode::NoBus) answer(c, "< error a bus is open already >");
      else if (t.size() != 4 || t[2] != bus_name) answer(c, "< error no bus of that name here; this is " + bus_name + " >");
      else {
        c.mode = Client::Mode::Bcm;
        answer(c, "< ok >");
      }
    } else if (cmd == "echo") {
      answer(c, "< echo >");
    } else if (c.mode == Client::Mode::NoBus) {
      answer(c, "< error open a bus first >");
    } else if (cmd == "rawmode") {
      c.mode = Client::Mode::Raw;
      answer(c, "< ok >");
      // Set after the answer: set before it, the flush() inside answer() would hold back the "< ok
      // >" as well.
      c.hold_until = wall_now_ns() + kGreetingHoldNs;
    } else if (cmd == "bcmmode") {
      c.mode = Client::Mode::Bcm;
      answer(c, "< ok >");
    } else if (cmd == "send") {
      sim::CanFrame f;
      if (socketcand_send(element, f)) {
        c.frames.push_back(f);
        // Offered at once, so that an idle bus need not wait for the end of pump().
        offer();
      } else {
        answer(c, "< error malformed send >");
      }
    } else {
      answer(c, "< error unsupported >");
    }
  }
}

// A client that left in good order keeps its place in the rounds until
// the frames it had sent are on the bus, as if its adapter sent them.
void CanBridge::remove_gone() {
  // Erasing moves the later entries, so pump() and tick() call this after their loops over
  // clients_. A frame already in round_ is a copy with its owner's id and does not need the client
  // any more.
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                [](const Client &c) { return c.fd < 0 && c.frames.empty(); }),
                 clients_.end());
}

size_t CanBridge::connected() const {
  return static_cast<size_t>(
      std::count_if(clients_.begin(), clients_.end(), [](const Client &c) { return c.fd >= 0; }));
}

// Returns false when reading the link fails for good; a lack of data is a normal end. The first
// log passed in is kept, because inject() is also reached from calls that bring none.
bool CanBridge::pump(const OutsideLog &log) {
  if (!log_) log_ = log;
  if (link_ == Link::SocketCan) {
    for (;;) {
      struct can_frame cf;
      const ssize_t n = read(sock_, &cf, sizeof cf);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      if (n != static_cast<ssize_t>(sizeof cf)) continue;
      sim::CanFrame f;
      if (from_socketcan(cf, f)) inject(f, 0);
    }
  }
  if (link_ == Link::Socketcand) {
    accept_clients();
    // Every client's state at once; each is then read once at most.
    std::vector<struct pollfd> fds;
    fds.reserve(clients_.size());
    // A client that has gone still gets a slot: poll() skips a negative descriptor and reports no
    // events for it, so index i means the same client in both vectors.
    for (const Client &c : clients_) fds.push_back({c.fd, POLLIN | POLLRDHUP, 0});
    if (!fds.empty() && poll(fds.data(), static_cast<nfds_t>(fds.size()), 0) < 0) return true;
    for (size_t i = 0; i < fds.size(); ++i) {
      Client &c = clients_[i];
      if (c.fd >= 0 && !read_client(c, fds[i].revents)) {
        close(c.fd);
        c.fd = -1;
      }
      if (c.fd >= 0) flush(c);
    }
    remove_gone();
    offer();
    return true;
  }
  char buf[512];
  // Refreshed before the input is read, so that an F command in it reports the line as it is now.
  slcan_.set_line_short(sim::can_bus(bus_).line() == sim::LineState::Short);
  // Bounded per call, so that a writer that never pauses does not hold up
  // the board or a signal.
  for (int reads = 0; reads < 32; ++reads) {
    // With 32 reads of 512 bytes, a call takes at most 16 KiB; the rest stays in the terminal for
    // the next one.
    const ssize_t n = read(pty_.fd(), buf, sizeof buf);
    if (n <= 0) return n == 0 || errno == EAGAIN || errno == EINTR || errno == EIO;
    std::vector<sim::CanFrame> frames;
    const std::string answer = slcan_.feed(buf, static_cast<size_t>(n), frames);
    if (!answer.empty()) (void)!write(pty_.fd(), answer.data(), answer.size());
    if (slcan_.overlong() != overlong_seen_) {
      overlong_seen_ = slcan_.overlong();
      std::fprintf(stderr, "brenlo-sim: can%d: slcan line longer than %zu characters; dropped\n", bus_,
                   Slcan::kMaxCommand);
    }
    if (slcan_.rate_refusals() != rate_refusals_seen_) say_rate_refused();
    for (const sim::CanFrame &f : frames) inject(f, 0);
  }
  return true;
}

void CanBridge::tick() {
  if (link_ != Link::Socketcand) return;
  const int64_t now = wall_now_ns();
  for (Client &c : clients_) {
    if (c.fd < 0) continue;
    // A client past its deadline is closed, a silent one is cut off, and otherwise waiting input
    // is tried again. Frames still queued keep a client from counting as idle, since it is the bus
    // that makes them wait.
    if (c.closing) {
      if (now >= c.close_by) {
        close(c.fd);
        c.fd = -1;
        continue;
      }
    } else if (idle_ns_ > 0 && c.frames.empty() && now - c.active_at > idle_ns_) {
      char why[64];
      std::snprintf(why, sizeof why, "idle for %g s", static_cast<double>(idle_ns_) / 1e9);
      cut_off(c, why);
    } else if (!c.in.empty()) {
      serve_client(c);  // what waited for room in its queue
    }
    // Sends what the greeting delay or a full socket had held back.
    flush(c);
  }
  remove_gone();
  offer();
}

void CanBridge::deliver(sim::Time t, const sim::CanFrame &f, uint64_t except) {
  if (link_ == Link::SocketCan) {
    struct can_frame cf;
    to_socketcan(f, cf);
    (void)!write(sock_, &cf, sizeof cf);
    return;
  }
  if (link_ == Link::Socketcand) {
    const std::string s = socketcand_frame(t, f);
    int64_t now = 0;
    for (Client &c : clients_) {
      if (c.fd < 0 || c.closing || c.mode != Client::Mode::Raw || c.id == except) continue;
      if (now == 0) now = wall_now_ns();
      // Receiving counts as activity, so a client that only listens is not cut off while the bus
      // has traffic.
      c.active_at = now;
      answer(c, s);
    }
    return;
  }
  if (!slcan_.is_open()) return;
  const std::string s = Slcan::encode(f);
  // A client that stops reading loses frames, as on a real adapter.
  (void)!write(pty_.fd(), s.data(), s.size());
}

void CanBridge::on_can(sim::Time t, int bus, sim::CanDir dir, const sim::CanFrame &f) {
  if (bus != bus_) return;
  // This value means nobody is left out. If client 7 sent the frame, inject() noted it with 7, the
  // Rx report finds that entry, and deliver() skips 7 while other raw clients get it. The board's
  // own frames skip the search and go to all of them.
  uint64_t except = ~0ULL;
  if (dir == sim::CanDir::Rx) {
    for (auto it = own_.begin(); it != own_.end(); ++it) {
      if (it->frame.id == f.id && it->frame.ext == f.ext && it->frame.rtr == f.rtr && it->frame.dlc == f.dlc &&
          std::memcmp(it->frame.data, f.data, 8) == 0) {
        except = it->client;
        // One entry per report: when the same frame was injected twice, the oldest entry goes and
        // the other waits for its own report.
        own_.erase(it);
        break;
      }
    }
    // A serial-line or socket client is the only one: its own frame is
    // not echoed back to it.
    if (except != ~0ULL && link_ != Link::Socketcand) return;
  }
  deliver(t, f, except);
  // The bus's queue has just moved on: the next frame enters now, so that
  // it competes when the bus falls idle.
  offer();
}

void CanBridge::say_rate_refused() {
  // Marked as seen even when nothing is printed, so that pump() does not bring the same refusal up
  // again. The same code is repeated at most once a second, but a different one is reported at
  // once.
  rate_refusals_seen_ = slcan_.rate_refusals();
  const int code = slcan_.refused_code();
  const int64_t now = wall_now_ns();
  if (code == rate_said_code_ && now - rate_said_at_ < 1'000'000'000) return;
  rate_said_code_ = code;
  rate_said_at_ = now;
  std::fprintf(stderr,
               "brenlo-sim: can%d: slcan client asked for %d kbit/s (S%d); the bus runs at %d kbit/s: refused, "
               "the channel stays closed\n",
               bus_, Slcan::kbit_per_s(code), code, Slcan::kbit_per_s(slcan_.bitrate_code()));
}

void CanBridge::on_can_error(sim::Time, int bus, std::string_view kind) {
  if (bus != bus_) return;
  slcan_.note_error(kind);
  // An error may have left the bus queue empty; if not, offer() does nothing.
  offer();
}

// --- Monitor line ----------------------------------------------------------------

bool MonitorBridge::open(const std::string &link, std::string &err) {
  if (link.rfind("pty:", 0) != 0) {
    err = "unknown monitor link '" + link + "' (pty:PATH)";
    return false;
  }
  return pty_.create(link.substr(4), err);
}

// Each read makes one log entry of up to 256 bytes, so 0D 0A is logged as "serial 0D0A". The entry
// is written before the bytes go to the line, so it stands ahead of anything they set off.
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
