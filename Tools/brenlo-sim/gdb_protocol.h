// The GDB remote serial protocol, apart from any core: packet framing
// (checksums, escapes, the interrupt byte) and the commands a debugger of a
// Cortex-M4F sends, answered over an abstract target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brenlo_tool::gdb {

// The longest packet payload taken in, as qSupported announces it.
constexpr size_t kMaxPacket = 4096;

// Bytes from the debugger, one at a time, to whole packets.
class Framer {
 public:
  enum Event { kNone, kPacket, kInterrupt, kBadChecksum, kTooLong };
  Event feed(uint8_t c);
  // The last packet's payload, escapes undone.
  const std::string &payload() const { return payload_; }

 private:
  enum State { kIdle, kBody, kEscape, kSum1, kSum2 };
  State state_ = kIdle;
  std::string payload_;
  uint8_t sum_ = 0;
  uint8_t given_ = 0;
  bool bad_digit_ = false;
  bool too_long_ = false;
};

// `$payload#xx` with the characters the protocol reserves escaped.
std::string frame(const std::string &payload);
std::string to_hex(const std::string &bytes);

// What the debugger's target does; the protocol knows registers by the
// numbers of its own target description.
class Target {
 public:
  virtual bool read_reg(int n, uint64_t *v) = 0;
  virtual bool write_reg(int n, uint64_t v) = 0;
  virtual bool read_mem(uint32_t addr, uint8_t *out, size_t len) = 0;
  virtual bool write_mem(uint32_t addr, const uint8_t *in, size_t len) = 0;
  // Z/z types 0 to 4: software and hardware breakpoints, write, read and
  // access watchpoints.
  virtual bool set_point(int type, uint32_t addr, uint32_t len, bool on) = 0;
  // A `monitor` line: its output, with a newline; `*ok` false for an error.
  virtual std::string monitor(const std::string &line, bool *ok) = 0;
  // The reply to `?` and after a resume: S05, T05watch:ADDR; ...
  virtual std::string stop_reply() = 0;

 protected:
  ~Target() = default;
};

struct Reply {
  enum Action { kStay, kContinue, kStep, kDetach, kKill };
  Action action = kStay;
  bool send = true;      // a resume answers with its stop, later
  std::string text;      // the reply's payload
  std::string console;   // `O` output sent before the reply
  bool set_pc = false;   // c ADDR, s ADDR
  uint32_t pc = 0;
};

Reply handle(Target &t, const std::string &packet);

// Register sizes in bytes, in the target description's order.
int reg_size(int n);
int reg_count();
const std::string &target_xml();

}  // namespace brenlo_tool::gdb
