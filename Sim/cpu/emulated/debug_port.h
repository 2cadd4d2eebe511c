// A debugger on the emulated core (the GDB server): the narrow interface
// the CPU implements. The core calls the debugger on the firmware's fiber,
// between runs of the engine; while the debugger holds the core nothing else
// runs, so the whole board stands still in virtual time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::emulated {

// Register numbers, in the order of the target description: r0-r12, sp, lr,
// pc, xpsr (4 bytes each), msp, psp, primask, basepri, faultmask, control
// (4 bytes), d0-d15 (8 bytes), fpscr (4 bytes).
enum DebugReg : int {
  kRegSp = 13,
  kRegPc = 15,
  kRegXpsr = 16,
  kRegMsp = 17,
  kRegControl = 22,
  kRegD0 = 23,
  kRegFpscr = 39,
  kRegCount = 40,
};

enum class StopKind { Attach, Interrupt, Breakpoint, Step, Watch };
// Watchpoint kinds as the protocol numbers them.
enum WatchKind : int { kWatchWrite = 2, kWatchRead = 3, kWatchAccess = 4 };

struct DebugStop {
  StopKind kind = StopKind::Attach;
  int watch = 0;           // WatchKind, for StopKind::Watch
  uint32_t data_addr = 0;  // the watched address hit
};

enum class Resume { Continue, Step, PowerOn };

class Debugger {
 public:
  // Between engine runs, while the board runs: true to halt it now.
  virtual bool wants_halt() = 0;
  // The core has halted; returns how it goes on.
  virtual Resume halted(const DebugStop &stop) = 0;

 protected:
  ~Debugger() = default;
};

// One debugger (nullptr: none). Its points are dropped when it goes.
void set_debugger(Debugger *d);

// While halted. Memory goes through the same bus as the image: a peripheral
// read has its side effect.
bool debug_read_reg(int n, uint64_t *v);
bool debug_write_reg(int n, uint64_t v);
bool debug_read_mem(uint32_t addr, uint8_t *out, size_t len);
bool debug_write_mem(uint32_t addr, const uint8_t *in, size_t len);
// Breakpoints anywhere code can be; watchpoints on SRAM and CCM only.
bool debug_set_break(uint32_t addr, bool on);
bool debug_set_watch(int kind, uint32_t addr, uint32_t len, bool on);
void debug_clear_points();
// The kernel's clock brought to the core's (a statement applied while halted
// acts at the core's instant).
void debug_sync_time();

}  // namespace sim::emulated
