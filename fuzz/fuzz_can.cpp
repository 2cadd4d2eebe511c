// Any traffic on both CAN buses against the booted board: any identifier,
// type, length, data and timing, line faults, refused sends, outside resets,
// and the field inputs changing in between. The board must keep every
// invariant.
//
// Input: one byte of set-up, then records of an operation byte, a 16-bit
// delay in 20 us steps, and the operation's bytes.
#include <cstring>

#include "board_harness.h"
#include "ctrllink.h"
#include "world/can_bus.h"
#include "world/world.h"

using namespace brenlo_fuzz;

namespace {
constexpr sim::Time kGateOpen = 30'100'000;  // us after power-on, just past the gate
constexpr int64_t kMaxRun = 60'000'000;      // us of traffic at most

sim::CanFrame read_frame(uint8_t op, Reader &in) {
  sim::CanFrame f;
  const uint8_t flags = in.u8();
  f.ext = (flags & 1U) != 0;
  f.rtr = (flags & 2U) != 0;
  f.dlc = static_cast<uint8_t>(flags >> 4);  // 9..15 are clipped to 8 by the bus
  switch ((op >> 4) & 3U) {
    case 0:
      f.id = in.u32() & (f.ext ? 0x1FFFFFFFU : 0x7FFU);
      break;
    case 1:  // the command identifier
      f.id = CMD_FRAME_ID;
      f.ext = true;
      break;
    case 2:  // one of the identifiers CAN2's filter lets through as well
      f.id = (static_cast<uint32_t>(in.u8() & 7U) << 26) | (CMD_FRAME_ID & 0x03FFFFFFU);
      f.ext = true;
      break;
    default:  // the board's own identifiers, sent by someone else
      f.id = (in.u8() & 1U) != 0 ? STATUS_FRAME_ID : INSULATION_FRAME_ID;
      f.ext = true;
      break;
  }
  const int n = f.dlc > 8 ? 8 : f.dlc;
  for (int i = 0; i < n; ++i) f.data[i] = in.u8();
  return f;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 2048) return -1;
  Reader in(data, size);
  const uint8_t setup = in.u8();
  Board b;
  if ((setup & 1U) != 0) sim::world().set_input("USER_IN3", false);  // pressed from power-on
  // Traffic from before the gate opens, or from just after.
  b.run_to((setup & 2U) != 0 ? us(kGateOpen - 3'000'000) : us(kGateOpen));
  const sim::Time start = sim::kernel().now();
  sim::CanFrame last;
  last.id = CMD_FRAME_ID;
  last.ext = true;
  last.dlc = 8;
  while (!in.empty() && sim::kernel().now() - start < us(kMaxRun)) {
    const uint8_t op = in.u8();
    const sim::Time gap = us(20 * static_cast<int64_t>(in.u16()));
    const int bus = ((op >> 3) & 1U) != 0 ? 2 : 1;
    switch (op & 7U) {
      case 0:
      case 1:
      case 2:
      case 3:
        last = read_frame(op, in);
        sim::can_bus(bus).send(last);
        break;
      case 4: {
        const sim::LineState s[3] = {sim::LineState::Ok, sim::LineState::NoAck, sim::LineState::Short};
        sim::can_bus(bus).set_line(s[((op >> 4) & 0xFU) % 3]);
        break;
      }
      case 5:
        switch ((op >> 4) & 3U) {
          case 0:
          case 1:  // the emergency stop pressed (low) or released
            sim::world().set_input("USER_IN3", ((op >> 4) & 1U) != 0);
            break;
          case 2: {  // the next sends are refused, as with every mailbox pending
            sim::fail_next("HAL_CAN_AddTxMessage", static_cast<uint32_t>((op >> 6) + 1U));
            const sim::Time now = sim::kernel().now();
            b.check.excuse(now - brenlo_test::InvariantChecker::kAnswerDeadline, now + ms(3000));
            break;
          }
          default:  // a reset from outside
            sim::kernel().external_reset();
            break;
        }
        break;
      case 6: {
        const char *labels[8] = {"USER_IN1", "USER_IN2", "USER_IN4", "USER_IN5",
                                 "USER_IN6", "USER_IN7", "USER_IN8", "USER_IN9"};
        sim::world().set_input(labels[(op >> 4) & 7U], ((op >> 7) & 1U) != 0);
        break;
      }
      default:  // a burst of the last frame, back to back
        for (int i = 0; i <= (op >> 4); ++i) sim::can_bus(bus).send(last);
        break;
    }
    const sim::Time now = sim::kernel().now();
    if (sim::can_bus(2).line() != sim::LineState::Ok) {
      b.check.excuse(now - brenlo_test::InvariantChecker::kAnswerDeadline,
                     now + gap + brenlo_test::InvariantChecker::kAnswerDeadline);
    }
    b.run_for(gap);
  }
  b.run_for(ms(200));
  b.finish();
  return 0;
}
