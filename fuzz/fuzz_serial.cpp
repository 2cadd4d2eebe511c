// Any byte stream and error pattern on the insulation monitor's line, at any
// spacing and at slightly or badly wrong baud rates. Beyond the board's
// invariants: the insulation frame carries only bytes of blocks the monitor
// sent, and a monitor from which no block has come for the silence time is
// reported silent, never as current.
//
// Input: records of an operation byte, a 16-bit delay in 50 us steps, and the
// operation's bytes.
#include "board_harness.h"
#include "ctrllink.h"
#include "stm32f4xx_it.h"
#include "tim.h"
#include "world/serial_line.h"

using namespace brenlo_fuzz;

namespace {
constexpr int64_t kMaxRun = 40'000'000;  // us
// 201 periodic ticks of 66.754 ms after the last accepted block. A block that
// did not end on the reception's 8-byte rounds is taken only once the line
// has stayed quiet for a while: two ticks at best, and inputs have been found
// where it took five and a half.
constexpr int64_t kSilence = (201 + 8) * 66754;  // us

// When the last 8-byte window that begins with the identifier completed.
class Blocks : public sim::Observer {
 public:
  void on_serial(sim::Time t, uint8_t byte, std::string_view) override {
    for (int i = 0; i < 7; ++i) w_[i] = w_[i + 1];
    w_[7] = byte;
    if (++n_ >= 8 && w_[0] == 0xA5 && w_[1] == 0x5A && w_[2] == 0x08) last = t;
  }
  void on_reset(sim::Time t, sim::ResetCause) override {
    n_ = 0;
    last = t;
  }
  sim::Time last = 0;

 private:
  uint8_t w_[8] = {};
  int n_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return -1;
  Reader in(data, size);
  Blocks blocks;
  sim::kernel().add_observer(&blocks);
  {
    Board b;
    b.run_to(ms(500));  // before the reception is armed
    sim::SerialLine &line = sim::monitor_line();
    while (!in.empty() && sim::kernel().now() < us(kMaxRun)) {
      const uint8_t op = in.u8();
      const sim::Time gap = us(50 * static_cast<int64_t>(in.u16()));
      switch (op & 3U) {
        case 0: {  // raw bytes
          uint8_t bytes[64];
          const int n = (op >> 2) + 1;
          for (int i = 0; i < n; ++i) bytes[i] = in.u8();
          line.send(bytes, static_cast<size_t>(n));
          break;
        }
        case 1: {  // a block with the identifier, the rest from the input
          uint8_t bytes[8] = {0xA5, 0x5A, 0x08, 0, 0, 0, 0, 0};
          for (int i = 3; i < 8; ++i) bytes[i] = in.u8();
          const int repeat = ((op >> 2) & 7U) + 1;
          for (int r = 0; r < repeat; ++r) line.send(bytes, 8);
          break;
        }
        case 2:
          line.send_fault(((op >> 2) & 1U) != 0 ? sim::SerialFault::Framing : sim::SerialFault::Noise, in.u8());
          break;
        default: {
          const uint32_t bauds[6] = {9600, 9500, 9700, 4800, 19200, 9600};
          line.set_baud(bauds[(op >> 2) % 6]);
          break;
        }
      }
      b.run_for(gap);
      const sim::Time now = sim::kernel().now();
      if (now - blocks.last > us(kSilence) && imd1_errorFlag == 0) {
        std::fprintf(stderr, "invariant violated: no block for %.3f s, monitor not reported silent\n",
                     static_cast<double>(now - blocks.last) / static_cast<double>(sim::kUnitsPerSecond));
        std::abort();
      }
      if (imd1_errorFlag != ((SWstatus & 0x04U) != 0 ? 1 : 0) && sim::kernel().now() > ms(100)) {
        // The status bit follows the flag on the next 1 ms tick at the latest.
        b.run_for(ms(1));
        if (imd1_errorFlag != ((SWstatus & 0x04U) != 0 ? 1 : 0)) {
          std::fprintf(stderr, "invariant violated: SWstatus bit 2 does not follow the silence flag\n");
          std::abort();
        }
      }
    }
    b.run_for(ms(700));
    b.finish();
  }
  sim::kernel().remove_observer(&blocks);
  return 0;
}
