// The state gate's hasher (bench/state_gate.h): the gate's busy board from
// power-on, one line a millisecond of virtual time,
//   MS FIRMWARE-HASH REGISTERS-HASH
// or, with --dump MS, every firmware variable and every register as they
// stand at the end of that millisecond, for the first one where two builds
// differ. bench/state_gate.sh runs it on two trees and compares.
//   bench_state_gate [--until SECONDS] [--dump MS]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "state_gate.h"

int main(int argc, char **argv) {
  double until_s = 60;
  long long dump_ms = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--until") == 0 && i + 1 < argc) {
      until_s = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc) {
      dump_ms = std::atoll(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--until SECONDS] [--dump MS]\n", argv[0]);
      return 2;
    }
  }
  try {
    state_gate::FirmwareData firmware;
    state_gate::Registers registers;
    state_gate::Board board;
    board.power_on();
    if (dump_ms >= 0) {
      board.run_until(sim::ms(dump_ms));
      std::printf("# firmware variables at %lld ms\n", dump_ms);
      firmware.dump(stdout);
      std::printf("# registers at %lld ms\n", dump_ms);
      registers.dump(stdout);
      return 0;
    }
    const auto last = static_cast<int64_t>(until_s * 1000.0 + 0.5);
    static char buf[1 << 16];
    std::setvbuf(stdout, buf, _IOFBF, sizeof buf);
    std::printf("%d %016" PRIX64 " %016" PRIX64 "\n", 0, firmware.hash(), registers.hash());
    while (board.ms() < last) {
      board.step();
      std::printf("%" PRId64 " %016" PRIX64 " %016" PRIX64 "\n", board.ms(), firmware.hash(), registers.hash());
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "bench_state_gate: %s\n", e.what());
    return 1;
  }
  return 0;
}
