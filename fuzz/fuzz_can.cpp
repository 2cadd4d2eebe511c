// Any traffic on both CAN buses against the board in one of its states: any
// identifier, type, length, data and timing, line faults, refused sends,
// outside resets, and the field inputs changing in between. The board must
// keep every invariant.
//
// Input: the state to start from, then CAN records (board_harness.h).
#include "board_harness.h"

using namespace brenlo_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 2048) return -1;
  Reader in(data, size);
  Board &b = begin(in);
  sim::CanFrame last = first_burst();
  while (b.more(in)) {
    b.run_gap(can_record(b, in, last));
    b.check_monitor();
  }
  b.finish();
  return 0;
}
