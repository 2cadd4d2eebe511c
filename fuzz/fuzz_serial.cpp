// Any byte stream and error pattern on the insulation monitor's line, at any
// spacing and at slightly or badly wrong baud rates, against the board in one
// of its states. Beyond the board's invariants: the insulation frame carries
// only bytes of blocks the monitor sent, and a monitor from which no block
// has come for the silence time is reported silent, never as current.
//
// Input: the state to start from, then serial records (board_harness.h).
#include "board_harness.h"

using namespace brenlo_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return -1;
  Reader in(data, size);
  Board &b = begin(in);
  while (b.more(in)) {
    b.run_gap(serial_record(in));
    b.check_monitor();
  }
  b.finish();
  return 0;
}
