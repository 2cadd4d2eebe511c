// `--gdb HOST:PORT`: a GDB remote-protocol server on the emulated core. The
// board waits at its first instruction for a debugger; one debugger at a
// time; one that goes away leaves the board running on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brenlo_tool {

class GdbServer;

class GdbLink {
 public:
  GdbLink();
  ~GdbLink();
  // Listens at HOST:PORT (HOST empty: loopback; PORT 0: any free one, said
  // on standard error) and takes the core. False with a message.
  bool open(const std::string &where, std::string &err);
  // Statements given as `monitor` commands, for the trace.
  void set_log(std::function<void(const std::string &)> log);
  // True while the caller should give up waiting (a stop signal).
  void set_stop(std::function<bool()> stop);
  // Wall time the board was held since the last call, for a pacer.
  int64_t take_held_ns();
  void close();

 private:
  std::unique_ptr<GdbServer> server_;
};

// "regs NAME" for `monitor`: a peripheral's registers by name, or why not.
std::string peripheral_registers(const std::string &name, bool *ok);

}  // namespace brenlo_tool
