/*
 * Turns the debugger's bytes into packets and each packet into a reply. Framer::feed gathers bytes
 * until it returns kPacket; its payload then goes to handle, which chooses a helper by first
 * letter or prefix and reaches the board only through Target. The Reply carries the text to send
 * and what the core does next, and frame wraps that text for the wire. The helpers keep nothing
 * between packets. The XML description, reg_size and reg_count share one register numbering and
 * must change together.
 */
#include "gdb_protocol.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace brenlo_tool::gdb {

namespace {

// The -1 for a character that is not a digit marks the end of a number in parse_hex and an error
// in from_hex.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kHex[] = "0123456789abcdef";

// A hexadecimal number of at most `max_digits` from `s` at `*pos`, up to
// the first character that is not a digit. False for none, or too long.
bool parse_hex(const std::string &s, size_t *pos, uint64_t *out, size_t max_digits) {
  uint64_t v = 0;
  size_t n = 0;
  while (*pos < s.size() && hex_digit(s[*pos]) >= 0) {
    // Leading zeros count as digits too: with a limit of 8, "000000001" fails. On this return *out
    // is left unwritten.
    if (++n > max_digits) return false;
    v = (v << 4) | static_cast<uint64_t>(hex_digit(s[*pos]));
    ++*pos;
  }
  *out = v;
  // Without this test ",4" would pass as address 0, since v starts at 0.
  return n > 0;
}
// Moves on only when c is there, so callers can chain it with the parsers and stop at the first
// mismatch.
bool expect(const std::string &s, size_t *pos, char c) {
  if (*pos >= s.size() || s[*pos] != c) return false;
  ++*pos;
  return true;
}
// "ADDR,LEN" from `pos`; the address 32-bit, the length bounded.
bool parse_range(const std::string &s, size_t *pos, uint32_t *addr, uint32_t *len) {
  uint64_t a = 0, l = 0;
  // Eight hex digits are at most 0xffffffff, so the casts below lose nothing.
  if (!parse_hex(s, pos, &a, 8) || !expect(s, pos, ',') || !parse_hex(s, pos, &l, 8)) return false;
  *addr = static_cast<uint32_t>(a);
  *len = static_cast<uint32_t>(l);
  return true;
}
// The rest of s from pos must be exactly two digits a byte, with nothing after them. pos must not
// be past the end, because the subtraction is unsigned. After a bad digit, out holds only part of
// the data.
bool from_hex(const std::string &s, size_t pos, size_t bytes, std::vector<uint8_t> *out) {
  if (s.size() - pos != 2 * bytes) return false;
  out->resize(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    const int hi = hex_digit(s[pos + 2 * i]), lo = hex_digit(s[pos + 2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}
// Little-endian, as the core keeps its registers.
std::string reg_hex(uint64_t v, int size) {
  std::string out;
  // Lowest byte first: 0x20001000 with size 4 becomes "00100020".
  for (int i = 0; i < size; ++i) {
    const auto b = static_cast<unsigned>((v >> (8 * i)) & 0xFFU);
    out += kHex[b >> 4];
    out += kHex[b & 15U];
  }
  return out;
}
// The inverse of reg_hex, after from_hex: it starts at the highest byte, so 00 10 00 20 gives
// 0x20001000.
uint64_t reg_value(const uint8_t *p, int size) {
  uint64_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// No register has a number in the XML, so GDB counts them in the order written: r0 to r12 are 0 to
// 12, sp, lr, pc and xpsr 13 to 16, msp to control 17 to 22, d0 to d15 23 to 38, fpscr 39. Moving
// a line here renumbers those after it.
std::string build_xml() {
  std::string x =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
      "<architecture>arm</architecture>\n<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
  for (int i = 0; i <= 12; ++i) x += "<reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\"/>\n";
  x +=
      "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n<reg name=\"lr\" bitsize=\"32\"/>\n"
      "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n<reg name=\"xpsr\" bitsize=\"32\"/>\n</feature>\n"
      "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
      "<reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\"/>\n<reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
      "<reg name=\"primask\" bitsize=\"32\"/>\n<reg name=\"basepri\" bitsize=\"32\"/>\n"
      "<reg name=\"faultmask\" bitsize=\"32\"/>\n<reg name=\"control\" bitsize=\"32\"/>\n</feature>\n"
      "<feature name=\"org.gnu.gdb.arm.vfp\">\n";
  for (int i = 0; i < 16; ++i) x += "<reg name=\"d" + std::to_string(i) + "\" bitsize=\"64\" type=\"ieee_double\"/>\n";
  x += "<reg name=\"fpscr\" bitsize=\"32\" group=\"float\"/>\n</feature>\n</target>\n";
  return x;
}

// qXfer:features:read:target.xml:OFFSET,LENGTH
std::string xfer(const std::string &p) {
  static const std::string prefix = "qXfer:features:read:";
  std::string rest = p.substr(prefix.size());
  const size_t colon = rest.find(':');
  if (colon == std::string::npos) return "E00";
  if (rest.substr(0, colon) != "target.xml") return "E00";
  size_t pos = colon + 1;
  uint32_t off = 0, len = 0;
  if (!parse_range(rest, &pos, &off, &len) || pos != rest.size()) return "E00";
  const std::string &xml = target_xml();
  // Nothing is left to read: "l" alone ends the transfer. It also keeps substr below from throwing
  // on an offset past the end.
  if (off >= xml.size()) return "l";
  // Leaves room for the letter in front and the four framing characters: at most 4088 bytes of
  // text go out at a time.
  len = std::min<uint32_t>(len, kMaxPacket - 8);
  const std::string part = xml.substr(off, len);
  // "m" asks the debugger to come back for more, "l" marks the last part. Of a 5000-byte text,
  // offset 0 gives 4088 bytes with "m", and offset 4088 the other 912 with "l".
  return (off + part.size() >= xml.size() ? "l" : "m") + part;
}

std::string read_memory(Target &t, const std::string &p) {
  size_t pos = 1;
  uint32_t addr = 0, len = 0;
  if (!parse_range(p, &pos, &addr, &len) || pos != p.size()) return "E01";
  // The reply must fit the packet size announced.
  if (len > kMaxPacket / 2) return "E01";
  std::vector<uint8_t> buf(len);
  if (!t.read_mem(addr, buf.data(), len)) return "E01";
  std::string out;
  for (uint8_t b : buf) {
    out += kHex[b >> 4];
    out += kHex[b & 15U];
  }
  return out;
}

std::string write_memory(Target &t, const std::string &p, bool binary) {
  size_t pos = 1;
  uint32_t addr = 0, len = 0;
  if (!parse_range(p, &pos, &addr, &len) || !expect(p, &pos, ':') || len > kMaxPacket) return "E01";
  std::vector<uint8_t> data;
  // Framer has already undone the escapes, so an X payload holds one character per byte of memory,
  // where M holds two digits.
  if (binary) {
    if (p.size() - pos != len) return "E01";
    data.assign(p.begin() + static_cast<std::ptrdiff_t>(pos), p.end());
  } else if (!from_hex(p, pos, len, &data)) {
    return "E01";
  }
  return t.write_mem(addr, data.data(), len) ? "OK" : "E01";
}

// One register that cannot be read turns the whole reply into E01; a shorter list would shift the
// values after it.
std::string registers(Target &t) {
  std::string out;
  for (int n = 0; n < reg_count(); ++n) {
    uint64_t v = 0;
    if (!t.read_reg(n, &v)) return "E01";
    out += reg_hex(v, reg_size(n));
  }
  return out;
}

std::string write_registers(Target &t, const std::string &p) {
  size_t total = 0;
  for (int n = 0; n < reg_count(); ++n) total += static_cast<size_t>(reg_size(n));
  std::vector<uint8_t> data;
  // 24 registers of 4 bytes and 16 of 8 make 224 bytes, so exactly 448 digits must follow the G.
  // This is checked before the first register is written.
  if (!from_hex(p, 1, total, &data)) return "E01";
  size_t at = 0;
  for (int n = 0; n < reg_count(); ++n) {
    if (!t.write_reg(n, reg_value(&data[at], reg_size(n)))) return "E01";
    at += static_cast<size_t>(reg_size(n));
  }
  return "OK";
}

std::string one_register(Target &t, const std::string &p, bool write) {
  size_t pos = 1;
  uint64_t n = 0;
  // The number is hexadecimal: "p10" asks for register 16, xpsr. The range check comes before the
  // cast to int and before reg_size.
  if (!parse_hex(p, &pos, &n, 4) || n >= static_cast<uint64_t>(reg_count())) return "E01";
  const int r = static_cast<int>(n);
  if (!write) {
    uint64_t v = 0;
    if (pos != p.size() || !t.read_reg(r, &v)) return "E01";
    return reg_hex(v, reg_size(r));
  }
  std::vector<uint8_t> data;
  // "Pf=01020008" writes 0x08000201 to register 15, the pc.
  if (!expect(p, &pos, '=') || !from_hex(p, pos, static_cast<size_t>(reg_size(r)), &data)) return "E01";
  return t.write_reg(r, reg_value(data.data(), reg_size(r))) ? "OK" : "E01";
}

std::string point(Target &t, const std::string &p) {
  const bool on = p[0] == 'Z';
  size_t pos = 1;
  uint64_t type = 0;
  uint32_t addr = 0, len = 0;
  // "Z0,8000200,2" gives type 0, address 0x8000200 and length 2; z with the same fields takes the
  // point away.
  if (!parse_hex(p, &pos, &type, 1) || !expect(p, &pos, ',') || !parse_range(p, &pos, &addr, &len)) return "E01";
  // Conditions and commands after the kind (`;X...`) are not taken.
  if (pos != p.size()) return "";
  // An empty reply says the type is unknown here, while E01 says that a known type could not be
  // set or cleared.
  if (type > 4) return "";
  return t.set_point(static_cast<int>(type), addr, len, on) ? "OK" : "E01";
}

std::string monitor(Target &t, const std::string &p, std::string *console) {
  const std::string hex = p.substr(6);  // after "qRcmd,"
  // Two digits a character, so a command has at most 1024: "7265736574" is "reset".
  if (hex.size() % 2 != 0 || hex.size() > 2 * 1024) return "E01";
  std::vector<uint8_t> line;
  if (!from_hex(hex, 0, hex.size() / 2, &line)) return "E01";
  // Starts true because a target may write it only on failure. The output goes to the console in
  // both cases, so an error's text is seen too.
  bool ok = true;
  const std::string out = t.monitor(std::string(line.begin(), line.end()), &ok);
  *console = out;
  return ok ? "OK" : "E01";
}

// c, s, vCont;ACTION[:THREAD]...: the first action, for the one thread.
Reply resume(const std::string &p) {
  Reply r;
  char what = p[0];
  size_t pos = 1;
  if (p.rfind("vCont;", 0) == 0) {
    what = p.size() > 6 ? p[6] : '\0';
    pos = p.size();  // no address with vCont
    if (what == 'C' || what == 'S') what = static_cast<char>(what - 'A' + 'a');
  } else if (what == 'C' || what == 'S') {
    // The signal is not delivered: the core has none.
    what = static_cast<char>(what - 'A' + 'a');
    // The address follows the signal number: in "C05;8000200" parsing goes on at index 4. "C05"
    // alone leaves pos at the end, which means no address.
    const size_t semi = p.find(';');
    pos = semi == std::string::npos ? p.size() : semi + 1;
  }
  if (what != 'c' && what != 's') {
    // r.send and r.action keep their defaults, so the debugger gets the error and the core stays
    // halted.
    r.text = "E01";
    return r;
  }
  if (pos < p.size()) {
    uint64_t a = 0;
    if (!parse_hex(p, &pos, &a, 8) || pos != p.size()) {
      r.text = "E01";
      return r;
    }
    r.set_pc = true;
    r.pc = static_cast<uint32_t>(a);
  }
  r.action = what == 'c' ? Reply::kContinue : Reply::kStep;
  r.send = false;
  return r;
}

bool starts(const std::string &p, const char *prefix) { return p.rfind(prefix, 0) == 0; }

}  // namespace

// 23 to 38 are d0 to d15, the only 64-bit registers in the description.
int reg_size(int n) { return n >= 23 && n < 39 ? 8 : 4; }
int reg_count() { return 40; }

// Built once on the first call, so the offsets of successive qXfer reads refer to the same text.
const std::string &target_xml() {
  static const std::string xml = build_xml();
  return xml;
}

// A packet runs through kIdle, kBody (with kEscape after a '}'), kSum1, kSum2 and back to kIdle.
// After kPacket the payload stays until the next '$' clears it, so the caller must use it before
// feeding more.
Framer::Event Framer::feed(uint8_t c) {
  switch (state_) {
    case kIdle:
      // 0x03 interrupts only between packets; inside a body it is data.
      if (c == 0x03) return kInterrupt;
      if (c == '$') {
        payload_.clear();
        sum_ = 0;
        bad_digit_ = false;
        too_long_ = false;
        state_ = kBody;
      }
      // Acknowledgements and noise between packets.
      return kNone;
    case kBody:
    case kEscape:
      if (c == '$') {
        // A packet cut short: the new one counts.
        payload_.clear();
        sum_ = 0;
        too_long_ = false;
        state_ = kBody;
        return kNone;
      }
      // Only an unescaped '#' ends the body; after a '}' it is taken as data.
      if (c == '#' && state_ == kBody) {
        state_ = kSum1;
        return kNone;
      }
      // The checksum covers the bytes as sent, so the '}' and the changed character are both added
      // before the escape is undone. The cast keeps it modulo 256.
      sum_ = static_cast<uint8_t>(sum_ + c);
      if (state_ == kBody && c == '}') {
        state_ = kEscape;
        return kNone;
      }
      // Bytes past the limit are dropped but still summed, so the checksum can be judged at the
      // end.
      if (payload_.size() >= kMaxPacket) {
        too_long_ = true;
      } else {
        // "}]" becomes '}', as 0x5d ^ 0x20 is 0x7d.
        payload_ += static_cast<char>(state_ == kEscape ? (c ^ 0x20) : c);
      }
      state_ = kBody;
      return kNone;
    case kSum1:
      // max turns the -1 of a bad digit into 0 for the shift; bad_digit_ remembers it for the
      // verdict in kSum2.
      given_ = static_cast<uint8_t>(std::max(hex_digit(static_cast<char>(c)), 0) << 4);
      bad_digit_ = hex_digit(static_cast<char>(c)) < 0;
      state_ = kSum2;
      return kNone;
    case kSum2:
      state_ = kIdle;
      bad_digit_ = bad_digit_ || hex_digit(static_cast<char>(c)) < 0;
      given_ = static_cast<uint8_t>(given_ | std::max(hex_digit(static_cast<char>(c)), 0));
      // Tested before the length, so kTooLong is reported only for a packet that arrived intact.
      if (bad_digit_ || given_ != sum_) return kBadChecksum;
      if (too_long_) {
        payload_.clear();
        return kTooLong;
      }
      return kPacket;
  }
  return kNone;
}

// "OK" becomes "$OK#9a" (0x4f + 0x4b), and an empty payload "$#00". '*' is escaped because it
// would start a run-length count in a reply.
std::string frame(const std::string &payload) {
  std::string out = "$";
  uint8_t sum = 0;
  for (char ch : payload) {
    const auto c = static_cast<uint8_t>(ch);
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      out += '}';
      sum = static_cast<uint8_t>(sum + '}');
      const auto e = static_cast<uint8_t>(c ^ 0x20);
      out += static_cast<char>(e);
      sum = static_cast<uint8_t>(sum + e);
    } else {
      out += ch;
      sum = static_cast<uint8_t>(sum + c);
    }
  }
  out += '#';
  out += kHex[sum >> 4];
  out += kHex[sum & 15U];
  return out;
}

std::string to_hex(const std::string &bytes) {
  std::string out;
  for (char ch : bytes) {
    // A plain char may be negative, and b is used as an index.
    const auto b = static_cast<uint8_t>(ch);
    out += kHex[b >> 4];
    out += kHex[b & 15U];
  }
  return out;
}

// Replies that report a failure keep action kStay, so a bad packet never resumes the core.
Reply handle(Target &t, const std::string &p) {
  Reply r;
  if (p.empty()) return r;
  switch (p[0]) {
    case '?':
      r.text = t.stop_reply();
      return r;
    case 'g':
      r.text = p.size() == 1 ? registers(t) : "E01";
      return r;
    case 'G':
      r.text = write_registers(t, p);
      return r;
    case 'p':
    case 'P':
      r.text = one_register(t, p, p[0] == 'P');
      return r;
    case 'm':
      r.text = read_memory(t, p);
      return r;
    case 'M':
    case 'X':
      r.text = write_memory(t, p, p[0] == 'X');
      return r;
    case 'Z':
    case 'z':
      r.text = point(t, p);
      return r;
    case 'c':
    case 's':
    case 'C':
    case 'S':
      return resume(p);
    case 'D':
      // The OK goes with the action, so the caller must send it before closing the connection. k
      // below gets no answer, while vKill does.
      r.text = "OK";
      r.action = Reply::kDetach;
      return r;
    case 'k':
      r.send = false;
      r.action = Reply::kKill;
      return r;
    case 'H':
    case 'T':
      // There is a single thread, so choosing it or asking whether it is alive succeeds whatever
      // the number.
      r.text = "OK";
      return r;
    default:
      break;
  }
  if (starts(p, "qSupported")) {
    char buf[64];
    // %zx because the protocol takes the size in hexadecimal: 4096 is sent as 1000.
    std::snprintf(buf, sizeof buf, "PacketSize=%zx;qXfer:features:read+", kMaxPacket);
    r.text = buf;
  } else if (starts(p, "qXfer:features:read:")) {
    r.text = xfer(p);
  } else if (starts(p, "qRcmd,")) {
    r.text = monitor(t, p, &r.console);
  } else if (p == "qAttached") {
    r.text = "1";
  } else if (p == "qC") {
    // Thread 1 is the same one that qfThreadInfo lists; "l" then ends that list.
    r.text = "QC1";
  } else if (p == "qfThreadInfo") {
    r.text = "m1";
  } else if (p == "qsThreadInfo") {
    r.text = "l";
  } else if (starts(p, "qSymbol")) {
    r.text = "OK";
  } else if (p == "vCont?") {
    r.text = "vCont;c;C;s;S";
  } else if (starts(p, "vCont;")) {
    return resume(p);
  } else if (p == "vKill" || starts(p, "vKill;")) {
    r.text = "OK";
    r.action = Reply::kKill;
  }
  // Anything else: the empty reply, "not supported".
  return r;
}

}  // namespace brenlo_tool::gdb
