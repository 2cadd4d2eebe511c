// Every source at once, interleaved in time, against the board in one of its
// states: both CAN buses and their line states, the monitor's bytes and line
// errors, the field inputs, the analogue inputs, outside resets and refused
// operations. The board must keep every invariant.
//
// Input: the state to start from, then records of a source byte followed by
// that source's record (board_harness.h).
#include "board_harness.h"

using namespace brenlo_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return -1;
  Reader in(data, size);
  Board &b = begin(in);
  sim::CanFrame last = first_burst();
  while (b.more(in)) {
    sim::Time gap = 0;
    switch (in.u8() & 3U) {
      case 0:
        gap = can_record(b, in, last);
        break;
      case 1:
        gap = serial_record(in);
        break;
      case 2:
        gap = analog_record(in);
        break;
      default:
        gap = fault_record(b, in);
        break;
    }
    b.run_gap(gap);
    b.check_monitor();
  }
  b.finish();
  return 0;
}
