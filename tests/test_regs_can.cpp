// The bxCAN controllers' registers, read and written over the bus on the
// firmware's fiber: reset values, what a write keeps, the bits a write of 1
// clears, and the side effects with their timing in virtual time.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include "can_records.h"
#include "core/bus.h"
#include "core/kernel.h"
#include "main.h"
#include "models/bxcan.h"
#include "stm32f407_regs.h"
#include "world/can_bus.h"

namespace {

using sim::Time;

// Drives the simulated CAN controllers through bus reads and writes alone and checks what comes
// back. Each program is handed to run(), which powers the kernel on again and executes it on the
// firmware's fiber, so it starts from reset. Helpers build up the state in layers: clocks, then
// pins, then filters, then initialisation and normal mode, where each layer needs the one before
// it. Most tests walk a table of cases with one run per row. Timing checks read a register one
// time unit before an event is due and again at that moment.
constexpr uint32_t kCan1 = BHAL_CAN1_BASE;
constexpr uint32_t kCan2 = BHAL_CAN2_BASE;
constexpr uint32_t MCR = offsetof(CAN_TypeDef, MCR);
constexpr uint32_t MSR = offsetof(CAN_TypeDef, MSR);
constexpr uint32_t TSR = offsetof(CAN_TypeDef, TSR);
constexpr uint32_t RF0R = offsetof(CAN_TypeDef, RF0R);
constexpr uint32_t RF1R = offsetof(CAN_TypeDef, RF1R);
constexpr uint32_t IER = offsetof(CAN_TypeDef, IER);
constexpr uint32_t ESR = offsetof(CAN_TypeDef, ESR);
constexpr uint32_t BTR = offsetof(CAN_TypeDef, BTR);
// Offset of mailbox 0; the next mailbox lies 16 bytes further, which the abort test uses.
constexpr uint32_t TIR0 = offsetof(CAN_TypeDef, sTxMailBox) + offsetof(CAN_TxMailBox, TIR);
constexpr uint32_t TDTR0 = offsetof(CAN_TypeDef, sTxMailBox) + offsetof(CAN_TxMailBox, TDTR);
constexpr uint32_t TDLR0 = offsetof(CAN_TypeDef, sTxMailBox) + offsetof(CAN_TxMailBox, TDLR);
constexpr uint32_t TDHR0 = offsetof(CAN_TypeDef, sTxMailBox) + offsetof(CAN_TxMailBox, TDHR);
constexpr uint32_t RIR0 = offsetof(CAN_TypeDef, sFIFOMailBox) + offsetof(CAN_FIFOMailBox, RIR);
constexpr uint32_t RDTR0 = offsetof(CAN_TypeDef, sFIFOMailBox) + offsetof(CAN_FIFOMailBox, RDTR);
constexpr uint32_t RDLR0 = offsetof(CAN_TypeDef, sFIFOMailBox) + offsetof(CAN_FIFOMailBox, RDLR);
constexpr uint32_t FMR = offsetof(CAN_TypeDef, FMR);
constexpr uint32_t FM1R = offsetof(CAN_TypeDef, FM1R);
constexpr uint32_t FS1R = offsetof(CAN_TypeDef, FS1R);
constexpr uint32_t FFA1R = offsetof(CAN_TypeDef, FFA1R);
constexpr uint32_t FA1R = offsetof(CAN_TypeDef, FA1R);
constexpr uint32_t F0R1 = offsetof(CAN_TypeDef, sFilterRegister);
constexpr uint32_t F1R1 = offsetof(CAN_TypeDef, sFilterRegister) + sizeof(CAN_FilterRegister);

// Out of reset the core runs on HSI: 16 MHz on APB1. The reset bit timing is
// 8 quanta of one cycle; BRP 15 makes it the buses' 125 kbit/s.
constexpr Time kResetBit = 24;
// BRP 15 divides by 16, so a bit takes 16 * 8 = 128 cycles of 16 MHz, or 8 us, which is 384 time
// units.
constexpr Time kBit = 384;
// The reset timing with only BRP changed. Each field holds one less than its count: TS1 3 and TS2
// 2 give 1 + 4 + 3 = 8 quanta.
constexpr uint32_t kBtr125k = 0x0123000FU;
constexpr uint32_t kApb1Enr = 0x40U;
constexpr uint32_t kCan1En = 1U << 25, kCan2En = 1U << 26;

uint32_t rd(uint32_t base, uint32_t off) {
  // The pattern shows up in a comparison if a read succeeds but stores nothing.
  uint32_t v = 0xDEADBEEFU;
  EXPECT_TRUE(sim::bus_read(base + off, 4, &v)) << std::hex << base + off;
  return v;
}
void wr(uint32_t base, uint32_t off, uint32_t v) { EXPECT_TRUE(sim::bus_write(base + off, v, 4)); }

// Sets `mask`'s bits of an RCC enable register to `bits`.
void enable(uint32_t enr, uint32_t mask, uint32_t bits) {
  // Read, change, write back, so that the other clocks in the register stay as they are. Bits
  // outside the mask must not be passed in, since they would be set too.
  wr(BHAL_RCC_BASE, enr, (rd(BHAL_RCC_BASE, enr) & ~mask) | bits);
}
// Both CAN bits are in the mask, so a controller that is not named is switched off:
// clocks(kCan2En) stops CAN1.
void clocks(uint32_t bits) { enable(kApb1Enr, kCan1En | kCan2En, bits); }

// Exact waits: a probe event at the time asked for.
int g_probe = -1;
void until(Time t) {
  sim::Kernel &k = sim::kernel();
  // The timer is registered once and used again by later waits; its callback is empty because the
  // event only has to end an idle() at the right time.
  if (g_probe < 0) g_probe = k.add_timer([](void *) {}, nullptr);
  // A time already reached returns at once. Otherwise the loop is needed because other events can
  // end idle() earlier.
  if (t <= k.now()) return;
  k.schedule(g_probe, t);
  while (k.now() < t) k.idle();
}
void wait(Time d) { until(sim::kernel().now() + d); }
Time now() { return sim::kernel().now(); }

std::function<void()> g_program;
void entry() {
  if (g_program) g_program();
  // The program runs on a fiber that must not return, so it idles here until the kernel stops
  // running it.
  for (;;) sim::kernel().idle();
}

// States the cases start from, reached through the registers alone.
enum class From { Reset, Init, Normal, FiltersRun };

void go_init(uint32_t base) {
  wr(base, MCR, 0x00010001U);
  // One bit at the reset timing, so this helper is for a controller whose bit timing has not been
  // changed yet.
  wait(kResetBit);
  ASSERT_EQ(rd(base, MSR) & 3U, 1U);
  // Must follow the acknowledgement: the controller takes BTR only in initialisation mode.
  wr(base, BTR, kBtr125k);
}

// Banks 0 (CAN1's) and 14 (CAN2's): one 32-bit mask of zeros each,
// everything to FIFO 0.
void accept_all() {
  // Sets FINIT, which has to come first, as the scale register is refused without it. The last
  // write clears FINIT again so that the filters run.
  wr(kCan1, FMR, 0x2A1C0E01U);
  wr(kCan1, FS1R, 1U | (1U << 14));
  for (uint32_t bank : {0U, 14U}) {
    // Banks are 8 bytes apart, an identifier word and a mask word. A zero mask compares no bit, so
    // any identifier passes. Mask mode and FIFO 0 are the reset settings and are left alone.
    wr(kCan1, F0R1 + 8 * bank, 0);
    wr(kCan1, F0R1 + 8 * bank + 4, 0);
  }
  wr(kCan1, FA1R, 1U | (1U << 14));
  wr(kCan1, FMR, 0x2A1C0E00U);
}

void go_normal(uint32_t base, uint32_t mcr_options = 0) {
  go_init(base);
  // The options go in while initialisation is still requested; the next write keeps them and drops
  // only the request, which starts the way to normal mode.
  wr(base, MCR, 0x00010001U | mcr_options);
  wr(base, MCR, 0x00010000U | mcr_options);
  // Joining the bus takes 11 recessive bits, now at the new timing: 11 * 384 = 4224 units. Traffic
  // on the bus would make it longer.
  wait(11 * kBit);
  ASSERT_EQ(rd(base, MSR) & 3U, 0U);
}

uint32_t port_base(const GPIO_TypeDef *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
// The index of the lowest set bit, so 0x0800 gives 11. The mask must not be zero, for which the
// builtin has no defined result.
uint32_t pin_number(uint32_t mask) { return static_cast<uint32_t>(__builtin_ctz(mask)); }

// A pin in alternate-function mode with function `af`, or (af < 0) an input.
void mux(const GPIO_TypeDef *port, uint32_t pin_mask, int af) {
  const uint32_t base = port_base(port), pin = pin_number(pin_mask);
  const uint32_t moder = rd(base, offsetof(GPIO_TypeDef, MODER)) & ~(3U << (2 * pin));
  // Each pin has two mode bits: 2 selects the alternate function and 0 an input.
  wr(base, offsetof(GPIO_TypeDef, MODER), moder | (af < 0 ? 0U : 2U << (2 * pin)));
  // Four bits per pin, eight pins per register: pin 11 is in the second register, at shift 12.
  const uint32_t afr = offsetof(GPIO_TypeDef, AFR) + 4 * (pin / 8), sh = 4 * (pin % 8);
  wr(base, afr, (rd(base, afr) & ~(0xFU << sh)) | (static_cast<uint32_t>(af < 0 ? 0 : af) << sh));
}

// Both controllers clocked, their pins on the board's AF9.
void reach(From from) {
  clocks(kCan1En | kCan2En);
  // The ports need their clocks before mux() can write their registers.
  enable(0x30U, 3U, 3U);  // GPIOA, GPIOB
  mux(CAN1_RX_GPIO_Port, CAN1_RX_Pin, 9);
  mux(CAN1_TX_GPIO_Port, CAN1_TX_Pin, 9);
  mux(CAN2_RX_GPIO_Port, CAN2_RX_Pin, 9);
  mux(CAN2_TX_GPIO_Port, CAN2_TX_Pin, 9);
  switch (from) {
    case From::Reset:
      break;
    case From::Init:
      go_init(kCan1);
      break;
    case From::Normal:
      // Filters come first, so that they are already running when the controller joins the bus.
      accept_all();
      go_normal(kCan1);
      break;
    case From::FiltersRun:
      // The filters have left their initialisation while the controller itself is still asleep,
      // which is enough to test what they refuse.
      accept_all();
      break;
  }
}

class CanRegs : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::kernel().set_entry(&entry);
    sim::can_bus(1).defaults();
    sim::can_bus(2).defaults();
  }
  void TearDown() override {
    g_program = nullptr;
    // These switches are static and would otherwise carry over into the next test.
    sim::Bxcan::hold_mode_acks(false);
    sim::Bxcan::hold_mailboxes(false);
  }
  static void run(std::function<void()> program) {
    g_program = std::move(program);
    sim::Kernel &k = sim::kernel();
    k.power_on();
    // Runs for 100 ms of virtual time, and a program has to finish within it, since later checks
    // would not be reached. Programs may capture by reference because run() returns only
    // afterwards.
    k.run_until(k.now() + sim::ms(100));
  }
};

// --- Reset values --------------------------------------------------------------------------------

struct ResetCase {
  const char *name;
  uint32_t base, off, value;
};

// Catches a wrong reset value or a register answering at the wrong offset.
const ResetCase kResetCases[] = {
    {"MCR: sleep requested, debug freeze", kCan1, MCR, 0x00010002U},
    {"MSR: asleep, RX recessive", kCan1, MSR, 0x00000C02U},
    {"TSR: three empty mailboxes", kCan1, TSR, 0x1C000000U},
    {"RF0R empty", kCan1, RF0R, 0},
    {"RF1R empty", kCan1, RF1R, 0},
    {"IER", kCan1, IER, 0},
    {"ESR", kCan1, ESR, 0},
    {"BTR: SJW 2, TS2 3, TS1 4, BRP 1", kCan1, BTR, 0x01230000U},
    {"FMR: filter init, CAN2 from bank 14", kCan1, FMR, 0x2A1C0E01U},
    {"FA1R: no bank active", kCan1, FA1R, 0},
    {"CAN2 MCR", kCan2, MCR, 0x00010002U},
    {"CAN2 BTR", kCan2, BTR, 0x01230000U},
    {"CAN2 has no FMR of its own", kCan2, FMR, 0},
};

TEST_F(CanRegs, ResetValues) {
  run([] {
    // Clocks alone, with no mode change or pin set-up, so that the values read are those of reset.
    clocks(kCan1En | kCan2En);
    for (const ResetCase &c : kResetCases) EXPECT_EQ(rd(c.base, c.off), c.value) << c.name;
  });
}

// --- What a write keeps --------------------------------------------------------------------------

struct WriteCase {
  const char *name;
  From from;
  uint32_t base, off, value;
  // The register read back can differ from the one written. This shows effects elsewhere: a master
  // reset through MCR must restore BTR, and a write at CAN2's filter offset must not reach CAN1's.
  uint32_t read_base, read_off, expect;
};

// Each catches a reserved or read-only bit that takes a write, or a
// protected register written outside the mode that opens it.
const WriteCase kWriteCases[] = {
    {"IER keeps only its enables", From::Reset, kCan1, IER, 0xFFFFFFFFU, kCan1, IER, 0x00038F7FU},
    {"ESR: only LEC is software's", From::Reset, kCan1, ESR, 0xFFFFFFFFU, kCan1, ESR, 0x00000070U},
    {"BTR refused outside initialisation", From::Reset, kCan1, BTR, 0xFFFFFFFFU, kCan1, BTR, 0x01230000U},
    {"BTR taken in initialisation", From::Init, kCan1, BTR, 0xFFFFFFFFU, kCan1, BTR, 0xC37F03FFU},
    {"MCR options read back", From::Reset, kCan1, MCR, 0x000100FEU, kCan1, MCR, 0x000100FEU},
    {"MCR debug freeze clears", From::Reset, kCan1, MCR, 0x00000002U, kCan1, MCR, 0x00000002U},
    {"MCR reset bit restores the reset value", From::Init, kCan1, MCR, 0x000080FDU, kCan1, MCR, 0x00010002U},
    {"master reset takes the bit timing back", From::Init, kCan1, MCR, 0x00008000U, kCan1, BTR, 0x01230000U},
    {"MSR status is read-only", From::Reset, kCan1, MSR, 0xFFFFFFE0U, kCan1, MSR, 0x00000C02U},
    {"TSR status is read-only", From::Reset, kCan1, TSR, 0xFFFFFFFFU, kCan1, TSR, 0x1C000000U},
    {"RF0R level is read-only", From::Reset, kCan1, RF0R, 0x00000003U, kCan1, RF0R, 0},
    {"TIR without a request is stored", From::Reset, kCan1, TIR0, 0xFFFFFFFEU, kCan1, TIR0, 0xFFFFFFFEU},
    {"TIR without a request leaves the mailbox empty", From::Reset, kCan1, TIR0, 0xFFFFFFFEU, kCan1, TSR,
     0x1C000000U},
    {"TDTR keeps TGT and DLC", From::Reset, kCan1, TDTR0, 0xFFFFFFFFU, kCan1, TDTR0, 0x0000010FU},
    {"TDLR holds its bytes", From::Reset, kCan1, TDLR0, 0xA5C3E187U, kCan1, TDLR0, 0xA5C3E187U},
    {"FMR keeps its fixed bits, takes the start bank", From::Reset, kCan1, FMR, 0x00001C01U, kCan1, FMR,
     0x2A1C1C01U},
    {"FMR start bank refused outside filter init", From::FiltersRun, kCan1, FMR, 0x00000500U, kCan1, FMR,
     0x2A1C0E00U},
    {"FS1R taken in filter init", From::Reset, kCan1, FS1R, 0xFFFFFFFFU, kCan1, FS1R, 0x0FFFFFFFU},
    {"FS1R refused outside filter init", From::FiltersRun, kCan1, FS1R, 0xFFFFFFFFU, kCan1, FS1R, 0x4001U},
    {"FM1R refused outside filter init", From::FiltersRun, kCan1, FM1R, 0xFFFFFFFFU, kCan1, FM1R, 0},
    {"FFA1R taken in filter init", From::Reset, kCan1, FFA1R, 0xFFFFFFFFU, kCan1, FFA1R, 0x0FFFFFFFU},
    {"FA1R taken at any time", From::FiltersRun, kCan1, FA1R, 0xFFFFFFFFU, kCan1, FA1R, 0x0FFFFFFFU},
    {"an active bank's registers refused outside filter init", From::FiltersRun, kCan1, F0R1, 0x12345678U,
     kCan1, F0R1, 0},
    {"an inactive bank's registers taken outside filter init", From::FiltersRun, kCan1, F1R1, 0x12345678U,
     kCan1, F1R1, 0x12345678U},
    {"CAN2's filter offsets are reserved", From::Reset, kCan2, FA1R, 0x00000001U, kCan2, FA1R, 0},
    {"CAN2's filter offsets do not reach CAN1's banks", From::Reset, kCan2, FA1R, 0x00000001U, kCan1, FA1R, 0},
};

TEST_F(CanRegs, WritesKeepWhatTheRegisterTakes) {
  for (const WriteCase &c : kWriteCases) {
    SCOPED_TRACE(c.name);
    run([&c] {
      reach(c.from);
      wr(c.base, c.off, c.value);
      // Where a write is refused, the expected value is what reach() left: FS1R stays 0x4001,
      // banks 0 and 14 from accept_all().
      EXPECT_EQ(rd(c.read_base, c.read_off), c.expect);
    });
  }
}

// --- Write 1 to clear ----------------------------------------------------------------------------

enum class Flags { FrameSent, FifoOverrun, AckError };

void raise(Flags f) {
  reach(From::Reset);
  accept_all();
  switch (f) {
    case Flags::FrameSent:
      go_normal(kCan1);
      wr(kCan1, TDTR0, 0);
      // A standard identifier sits at bit 21, and bit 0 requests transmission. The frame has no
      // data, so 1 ms, or 125 bits, is ample.
      wr(kCan1, TIR0, (0x123U << 21) | 1U);
      wait(sim::ms(1));
      break;
    case Flags::FifoOverrun:
      go_normal(kCan1);
      // The FIFO holds three frames and nothing releases them, so the fourth overruns it: level 3,
      // FULL and FOVR make 0x1B.
      for (const char *t : {"101#01", "102#02", "103#03", "104#04"}) sim::can_bus(1).send(brenlo_test::frame(t));
      wait(sim::ms(2));
      break;
    case Flags::AckError:
      // Set before the controller joins. This helper does not put the line back, and the AckError
      // cases stand last in their table.
      sim::can_bus(1).set_line(sim::LineState::NoAck);
      go_normal(kCan1, 1U << 4);  // no automatic retransmission: one attempt
      // ERRI is raised only through enabled sources, so both the last-error-code enable and the
      // general error enable are needed for MSR to show it.
      wr(kCan1, IER, (1U << 11) | (1U << 15));
      wr(kCan1, TDTR0, 0);
      wr(kCan1, TIR0, (0x123U << 21) | 1U);
      wait(sim::ms(1));
      break;
  }
}

struct ClearCase {
  const char *name;
  Flags flags;
  // One row traced: RF0R holds 0x1B, writing 0x08 clears FULL, and 0x13 remains, overrun and level
  // untouched. LEC differs: it is an ordinary writable field, so a write of 0 clears it.
  uint32_t off, before, write, after;
};

// Each catches a flag that a write of 0 clears, a write of 1 misses, or one
// flag's write that clears its neighbours.
const ClearCase kClearCases[] = {
    {"RQCP clears the mailbox's status", Flags::FrameSent, TSR, 0x1C000003U, 0x00000001U, 0x1C000000U},
    {"TXOK alone clears only TXOK", Flags::FrameSent, TSR, 0x1C000003U, 0x00000002U, 0x1C000001U},
    {"zeros clear nothing in TSR", Flags::FrameSent, TSR, 0x1C000003U, 0, 0x1C000003U},
    {"another mailbox's RQCP leaves mailbox 0", Flags::FrameSent, TSR, 0x1C000003U, 0x00000100U, 0x1C000003U},
    {"FOVR clears alone", Flags::FifoOverrun, RF0R, 0x0000001BU, 0x00000010U, 0x0000000BU},
    {"FULL clears alone", Flags::FifoOverrun, RF0R, 0x0000001BU, 0x00000008U, 0x00000013U},
    {"zeros clear nothing in RF0R", Flags::FifoOverrun, RF0R, 0x0000001BU, 0, 0x0000001BU},
    {"ERRI clears with a 1", Flags::AckError, MSR, 0x00000C04U, 0x00000004U, 0x00000C00U},
    {"ERRI stays with a 0", Flags::AckError, MSR, 0x00000C04U, 0, 0x00000C04U},
    {"LEC is cleared by software", Flags::AckError, ESR, 0x00080030U, 0, 0x00080000U},
    {"a failed attempt without retransmission", Flags::AckError, TSR, 0x1C000009U, 0x00000001U, 0x1C000000U},
};

TEST_F(CanRegs, WriteOneToClear) {
  for (const ClearCase &c : kClearCases) {
    SCOPED_TRACE(c.name);
    run([&c] {
      raise(c.flags);
      // Checked first, so that a flag that was never raised cannot pass as one that was cleared.
      EXPECT_EQ(rd(kCan1, c.off), c.before);
      wr(kCan1, c.off, c.write);
      EXPECT_EQ(rd(kCan1, c.off), c.after);
    });
  }
}

// --- Side effects and their timing ---------------------------------------------------------------

struct ModeCase {
  const char *name;
  From from;
  uint32_t mcr;
  // Counted in the timing of the starting state: leaving sleep uses the reset timing, 11 * 24 =
  // 264 units, while after go_init() it is 11 * 384.
  Time delay;      // when the acknowledgement comes
  uint32_t msr;    // INAK and SLAK before it, and after
  uint32_t msr_after;
};

// Catches an acknowledgement that comes early, late or never, and a mode
// change the state diagram has no arrow for.
const ModeCase kModeCases[] = {
    {"sleep to initialisation: one bit", From::Reset, 0x00010001U, kResetBit, 2U, 1U},
    {"sleep to normal: 11 recessive bits", From::Reset, 0x00010000U, 11 * kResetBit, 2U, 0U},
    {"initialisation to normal: 11 recessive bits", From::Init, 0x00010000U, 11 * kBit, 1U, 0U},
    {"initialisation to sleep: one bit", From::Init, 0x00010002U, kBit, 1U, 2U},
};

TEST_F(CanRegs, ModeRequestsAreAcknowledgedAfterTheirBits) {
  for (const ModeCase &c : kModeCases) {
    SCOPED_TRACE(c.name);
    run([&c] {
      reach(c.from);
      wr(kCan1, MCR, c.mcr);
      const Time t0 = now();
      // One unit early the old state must still stand, so an acknowledgement that comes too soon
      // fails as well as a late one.
      until(t0 + c.delay - 1);
      EXPECT_EQ(rd(kCan1, MSR) & 3U, c.msr);
      until(t0 + c.delay);
      EXPECT_EQ(rd(kCan1, MSR) & 3U, c.msr_after);
    });
  }
}

TEST_F(CanRegs, TxrqSendsTheMailboxAndRqcpComesAtTheEndOfTheFrame) {
  run([] {
    reach(From::Normal);
    wr(kCan1, IER, 1U);  // TMEIE
    // Drops any request raised earlier, so that a pending interrupt later can only come from this
    // frame.
    sim::kernel().clear_pending(CAN1_TX_IRQn);
    wr(kCan1, TDTR0, 2U);
    wr(kCan1, TDLR0, 0x0000BBAAU);
    wr(kCan1, TIR0, (0x18FF50E5U << 3) | 4U | 1U);
    const Time t0 = now();
    // The mailbox is the hardware's now: no longer empty, writes refused.
    EXPECT_EQ(rd(kCan1, TSR) & 0x1C0000FFU, 0x18000000U);
    EXPECT_EQ(rd(kCan1, TIR0) & 1U, 1U);
    wr(kCan1, TDLR0, 0x11111111U);
    EXPECT_EQ(rd(kCan1, TDLR0), 0x0000BBAAU);
    sim::CanFrame f = brenlo_test::frame("18FF50E5#AABB");
    // The bus is idle, so the frame starts with the request, and its length in bits, stuffing
    // included, gives the exact end.
    const Time end = t0 + static_cast<Time>(sim::frame_bits(f).to_eof) * kBit;
    until(end - 1);
    EXPECT_EQ(rd(kCan1, TSR) & 0xFFU, 0U);
    EXPECT_NE(rd(kCan1, MSR) & (1U << 8), 0U);  // TXM
    EXPECT_FALSE(sim::kernel().pending(CAN1_TX_IRQn));
    until(end);
    EXPECT_EQ(rd(kCan1, TSR), 0x1C000003U);
    EXPECT_EQ(rd(kCan1, TIR0) & 1U, 0U);
    EXPECT_TRUE(sim::kernel().pending(CAN1_TX_IRQn));
  });
}

TEST_F(CanRegs, RfomReleasesTheOldestFrame) {
  run([] {
    reach(From::Normal);
    wr(kCan1, IER, 1U << 1);  // FMPIE0
    sim::kernel().clear_pending(CAN1_RX0_IRQn);
    sim::can_bus(1).send(brenlo_test::frame("123#0102"));
    sim::can_bus(1).send(brenlo_test::frame("00000456#03"));
    wait(sim::ms(2));
    EXPECT_TRUE(sim::kernel().pending(CAN1_RX0_IRQn));
    EXPECT_EQ(rd(kCan1, RF0R), 2U);
    EXPECT_EQ(rd(kCan1, RIR0), 0x123U << 21);
    EXPECT_EQ(rd(kCan1, RDTR0), 2U);  // DLC 2, filter match index 0
    // The first data byte lies in the lowest byte, so 01 02 reads as 0x0201.
    EXPECT_EQ(rd(kCan1, RDLR0), 0x0201U);
    wr(kCan1, RF0R, 1U << 5);
    EXPECT_EQ(rd(kCan1, RF0R), 1U);  // RFOM reads 0 once done
    EXPECT_EQ(rd(kCan1, RIR0), (0x456U << 3) | 4U);
    EXPECT_EQ(rd(kCan1, RDLR0), 0x03U);
    // Reading alone releases nothing.
    EXPECT_EQ(rd(kCan1, RF0R), 1U);
    sim::kernel().clear_pending(CAN1_RX0_IRQn);
    // The request was cleared just before, so if the release that empties the FIFO pended it
    // again, the last check would show it.
    wr(kCan1, RF0R, 1U << 5);
    EXPECT_EQ(rd(kCan1, RF0R), 0U);
    EXPECT_FALSE(sim::kernel().pending(CAN1_RX0_IRQn));
  });
}

TEST_F(CanRegs, AbrqEmptiesAPendingMailbox) {
  run([] {
    reach(From::Init);  // nothing leaves in initialisation mode
    wr(kCan1, TIR0, (0x123U << 21) | 1U);
    // 0x124 has the higher number and therefore the lower priority, which is what puts LOW on
    // mailbox 1.
    wr(kCan1, TIR0 + 16, (0x124U << 21) | 1U);
    // Two pending: CODE names the free mailbox 2, LOW the lower priority 1.
    EXPECT_EQ(rd(kCan1, TSR), 0x10000000U | (2U << 24) | (1U << 30));
    wr(kCan1, TSR, 1U << 7);
    // The mask leaves out CODE and LOW. Mailboxes 0 and 2 are empty and mailbox 1 still waits:
    // 0x04000000 + 0x10000000, plus RQCP0.
    EXPECT_EQ(rd(kCan1, TSR) & 0x1C0000FFU, 0x14000001U);  // RQCP without TXOK
  });
}

TEST_F(CanRegs, Can2AnswersOnlyWithCan1sClockToo) {
  run([] {
    clocks(kCan2En);
    wr(kCan2, IER, 1U);
    // The access itself succeeds, as rd() checks; without CAN1's clock it just reads as zero.
    EXPECT_EQ(rd(kCan2, MCR), 0U);
    clocks(kCan1En | kCan2En);
    EXPECT_EQ(rd(kCan2, IER), 0U);  // the write went nowhere
    EXPECT_EQ(rd(kCan2, MCR), 0x00010002U);
    clocks(kCan1En);
    EXPECT_EQ(rd(kCan2, MSR), 0U);
  });
}

// --- The pin multiplexer ------------------------------------------------------------------------

struct PinCase {
  const char *name;
  // A negative function makes the pin an input, as mux() defines it.
  int rx_af, tx_af;
  uint32_t tsr;  // mailbox 0 after one attempt without retransmission
  // 0x00080050 is a transmit error count of 8 with error code 5, a dominant bit read back as
  // recessive.
  uint32_t esr;  // LEC and TEC after it
  uint32_t rf0r; // after a node's frame
};

// Catches a controller that reaches the bus around the multiplexer, and one
// whose missing pin fails the wrong way.
const PinCase kPinCases[] = {
    {"both pins on AF9: sent and received", 9, 9, 0x03U, 0, 1U},
    {"TX an input: bit error, still receives", 9, -1, 0x09U, 0x00080050U, 1U},
    {"RX an input: bit error, receives nothing", -1, 9, 0x09U, 0x00080050U, 0},
    {"both on a wrong function", 8, 8, 0x09U, 0x00080050U, 0},
};

TEST_F(CanRegs, FramesReachTheBusOnlyThroughPinsMuxedToTheController) {
  for (const PinCase &c : kPinCases) {
    SCOPED_TRACE(c.name);
    run([&c] {
      reach(From::Reset);
      accept_all();
      // Overrides what reach() set up, before the controller joins the bus.
      mux(CAN2_RX_GPIO_Port, CAN2_RX_Pin, c.rx_af);
      mux(CAN2_TX_GPIO_Port, CAN2_TX_Pin, c.tx_af);
      go_normal(kCan2, 1U << 4);  // NART: one attempt
      wr(kCan2, TIR0, (0x123U << 21) | 1U);
      wait(sim::ms(1));
      EXPECT_EQ(rd(kCan2, TSR) & 0xFFU, c.tsr);
      EXPECT_EQ(rd(kCan2, ESR), c.esr);
      // Sent by another node after the status has been read, so reception is judged separately
      // from the failed attempt.
      sim::can_bus(2).send(brenlo_test::frame("321#01"));
      wait(sim::ms(1));
      EXPECT_EQ(rd(kCan2, RF0R), c.rf0r);
    });
  }
}

TEST_F(CanRegs, AnUnconnectedRxLeavesInitialisationInElevenBitsWhateverTheBusCarries) {
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "RX connected" : "RX unconnected");
    run([connected] {
      reach(From::Reset);
      mux(CAN2_RX_GPIO_Port, CAN2_RX_Pin, connected ? 9 : -1);
      mux(CAN2_TX_GPIO_Port, CAN2_TX_Pin, 9);
      go_init(kCan2);
      const sim::CanFrame f = brenlo_test::frame("1FFFFFFF#0011223344556677");
      sim::can_bus(2).send(f);
      // Lets the frame get under way before the request. Bit stuffing prevents 11 equal bits
      // inside it, so a connected controller must still be waiting 11 bits later.
      wait(kBit);
      wr(kCan2, MCR, 0x00010000U);
      const Time t0 = now();
      until(t0 + 11 * kBit);
      EXPECT_EQ(rd(kCan2, MSR) & 1U, connected ? 1U : 0U);
    });
  }
}

// --- Fault switches ------------------------------------------------------------------------------

TEST_F(CanRegs, HeldAcknowledgementsNeverComeAndFollowOnceReleased) {
  run([] {
    reach(From::Reset);
    sim::Bxcan::hold_mode_acks(true);
    wr(kCan1, MCR, 0x00010001U);
    wait(sim::ms(10));
    EXPECT_EQ(rd(kCan1, MSR) & 3U, 2U);  // still asleep
    sim::Bxcan::hold_mode_acks(false);
    // The held request is not lost: its acknowledgement comes one bit after the release, without a
    // second write.
    wait(kResetBit);
    EXPECT_EQ(rd(kCan1, MSR) & 3U, 1U);
    wr(kCan1, BTR, kBtr125k);
    sim::Bxcan::hold_mode_acks(true);
    wr(kCan1, MCR, 0x00010000U);
    wait(sim::ms(10));
    EXPECT_EQ(rd(kCan1, MSR) & 3U, 1U);  // never joins the bus
    sim::Bxcan::hold_mode_acks(false);
    wait(11 * kBit);
    EXPECT_EQ(rd(kCan1, MSR) & 3U, 0U);
  });
}

TEST_F(CanRegs, HeldMailboxesReadFullAndRefuseRequests) {
  run([] {
    reach(From::Normal);
    sim::Bxcan::hold_mailboxes(true);
    EXPECT_EQ(rd(kCan1, TSR) & 0x1C000000U, 0U);
    wr(kCan1, TIR0, (0x123U << 21) | 1U);
    wait(sim::ms(2));
    EXPECT_EQ(rd(kCan1, TSR) & 0xFFU, 0U);  // nothing was sent
    sim::Bxcan::hold_mailboxes(false);
    // No RQCP either: the request made while the mailboxes were held left no trace.
    EXPECT_EQ(rd(kCan1, TSR), 0x1C000000U);
  });
}

}  // namespace
