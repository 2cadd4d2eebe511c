// USART1, DMA2 and ADC2 at register level: each case is a short script of
// bus reads and writes on the firmware's fiber, with virtual time passing
// between them and the outside world (the monitor's line, the analogue
// inputs) driven as the board's surroundings would.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/kernel.h"
#include "core/time.h"
#include "models/dma.h"
#include "models/rcc.h"
#include "stm32f407.h"
#include "stm32f407_dma2_requests.h"
#include "stm32f407_regs.h"
#include "world/analog.h"
#include "world/serial_line.h"

namespace {

using sim::Time;

// Register addresses, from the chip's layouts.
constexpr uint32_t usart(size_t off) { return static_cast<uint32_t>(BHAL_USART1_BASE + off); }
// Addresses are built from offsetof on the device header's structs, so a script names a register
// by its struct member and the bus sees the absolute address, as it would from firmware.
constexpr uint32_t kUSr = usart(offsetof(USART_TypeDef, SR));
constexpr uint32_t kUDr = usart(offsetof(USART_TypeDef, DR));
constexpr uint32_t kUBrr = usart(offsetof(USART_TypeDef, BRR));
constexpr uint32_t kUCr1 = usart(offsetof(USART_TypeDef, CR1));
constexpr uint32_t kUCr2 = usart(offsetof(USART_TypeDef, CR2));
constexpr uint32_t kUCr3 = usart(offsetof(USART_TypeDef, CR3));
constexpr uint32_t kUGtpr = usart(offsetof(USART_TypeDef, GTPR));

constexpr uint32_t dma(size_t off) { return static_cast<uint32_t>(BHAL_DMA2_BASE + off); }
constexpr uint32_t kLisr = dma(offsetof(DMA_TypeDef, LISR));
constexpr uint32_t kHisr = dma(offsetof(DMA_TypeDef, HISR));
constexpr uint32_t kLifcr = dma(offsetof(DMA_TypeDef, LIFCR));
constexpr uint32_t kHifcr = dma(offsetof(DMA_TypeDef, HIFCR));
// The stream number goes through the header's base macro, which wants an unsigned value. The
// offset is counted from the stream's own block and not from the DMA2 base that dma() uses.
constexpr uint32_t stream(int s, size_t off) {
  return static_cast<uint32_t>(BHAL_DMA2_STREAM_BASE(static_cast<unsigned>(s)) + off);
}
constexpr uint32_t kS2Cr = stream(2, offsetof(DMA_Stream_TypeDef, CR));
constexpr uint32_t kS2Ndtr = stream(2, offsetof(DMA_Stream_TypeDef, NDTR));
constexpr uint32_t kS2Par = stream(2, offsetof(DMA_Stream_TypeDef, PAR));
constexpr uint32_t kS2M0ar = stream(2, offsetof(DMA_Stream_TypeDef, M0AR));
constexpr uint32_t kS2M1ar = stream(2, offsetof(DMA_Stream_TypeDef, M1AR));
constexpr uint32_t kS2Fcr = stream(2, offsetof(DMA_Stream_TypeDef, FCR));
constexpr uint32_t kS3Cr = stream(3, offsetof(DMA_Stream_TypeDef, CR));
constexpr uint32_t kS3Ndtr = stream(3, offsetof(DMA_Stream_TypeDef, NDTR));
constexpr uint32_t kS3Par = stream(3, offsetof(DMA_Stream_TypeDef, PAR));
constexpr uint32_t kS3M0ar = stream(3, offsetof(DMA_Stream_TypeDef, M0AR));
constexpr uint32_t kS3Fcr = stream(3, offsetof(DMA_Stream_TypeDef, FCR));
constexpr uint32_t kS7Cr = stream(7, offsetof(DMA_Stream_TypeDef, CR));

// Takes the base as an argument, unlike usart() and dma(), because the cases reach three blocks
// with it: ADC2, ADC1 for the gate case, and the common registers CSR and CCR.
constexpr uint32_t adc(uint32_t base, size_t off) { return static_cast<uint32_t>(base + off); }
constexpr uint32_t kASr = adc(BHAL_ADC2_BASE, offsetof(ADC_TypeDef, SR));
constexpr uint32_t kACr1 = adc(BHAL_ADC2_BASE, offsetof(ADC_TypeDef, CR1));
constexpr uint32_t kACr2 = adc(BHAL_ADC2_BASE, offsetof(ADC_TypeDef, CR2));
constexpr uint32_t kASmpr1 = adc(BHAL_ADC2_BASE, offsetof(ADC_TypeDef, SMPR1));
constexpr uint32_t kASmpr2 = adc(BHAL_ADC2_BASE, offsetof(ADC_TypeDef, SMPR2));
constexpr uint32_t kAHtr = adc(BHAL_ADC2_BASE, offsetof(ADC_TypeDef, HTR));
constexpr uint32_t kALtr = adc(BHAL_ADC2_BASE, offsetof(ADC_TypeDef, LTR));
constexpr uint32_t kASqr1 = adc(BHAL_ADC2_BASE, offsetof(ADC_TypeDef, SQR1));
constexpr uint32_t kASqr2 = adc(BHAL_ADC2_BASE, offsetof(ADC_TypeDef, SQR2));
constexpr uint32_t kASqr3 = adc(BHAL_ADC2_BASE, offsetof(ADC_TypeDef, SQR3));
constexpr uint32_t kADr = adc(BHAL_ADC2_BASE, offsetof(ADC_TypeDef, DR));
constexpr uint32_t kA1Cr1 = adc(BHAL_ADC1_BASE, offsetof(ADC_TypeDef, CR1));
constexpr uint32_t kCsr = adc(BHAL_ADC_COMMON_BASE, offsetof(ADC_Common_TypeDef, CSR));
constexpr uint32_t kCcr = adc(BHAL_ADC_COMMON_BASE, offsetof(ADC_Common_TypeDef, CCR));

constexpr uint32_t kGpioaModer = static_cast<uint32_t>(BHAL_GPIOA_BASE + offsetof(GPIO_TypeDef, MODER));
// AFR is a pair of words and the upper one, 4 bytes on, holds pins 8 to 15 at four bits each. PA10
// is the third of them, so its field starts at bit (10 - 8) * 4 = 8, which is why the cases shift
// the function number by 8.
constexpr uint32_t kGpioaAfrh = static_cast<uint32_t>(BHAL_GPIOA_BASE + offsetof(GPIO_TypeDef, AFR) + 4U);
// Port C has no base of its own here: it lies two port strides after port A.
constexpr uint32_t kGpiocModer =
    static_cast<uint32_t>(BHAL_GPIOA_BASE + 2U * BHAL_GPIO_STRIDE + offsetof(GPIO_TypeDef, MODER));

// Field values the cases write.
constexpr uint32_t kUe = 1U << 13, kRe = 1U << 2, kRxneie = 1U << 5, kIdleie = 1U << 4, kPce = 1U << 10;
// These constants do not carry their register. kRxneie (CR1) and kRxne (SR) are both bit 5, and
// kIdleie and kIdle are both bit 4, so a mix-up compiles and can even pass. Check the register in
// the step when adding a case.
constexpr uint32_t kDmar = 1U << 6, kEie = 1U << 0;
constexpr uint32_t kRxne = 1U << 5, kOre = 1U << 3, kFe = 1U << 1, kPe = 1U << 0, kIdle = 1U << 4;
constexpr uint32_t kTc = 1U << 6, kTxe = 1U << 7;
constexpr uint32_t kEn = 1U << 0, kTeie = 1U << 2, kHtie = 1U << 3, kTcie = 1U << 4, kCirc = 1U << 8;
constexpr uint32_t kMinc = 1U << 10, kPsize16 = 1U << 11, kMsize16 = 1U << 13;
// The channel field is three bits wide at bit 25, so c must be 0 to 7. A value of 8, which
// dma2_channel() returns when there is no route, would spill into bit 28.
constexpr uint32_t chsel(uint32_t c) { return c << 25; }
// Stream 2's flags sit at bit 16 of LISR, stream 3's at bit 22.
constexpr uint32_t s2(uint32_t f) { return f << 16; }
constexpr uint32_t s3(uint32_t f) { return f << 22; }
// Flag positions within one stream's group, before the shift. They have to go through s2() or s3()
// to be compared with LISR or written to LIFCR: kTcif becomes bit 21 for stream 2 and bit 27 for
// stream 3.
constexpr uint32_t kTeif = 1U << 3, kHtif = 1U << 4, kTcif = 1U << 5;
constexpr uint32_t kAdon = 1U << 0, kCont = 1U << 1, kDmaBit = 1U << 8, kEocs = 1U << 10, kAlign = 1U << 11;
// kScan belongs to CR1 and kDmaBit to CR2 although both are bit 8. kSwstart reads back as 0, so a
// check of CR2 after a start expects the value without it.
constexpr uint32_t kSwstart = 1U << 30, kScan = 1U << 8, kOvrie = 1U << 26, kRes10 = 1U << 24;
constexpr uint32_t kEoc = 1U << 1, kStrt = 1U << 4, kOvr = 1U << 5;

// Test RAM as the bus masters see it.
constexpr uint32_t kRam = 0x20001000U;
// The size is part of what the cases test: the restart cases place a buffer on the last four
// bytes, at offset 252, and then ask for more than fits.
constexpr uint32_t kRamSize = 256U;
uint8_t g_ram[kRamSize];
// Stands in for the RAM that bus masters reach. at() answers with a host pointer when the whole
// span lies inside g_ram and with null otherwise, and the transfer error cases depend on that
// null.
struct TestRam final : sim::Memory {
  uint8_t *at(uint32_t addr, uint32_t len) override {
    // The subtraction is unsigned, so an address below kRam wraps to a huge offset and fails the
    // first test too. The length is compared with the room left, not added to the address, so it
    // cannot overflow. At offset 252 a length of 4 passes and 5 gives null.
    return addr - kRam < kRamSize && len <= kRamSize - (addr - kRam) ? g_ram + (addr - kRam) : nullptr;
  }
} g_test_ram;

// Rates at the reset clock tree: PCLK2 = HSI, 16 MHz, 3 units a cycle.
constexpr Time kPclk2Cycle = 3;
// 16,000,000 / 9600 is 1666.67, rounded up to 1667. The receiver's bit is therefore 1667 * 3 =
// 5001 units against the line's 5000, well within tolerance.
constexpr uint32_t kBrr9600 = 1667;  // 16 MHz / 9600
// The receiver's own bit time, used for waits that the receiver measures itself, such as the idle
// time. Character arrival is measured with kChar, which follows the sender's clock.
constexpr Time kOwnBit = kBrr9600 * kPclk2Cycle;
constexpr Time kChar = 50000;  // the monitor's 10-bit frame at 9600 baud
// ADC clock PCLK2 / 2 = 8 MHz: 6 units a cycle; 3 + 12 cycles a conversion.
constexpr Time kAdcCycle = 2 * kPclk2Cycle;
// 15 cycles of 6 units make 90 units. This holds for the reset sampling time and prescaler only;
// cases that write SMPR1 or CCR work out their own time.
constexpr Time kConv = 15 * kAdcCycle;

// The kinds of step a script can hold. A new kind needs a builder below and a branch in
// run_case(), where the fields get their meaning.
enum class Op { W, R, Wait, Send, Fault, Line, Ram, Code, Gate, HoldOff, HoldOn, Start };
// One step of a script. The meaning of a and v depends on op: an address and a value for W and R,
// but a duration, an interrupt number, a RAM index or an on/off flag for others. Only R uses mask.
struct Step {
  Op op;
  uint32_t a = 0;
  uint32_t v = 0;
  uint32_t mask = ~0U;
};
Step W(uint32_t a, uint32_t v) { return {Op::W, a, v}; }
// The value read is masked before the comparison and v is not, so v must have no bits outside
// mask. R(kUSr, 0, kRxne) therefore checks that RXNE is clear and ignores the other bits.
Step R(uint32_t a, uint32_t v, uint32_t mask = ~0U) { return {Op::R, a, v, mask}; }
// The duration is narrowed to 32 bits to fit the step. The waits in these cases stay far below
// that limit: four characters are 200,000 units.
Step Wait(Time dt) { return {Op::Wait, static_cast<uint32_t>(dt)}; }
// Hands a character to the line and takes no virtual time. Several in a row are sent back to back,
// so four of them need a wait of 4 * kChar before the last has arrived.
Step Send(uint8_t b) { return {Op::Send, b}; }
Step SendFramingError() { return {Op::Fault, 0}; }
// Checks, and does not set, whether the interrupt is pending in the kernel at this instant.
Step Line(int irqn, bool raised) { return {Op::Line, static_cast<uint32_t>(irqn), raised ? 1U : 0U}; }
Step Ram(uint32_t index, uint32_t byte) { return {Op::Ram, index, byte}; }
// The inputs count from 1 and the ADC channels of PC0 to PC4 from 10: input 1 arrives on channel
// 10 and input 5 on channel 14, as the scan cases show.
Step Code(int input, uint16_t code) { return {Op::Code, static_cast<uint32_t>(input), code}; }
Step Gate(uint32_t gate, bool on) { return {Op::Gate, gate, on ? 1U : 0U}; }
Step HoldOff(bool on) { return {Op::HoldOff, on ? 1U : 0U}; }
// The two hold switches are static on the DMA model, not part of one stream, so they act until
// they are switched back.
Step HoldOn(bool on) { return {Op::HoldOn, on ? 1U : 0U}; }
// Stream 2 started by the model's method (as a test bench does), `items`
// into test RAM from byte `at`, without interrupt enables.
Step Start(uint32_t at, uint32_t items) { return {Op::Start, at, items}; }

// A script with its label. name and catches are plain pointers and the case does not own them, so
// text built at run time must outlive the run of the table.
struct Case {
  const char *name;
  const char *catches;  // the model fault the case would show
  std::vector<Step> steps;
};

// Reads a full word. A bus that refuses the access is a test failure of its own, and v starts at 0
// so the caller still compares a defined value. A block whose clock is off must still answer,
// since the "no clock" cases come through here and wr().
uint32_t rd(uint32_t a) {
  uint32_t v = 0;
  EXPECT_TRUE(sim::bus_read(a, 4, &v)) << std::hex << a;
  return v;
}
void wr(uint32_t a, uint32_t v) { EXPECT_TRUE(sim::bus_write(a, v, 4)) << std::hex << a; }

// Reads the enable register and changes one bit, so the gates a script switched on earlier stay
// on. A plain write would switch off the port's clock when the peripheral's is enabled.
void set_gate(uint32_t gate, bool on) {
  const uint32_t enr = static_cast<uint32_t>(BHAL_RCC_BASE + BHAL_GATE_OFFSET(gate));
  const uint32_t bit = 1U << BHAL_GATE_BIT(gate);
  const uint32_t v = rd(enr);
  wr(enr, on ? v | bit : v & ~bit);
}

// A wake-up of its own, so that waiting stops at the instant asked for and
// does not run on to the next event.
const int g_wake = sim::kernel().add_timer([](void *) {}, nullptr);

// Lets virtual time pass on the fiber up to an exact instant. idle() can return for another event
// before that, hence the loop; the timer makes sure there is an event at the end itself. The
// checks one unit before and exactly at an edge, as with Wait(kChar - 1) and Wait(1), depend on
// this.
void wait_for(Time dt) {
  sim::Kernel &k = sim::kernel();
  const Time until = k.now() + dt;
  // With no time to pass the loop ends at once, so no wake-up is left scheduled for a later step.
  if (dt > 0) k.schedule(g_wake, until);
  while (k.now() < until) k.idle();
}

// The entry point is a function without arguments, so the case to run and the sign that it
// finished pass between run_table() and the fiber through these two globals.
const Case *g_case = nullptr;
bool g_done = false;

// Plays the script of g_case on the fiber. The checks are EXPECTs, so a failed step is reported
// and the script goes on to the clean-up and g_done at the end; an early return would skip both.
void run_case() {
  const Case &c = *g_case;
  // RAM is cleared for each case, so a byte that reads 0 in a check was not written by the stream.
  // The cases that expect nothing to be moved need this.
  sim::set_bus_memory(&g_test_ram);
  std::memset(g_ram, 0, sizeof g_ram);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step &s = c.steps[i];
    // Names the case and the step in failures, including those reported inside rd() and wr(),
    // whose own text gives just the address.
    SCOPED_TRACE(testing::Message() << c.name << ", step " << i << " (catches: " << c.catches << ")");
    switch (s.op) {
      case Op::W:
        wr(s.a, s.v);
        break;
      case Op::R:
        EXPECT_EQ(rd(s.a) & s.mask, s.v) << std::hex << "at " << s.a;
        break;
      case Op::Wait:
        wait_for(static_cast<Time>(s.a));
        break;
      case Op::Send: {
        const uint8_t b = static_cast<uint8_t>(s.a);
        // The byte is a local that ends with this block, and the step's own field is a 32-bit
        // word, so the line gets the address of a one-byte copy.
        sim::monitor_line().send(&b, 1);
        break;
      }
      case Op::Fault:
        sim::monitor_line().send_fault(sim::SerialFault::Framing);
        break;
      case Op::Line:
        // The expectation is kept as 0 or 1 in v and is compared as a bool with the pending state.
        EXPECT_EQ(sim::kernel().pending(static_cast<int>(s.a)), s.v != 0U) << "line " << s.a;
        break;
      case Op::Ram:
        EXPECT_EQ(g_ram[s.a], s.v) << "RAM byte " << s.a;
        break;
      case Op::Code:
        sim::analog().set_code(static_cast<int>(s.a), static_cast<uint16_t>(s.v));
        break;
      case Op::Gate:
        set_gate(s.a, s.v != 0U);
        break;
      case Op::HoldOff:
        sim::Dma::hold_disabled(s.a != 0U);
        break;
      case Op::HoldOn:
        sim::Dma::hold_enabled(s.a != 0U);
        break;
      case Op::Start:
        // The method gets a host pointer into g_ram, not a bus address, so this start does not go
        // through M0AR. The restart case relies on that difference to tell the two ways of
        // starting apart.
        EXPECT_TRUE(sim::dma2().enable(2, g_ram + s.a, s.v, 0));
        break;
    }
  }
  // The switches are static, so a script that left one on would change the streams of the cases
  // after it. They are released here whatever the script did.
  sim::Dma::hold_disabled(false);
  sim::Dma::hold_enabled(false);
  g_done = true;
}

// The fiber must not return. After the script it idles, so that run_table()'s time can run out.
void entry() {
  run_case();
  for (;;) sim::kernel().idle();
}

// Runs the cases one after another, each from a fresh power-on, with the script on the kernel's
// fiber and this function driving the time. g_case points into the caller's vector, which must
// stay alive and unchanged until the call returns.
void run_table(const std::vector<Case> &cases) {
  sim::Kernel &k = sim::kernel();
  k.set_entry(&entry);
  for (const Case &c : cases) {
    g_case = &c;
    g_done = false;
    k.power_on();
    // The time limit is virtual: 50 ms are 2,400,000 units, or 48 characters on the line. A script
    // whose waits add up to more is cut off and reported as not finished by the check below.
    k.run_until(k.now() + sim::ms(50));
    EXPECT_TRUE(g_done) << c.name << " did not finish";
  }
}

// The set-up most cases start from: clocks on, and the receiver at 9600.
std::vector<Step> with(std::vector<Step> head, const std::vector<Step> &tail) {
  // head is a copy, so the shared set-ups below are not changed when a case adds its own steps to
  // them.
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}
// PA10, the monitor's line, on USART1's alternate function.
const std::vector<Step> kPa10 = {Gate(BHAL_GATE_GPIOA, true), W(kGpioaModer, 2U << 20),
                                 W(kGpioaAfrh, BHAL_AF7_USART1_3 << 8)};
// These lists are built from one another at start-up, in the order they are written, so each must
// stay below the ones it uses. BRR is written before the receiver is enabled, so it never runs
// with a divider of 0.
const std::vector<Step> kUsartOn =
    with(kPa10, {Gate(BHAL_GATE_USART1, true), W(kUBrr, kBrr9600), W(kUCr1, kUe | kRe)});
const std::vector<Step> kDmaOn = {Gate(BHAL_GATE_DMA2, true)};
// Stream 2 on USART1's data register into test RAM, four bytes.
const std::vector<Step> kRxStream =
    with(kUsartOn, {Gate(BHAL_GATE_DMA2, true), W(kS2Par, kUDr), W(kS2M0ar, kRam), W(kS2Ndtr, 4), W(kUCr3, kDmar)});
// Both gates are needed: without the port's clock the MODER write would not take, and a pin that
// is not analogue converts to 0. The value 0x3FF is five two-bit fields of 3.
const std::vector<Step> kAdcOn = {Gate(BHAL_GATE_ADC2, true), Gate(BHAL_GATE_GPIOC, true),
                                            W(kGpiocModer, 0x3FFU)};  // PC0..PC4 analogue

// Runs USART1 against the monitor's line, mostly with checks just before and just at an edge. IDLE
// is due 10.5 of the receiver's bits after a character ends: 10 * 5001 + 2500 = 52,510 units, so
// the cases that only need it set wait 11 bits, 55,011 units. ORE, FE, PE and IDLE go by a read of
// SR followed by one of DR, so the order of the reads in a script is part of the test.
TEST(UsartRegisters, Table) {
  // Three back-to-back characters end at 50,000, 100,000 and 150,000 units. At 105,011 IDLE must
  // still be clear; it comes at 202,510, and the next check is at 205,011. For parity, 0x03 has
  // two ones and passes as even, while 0x01 has one and sets PE. In the overrun case DR still
  // gives 0x11 at the second read, because the later 0x22 is the character that is lost.
  const std::vector<Case> cases = {
      {"reset values", "a wrong reset value (TXE and TC set, the rest clear)",
       {Gate(BHAL_GATE_USART1, true), R(kUSr, kTxe | kTc), R(kUDr, 0), R(kUBrr, 0), R(kUCr1, 0), R(kUCr2, 0),
        R(kUCr3, 0), R(kUGtpr, 0)}},
      {"writable bits", "reserved bits kept, or a control bit dropped",
       {Gate(BHAL_GATE_USART1, true), W(kUBrr, 0xFFFFFFFFU), R(kUBrr, 0xFFFFU), W(kUCr2, 0xFFFFFFFFU),
        R(kUCr2, 0x7F6FU), W(kUCr3, 0xFFFFFFFFU), R(kUCr3, 0x0FFFU), W(kUGtpr, 0xFFFFFFFFU), R(kUGtpr, 0xFFFFU),
        W(kUCr1, 0xFFFFFFFFU), R(kUCr1, 0xBFFFU)}},
      {"no clock", "a block answering without USART1EN",
       {W(kUBrr, 0x1234U), Gate(BHAL_GATE_USART1, true), R(kUBrr, 0)}},
      {"SR: TC is rc_w0, TXE read-only", "TC not cleared by a 0, or TXE writable",
       {Gate(BHAL_GATE_USART1, true), W(kUSr, 0xFFFFFFFFU), R(kUSr, kTxe | kTc), W(kUSr, 0), R(kUSr, kTxe)}},
      {"character at the end of its frame", "RXNE early or late, or DR not the character",
       with(kUsartOn, {Send(0x42), Wait(kChar - 1), R(kUSr, 0, kRxne), Wait(1), R(kUSr, kRxne, kRxne),
                       R(kUDr, 0x42), R(kUSr, 0, kRxne)})},
      {"RXNE cleared by writing 0", "RXNE not rc_w0",
       with(kUsartOn, {Send(0x42), Wait(kChar), W(kUSr, ~kRxne), R(kUSr, 0, kRxne), R(kUDr, 0x42)})},
      {"overrun, cleared by SR then DR", "ORE missing, the later character kept, or ORE cleared by DR alone",
       with(kUsartOn, {Send(0x11), Send(0x22), Wait(2 * kChar), R(kUDr, 0x11), R(kUSr, kOre, kOre | kRxne),
                       R(kUSr, kOre, kOre), R(kUDr, 0x11), R(kUSr, 0, kOre | kRxne)})},
      {"receive interrupt follows RXNE", "the line not raised by RXNE and RXNEIE, or left raised after DR",
       with(kUsartOn, {W(kUCr1, kUe | kRe | kRxneie), Send(0x5A), Wait(kChar - 1), Line(USART1_IRQn, false),
                       Wait(1), Line(USART1_IRQn, true), R(kUDr, 0x5A), Line(USART1_IRQn, false)})},
      {"framing error raises the error interrupt with DMAR", "FE lost, or EIE ignored",
       with(kUsartOn, {W(kUCr3, kEie | kDmar), SendFramingError(), Wait(kChar), R(kUSr, kFe | kRxne, kFe | kRxne),
                       Line(USART1_IRQn, true), R(kUSr, kFe, kFe), R(kUDr, 0), Line(USART1_IRQn, false)})},
      {"idle line one frame after a character", "IDLE never set, set too early, or not cleared by SR then DR",
       with(kUsartOn, {W(kUCr1, kUe | kRe | kIdleie), Send(0x01), Wait(kChar), R(kUDr, 0x01),
                       Wait(10 * kOwnBit + kOwnBit / 2 - 1), R(kUSr, 0, kIdle), Wait(1), R(kUSr, kIdle, kIdle),
                       Line(USART1_IRQn, true), R(kUDr, 0x01), R(kUSr, 0, kIdle), Line(USART1_IRQn, false)})},
      {"IDLE once per quiet line, after a character", "IDLE set again without a new character",
       with(kUsartOn, {W(kUCr1, kUe | kRe | kIdleie), Send(0x01), Wait(kChar + 11 * kOwnBit), R(kUSr, kIdle, kIdle),
                       R(kUDr, 0x01), R(kUSr, 0, kIdle), Wait(3 * kChar), R(kUSr, 0, kIdle),
                       Line(USART1_IRQn, false), Send(0x02), Wait(kChar + 11 * kOwnBit), R(kUSr, kIdle, kIdle),
                       Line(USART1_IRQn, true)})},
      {"IDLE kept by DR alone and by SR alone", "IDLE cleared by one read of DR or of SR without the other",
       with(kUsartOn, {Send(0x01), Wait(kChar), R(kUDr, 0x01), Wait(11 * kOwnBit), R(kUDr, 0x01),
                       R(kUSr, kIdle, kIdle), R(kUSr, kIdle, kIdle), R(kUDr, 0x01), R(kUSr, 0, kIdle)})},
      {"IDLE only after the last of back-to-back characters", "IDLE raised between characters with no gap",
       with(kUsartOn, {Send(0x01), Send(0x02), Send(0x03), Wait(kChar + 11 * kOwnBit), R(kUSr, 0, kIdle),
                       Wait(2 * kChar), R(kUSr, kIdle, kIdle)})},
      {"DR read to clear IDLE takes nothing from the stream",
       "the CPU's read of DR taking a character, or moving the stream, when RXNE is clear",
       with(kRxStream, {W(kUCr1, kUe | kRe | kIdleie), W(kS2Cr, chsel(4) | kMinc | kEn), Send(0x10), Send(0x11),
                        Wait(2 * kChar + 11 * kOwnBit), R(kUSr, kIdle, kIdle | kRxne), R(kUDr, 0x11),
                        R(kUSr, 0, kIdle), R(kS2Ndtr, 2), Send(0x12), Wait(kChar), R(kS2Ndtr, 1), Ram(1, 0x11),
                        Ram(2, 0x12), R(kUSr, 0, kRxne), R(kUDr, 0x12)})},
      {"even parity", "PE not checked, or checked with the wrong sense",
       with(kUsartOn, {W(kUCr1, kUe | kRe | kPce), Send(0x03), Wait(kChar), R(kUSr, 0, kPe), R(kUDr, 0x03),
                       Send(0x01), Wait(kChar), R(kUSr, kPe, kPe), R(kUDr, 0x01), R(kUSr, 0, kPe)})},
      {"wrong rate reads as framing errors", "BRR not setting the receiver's bit time",
       with(kUsartOn, {W(kUBrr, kBrr9600 / 2), Send(0x42), Wait(kChar), R(kUSr, kFe | kRxne, kFe | kRxne)})},
      {"receiver off", "characters received without RE",
       with(kUsartOn, {W(kUCr1, kUe), Send(0x42), Wait(kChar), R(kUSr, 0, kRxne)})},
      {"PA10 an input: the line does not arrive", "the monitor reaching USART1 whatever the pin multiplexer says",
       with(kUsartOn, {W(kGpioaModer, 0), Send(0x42), Wait(kChar), R(kUSr, 0, kRxne)})},
      {"PA10 on another function: the line does not arrive", "any alternate function routing the line",
       with(kUsartOn, {W(kGpioaAfrh, 8U << 8), Send(0x42), Wait(kChar), R(kUSr, 0, kRxne)})},
  };
  run_table(cases);
}

// The receiver's tolerance to the line's rate, oversampling by 16 with one
// stop bit and a whole divider, is 3.75 % either way. The receiver's bit at
// the reset clock is BRR x 3 units; the line's is 5000 (9600 baud), so BRR
// 1607 and 1731 are just inside (+3.71 %, -3.72 %), 1606 and 1732 just
// outside (+3.78 %, -3.77 %).
std::vector<Step> line_at_brr(uint32_t brr, bool framing) {
  // The mask holds both RXNE and FE, so a case without framing also proves that FE is clear. On
  // both sides of the limit the character is received as 0x42; FE is the only difference.
  return with(kUsartOn, {W(kUBrr, brr), Send(0x42), Wait(kChar), R(kUSr, kRxne | (framing ? kFe : 0U), kRxne | kFe),
                         R(kUDr, 0x42)});
}

// In units, 1607 gives a bit of 4821 and 1606 one of 4818, around the limit 5000 / 1.0375 =
// 4819.3. On the other side 1731 gives 5193 and 1732 gives 5196, around 5000 / 0.9625 = 5194.8.
// One step of BRR crosses the limit each time, so these numbers must be worked out again if the
// clock or the line's rate changes.
TEST(UsartRegisters, ToleranceToTheLineRateIsPinnedAtItsBoundary) {
  const char *wider = "a tolerance wider than the manual's 3.75 %";
  const char *narrower = "a tolerance narrower than the manual's 3.75 %";
  const std::vector<Case> cases = {
      {"line 3.71 % slower than the receiver", narrower, line_at_brr(1607, false)},
      {"line 3.78 % slower", wider, line_at_brr(1606, true)},
      {"line 3.72 % faster", narrower, line_at_brr(1731, false)},
      {"line 3.77 % faster", wider, line_at_brr(1732, true)},
  };
  run_table(cases);
}

// Drives stream 2 from USART1 through its registers. The set-up is written before EN, because
// NDTR, PAR, M0AR, FCR and CIRC do not take writes while the stream is enabled; TCIE still does.
// This is also why the "writable bits" case leaves EN out of its value for CR.
TEST(DmaRegisters, Table) {
  // With four bytes, HTIF comes after the second and TCIF after the fourth, when EN falls by
  // itself. In circular mode NDTR is back at 4 at that point, and the fifth character lands on
  // byte 0 and leaves 3. Clearing EN by software after one character keeps NDTR at 3 and also sets
  // TCIF. A bad M0AR or PAR does not stop EN from being set: TEIF comes with the first character.
  const std::vector<Case> cases = {
      {"reset values", "a wrong reset value (FCR 0x21, the rest 0)",
       with(kDmaOn, {R(kLisr, 0), R(kHisr, 0), R(kS2Cr, 0), R(kS2Ndtr, 0), R(kS2Par, 0), R(kS2M0ar, 0),
                     R(kS2M1ar, 0), R(kS2Fcr, 0x21U), R(kS7Cr, 0)})},
      {"writable bits", "reserved or read-only bits taking writes",
       with(kDmaOn, {W(kS2Cr, 0xFFFFFFFEU), R(kS2Cr, 0x0FEFFFFEU), W(kS2Ndtr, 0xFFFFFFFFU), R(kS2Ndtr, 0xFFFFU),
                     W(kS2Fcr, 0xFFFFFFFFU), R(kS2Fcr, 0xA7U), W(kS2M1ar, 0x20000004U), R(kS2M1ar, 0x20000004U),
                     W(kLisr, 0xFFFFFFFFU), R(kLisr, 0), W(kHisr, 0xFFFFFFFFU), R(kHisr, 0)})},
      {"no clock", "a block answering without DMA2EN", {W(kS2Ndtr, 9), Gate(BHAL_GATE_DMA2, true), R(kS2Ndtr, 0)}},
      {"counts down a character at a time, stops at the end", "NDTR not counting, EN not cleared by hardware",
       with(kRxStream,
            {W(kS2Cr, chsel(4) | kMinc | kTcie | kHtie | kEn), R(kS2Cr, kEn, kEn), Send(0x10), Send(0x11), Send(0x12),
             Send(0x13), Wait(kChar - 1), R(kS2Ndtr, 4), Wait(1), R(kS2Ndtr, 3), Ram(0, 0x10), R(kLisr, 0),
             Wait(kChar), R(kLisr, s2(kHtif)), Line(DMA2_Stream2_IRQn, true), Wait(2 * kChar),
             R(kLisr, s2(kHtif | kTcif)), R(kS2Cr, 0, kEn), R(kS2Ndtr, 0), Ram(1, 0x11), Ram(2, 0x12), Ram(3, 0x13),
             R(kUSr, 0, kRxne)})},
      {"LIFCR: a 1 clears that flag only", "flags not write-1-to-clear, or a clear hitting its neighbours",
       with(kRxStream, {W(kS2Cr, chsel(4) | kMinc | kTcie | kHtie | kEn), Send(1), Send(2), Send(3), Send(4),
                        Wait(4 * kChar), R(kLisr, s2(kHtif | kTcif)), W(kLifcr, s2(kTcif)), R(kLisr, s2(kHtif)),
                        Line(DMA2_Stream2_IRQn, true), W(kHifcr, 0xFFFFFFFFU), R(kLisr, s2(kHtif)),
                        W(kLifcr, s2(kHtif)), R(kLisr, 0), Line(DMA2_Stream2_IRQn, false)})},
      {"circular mode reloads NDTR and keeps running", "no reload, or EN cleared in circular mode",
       with(kRxStream, {W(kS2Cr, chsel(4) | kMinc | kCirc | kEn), Send(1), Send(2), Send(3), Send(4), Send(5),
                        Wait(4 * kChar), R(kS2Ndtr, 4), R(kS2Cr, kEn, kEn), Wait(kChar), R(kS2Ndtr, 3), Ram(0, 5)})},
      {"configuration locked while enabled", "NDTR, PAR, M0AR or CIRC taking writes while EN is 1",
       with(kRxStream, {W(kS2Cr, chsel(4) | kMinc | kEn), W(kS2Ndtr, 9), W(kS2Par, 0), W(kS2M0ar, kRam + 8),
                        W(kS2Fcr, 0x07U), W(kS2Cr, chsel(4) | kMinc | kCirc | kTcie | kEn), R(kS2Ndtr, 4),
                        R(kS2Par, kUDr), R(kS2M0ar, kRam), R(kS2Fcr, 0x21U),
                        R(kS2Cr, chsel(4) | kMinc | kTcie | kEn)})},
      {"software disable keeps the count and reports TCIF", "EN not clearing, NDTR lost, or no TCIF",
       with(kRxStream, {W(kS2Cr, chsel(4) | kMinc | kEn), Send(1), Wait(kChar), W(kS2Cr, chsel(4) | kMinc),
                        R(kS2Cr, 0, kEn), R(kS2Ndtr, 3), R(kLisr, s2(kTcif)), Send(2), Wait(kChar), R(kS2Ndtr, 3),
                        R(kUSr, kRxne, kRxne)})},
      {"memory outside RAM is a transfer error", "M0AR not resolved to RAM, or no TEIF",
       with(kRxStream, {W(kS2M0ar, 0x08000000U), W(kS2Cr, chsel(4) | kMinc | kTeie | kEn), R(kS2Cr, kEn, kEn),
                        Send(1), Wait(kChar), R(kLisr, s2(kTeif)), R(kS2Cr, 0, kEn), Line(DMA2_Stream2_IRQn, true)})},
      {"PAR names no register: a transfer error", "PAR ignored",
       with(kRxStream, {W(kS2Par, 0x40015000U), W(kS2Cr, chsel(4) | kMinc | kTeie | kEn), Send(1), Wait(kChar),
                        R(kLisr, s2(kTeif)), R(kS2Cr, 0, kEn)})},
      {"NDTR 0: the stream does not start", "EN set with nothing to move",
       with(kRxStream, {W(kS2Ndtr, 0), W(kS2Cr, chsel(4) | kMinc | kEn), R(kS2Cr, 0, kEn)})},
      {"held disabled: EN stays 0", "the fault switch not keeping the stream off",
       with(kRxStream, {HoldOff(true), W(kS2Cr, chsel(4) | kMinc | kEn), R(kS2Cr, 0, kEn), HoldOff(false),
                        Send(1), Wait(kChar), R(kS2Ndtr, 4), R(kUSr, kRxne, kRxne)})},
      {"held enabled: EN never clears", "the fault switch not keeping the stream running",
       with(kRxStream, {W(kS2Cr, chsel(4) | kMinc | kEn), HoldOn(true), W(kS2Cr, chsel(4) | kMinc), HoldOn(false),
                        R(kS2Cr, kEn, kEn), Send(1), Wait(kChar), R(kS2Ndtr, 3), R(kLisr, 0)})},
  };
  run_table(cases);
}

// A stream started again finds its memory and its path from the registers
// as they are now, not as they were at the last start: a first round on
// RAM, then a restart that changes one of them.
constexpr uint32_t kRestartCr = chsel(4) | kMinc | kTeie | kEn;
// Runs a good round of four from m0ar, applies the changes while EN is 0, and expects the restart
// to fail with TEIF on its first character. The changes must write NDTR, which the first round has
// counted down to 0, since a stream with nothing to move does not start and the check of EN would
// fail. The old flags are cleared so that TEIF is the only one left to read.
std::vector<Step> restarted(uint32_t m0ar, const std::vector<Step> &changes, uint32_t cr = kRestartCr) {
  std::vector<Step> steps = with(kRxStream, {W(kS2M0ar, m0ar), W(kS2Cr, kRestartCr), Send(1), Send(2), Send(3),
                                             Send(4), Wait(4 * kChar), R(kS2Cr, 0, kEn),
                                             R(kLisr, s2(kTcif | kHtif)), W(kLifcr, s2(kTcif | kHtif))});
  steps = with(steps, changes);
  return with(steps, {W(kS2Cr, cr), R(kS2Cr, kEn, kEn), Send(5), Wait(kChar), R(kLisr, s2(kTeif)), R(kS2Cr, 0, kEn)});
}

// A first round of four, then `between` and a restart with `cr`.
std::vector<Step> round_then(uint32_t cr, const std::vector<Step> &between) {
  // cr is used for the first round. The restart, with whatever control value it needs, is written
  // out in `between`, which begins with the stream stopped, HTIF and TCIF set and NDTR at 0.
  return with(with(kRxStream, {W(kS2Cr, cr), Send(1), Send(2), Send(3), Send(4), Wait(4 * kChar)}), between);
}

// The buffer at offset 252 holds four bytes. A count of 5, or 4 half-words at 8 bytes, runs past
// 256, and the error comes on the first character although that byte would fit: the whole span is
// checked. After the method's start at byte 64, the restart must go back to M0AR, so the 6 lands
// on byte 0 and byte 65 stays 0. In the last two cases the line must change at the start itself,
// before another character arrives.
TEST(DmaRegisters, RestartTakesTheRegistersAsTheyAreNow) {
  const std::vector<Case> cases = {
      {"M0AR moved out of RAM", "the memory of the last start kept although M0AR changed",
       restarted(kRam, {W(kS2M0ar, 0x08000000U), W(kS2Ndtr, 4)})},
      {"a longer count that runs past RAM's end", "the memory of the last start kept although it no longer spans NDTR",
       restarted(kRam + kRamSize - 4U, {W(kS2Ndtr, 5)})},
      {"PAR moved to an address no block answers", "the direct path of the last start kept although PAR changed",
       restarted(kRam, {W(kS2Par, 0x40015000U), W(kS2Ndtr, 4)})},
      {"half-words that run past RAM's end", "the memory of the last start kept although the items grew",
       restarted(kRam + kRamSize - 4U, {W(kS2Ndtr, 4)}, kRestartCr | kPsize16)},
      {"a shorter count on the same buffer", "the round of the last start kept although NDTR changed",
       round_then(chsel(4) | kMinc | kEn,
                  {W(kLifcr, s2(kTcif | kHtif)), W(kS2Ndtr, 2), W(kS2Cr, chsel(4) | kMinc | kEn), Send(5), Send(6),
                   Wait(kChar), R(kLisr, s2(kHtif)), Wait(kChar), R(kLisr, s2(kHtif | kTcif)), R(kS2Cr, 0, kEn),
                   Ram(0, 5), Ram(1, 6), Ram(2, 3)})},
      {"a method start in between", "the memory of the method's start kept by a restart on the registers",
       round_then(chsel(4) | kMinc | kEn,
                  {Start(64, 4), Send(5), Wait(kChar), W(kS2Cr, chsel(4) | kMinc), W(kLifcr, s2(kTcif)),
                   W(kS2Ndtr, 4), W(kS2Cr, chsel(4) | kMinc | kEn), Send(6), Wait(kChar), Ram(64, 5), Ram(0, 6),
                   Ram(65, 0)})},
      {"flags left from the last round, an enable added", "the line not raised by a flag and its enable at a start",
       round_then(chsel(4) | kMinc | kEn, {Line(DMA2_Stream2_IRQn, false), W(kS2Ndtr, 4),
                                           W(kS2Cr, chsel(4) | kMinc | kTcie | kEn), Line(DMA2_Stream2_IRQn, true)})},
      {"flags left from the last round, the enable gone", "the line held up at a start without its enable",
       round_then(chsel(4) | kMinc | kTcie | kEn, {Line(DMA2_Stream2_IRQn, true), W(kS2Ndtr, 4),
                                                   W(kS2Cr, chsel(4) | kMinc | kEn), Line(DMA2_Stream2_IRQn, false)})},
  };
  run_table(cases);
}

// Two streams of one flag register with their lines up: a clear lowers the
// line of the stream whose flags went, and a line stays up while a flag
// that raises it is left.
TEST(DmaRegisters, FlagClearLowersOnlyTheLinesItEnds) {
  // Stream 3 gets its flag without a converter running: it is enabled with one item to move and
  // disabled at once, and a disable by software sets TCIF. The single write in the second case
  // covers bits 20 and 21 of stream 2 and bit 27 of stream 3, so both lines must fall together.
  const std::vector<Case> cases = {
      {"streams 2 and 3 up, cleared one flag at a time", "a clear lowering a neighbour's line, or one held up",
       with(kRxStream,
            {W(kS2Cr, chsel(4) | kMinc | kTcie | kHtie | kEn), Send(1), Send(2), Send(3), Send(4), Wait(4 * kChar),
             W(kS3Par, kADr), W(kS3M0ar, kRam + 16), W(kS3Ndtr, 1), W(kS3Cr, kTcie | kEn), W(kS3Cr, kTcie),
             R(kLisr, s2(kHtif | kTcif) | s3(kTcif)), Line(DMA2_Stream2_IRQn, true), Line(DMA2_Stream3_IRQn, true),
             W(kLifcr, s3(kTcif)), Line(DMA2_Stream3_IRQn, false), Line(DMA2_Stream2_IRQn, true),
             W(kLifcr, s2(kHtif)), Line(DMA2_Stream2_IRQn, true), W(kLifcr, s2(kTcif)),
             Line(DMA2_Stream2_IRQn, false), R(kLisr, 0)})},
      {"streams 2 and 3 up, cleared in one write", "a clear of several streams lowering only one line",
       with(kRxStream,
            {W(kS2Cr, chsel(4) | kMinc | kTcie | kEn), Send(1), Send(2), Send(3), Send(4), Wait(4 * kChar),
             W(kS3Par, kADr), W(kS3M0ar, kRam + 16), W(kS3Ndtr, 1), W(kS3Cr, kTcie | kEn), W(kS3Cr, kTcie),
             Line(DMA2_Stream2_IRQn, true), Line(DMA2_Stream3_IRQn, true), W(kLifcr, 0x0F7D0F7DU),
             Line(DMA2_Stream2_IRQn, false), Line(DMA2_Stream3_IRQn, false), R(kLisr, 0)})},
  };
  run_table(cases);
}

// A clear of some of a stream's flags: its line stays up while a flag whose
// interrupt is enabled is left, and falls when only flags with their
// interrupt off are left. Stream 2 ends a round of four with HTIF and TCIF;
// `neighbour` also raises stream 3's line, so that the clear finds two
// lines up in its flag register.
std::vector<Step> partial_clear(uint32_t enables, uint32_t cleared, bool stays_up, bool neighbour) {
  // enables must hold HTIE, TCIE or both, because the line is required to be up before the clear.
  // The read of LISR is masked to stream 2, so the same check works with and without the
  // neighbour.
  std::vector<Step> steps = with(kRxStream, {W(kS2Cr, chsel(4) | kMinc | enables | kEn), Send(1), Send(2), Send(3),
                                             Send(4), Wait(4 * kChar), R(kLisr, s2(kHtif | kTcif), s2(kHtif | kTcif)),
                                             Line(DMA2_Stream2_IRQn, true)});
  // Enabling stream 3 and disabling it at once sets its TCIF with no data moved, which raises its
  // line through TCIE.
  if (neighbour) {
    steps = with(steps, {W(kS3Par, kADr), W(kS3M0ar, kRam + 16), W(kS3Ndtr, 1), W(kS3Cr, kTcie | kEn),
                         W(kS3Cr, kTcie), Line(DMA2_Stream3_IRQn, true)});
  }
  // Clearing HTIF, for example, must leave just TCIF of stream 2 in the masked read. Whether the
  // line is still up then depends on TCIE: with it the line stays, without it the line falls.
  steps = with(steps, {W(kLifcr, s2(cleared)), R(kLisr, s2((kHtif | kTcif) & ~cleared), s2(kHtif | kTcif)),
                       Line(DMA2_Stream2_IRQn, stays_up)});
  // The clear wrote stream 2's bits alone, so stream 3's line has to be as it was.
  if (neighbour) steps.push_back(Line(DMA2_Stream3_IRQn, true));
  // What is left goes with the next clear, and the line with it.
  return with(steps, {W(kLifcr, s2(kHtif | kTcif)), Line(DMA2_Stream2_IRQn, false)});
}

// The first two cases enable both interrupts, so either flag left over holds the line. The next
// two enable just the one whose flag is cleared, so the other flag is still set in LISR but must
// not hold the line. The last two repeat one of each kind with a second line up.
TEST(DmaRegisters, PartialFlagClearKeepsTheLineWhileAnEnabledFlagIsLeft) {
  const char *dropped = "the line dropped while a flag with its interrupt enabled is left: that interrupt is lost";
  const char *held = "the line held up by a flag whose interrupt is off";
  const std::vector<Case> cases = {
      {"HTIF cleared, TCIF left with TCIE", dropped, partial_clear(kTcie | kHtie, kHtif, true, false)},
      {"TCIF cleared, HTIF left with HTIE", dropped, partial_clear(kTcie | kHtie, kTcif, true, false)},
      {"TCIF cleared, HTIF left without HTIE", held, partial_clear(kTcie, kTcif, false, false)},
      {"HTIF cleared, TCIF left without TCIE", held, partial_clear(kHtie, kHtif, false, false)},
      {"beside stream 3: HTIF cleared, TCIF left with TCIE", dropped, partial_clear(kTcie | kHtie, kHtif, true, true)},
      {"beside stream 3: TCIF cleared, HTIF left without HTIE", held, partial_clear(kTcie, kTcif, false, true)},
  };
  run_table(cases);
}

// The request mapping as the reference manual lists it, request by request:
// every stream and channel that carries each request, and no other.
TEST(DmaRequests, EachRequestReachesTheStreamsAndChannelsOfTheManual) {
  using bhal::Dma2Request;
  // One place in the mapping: a stream and the channel that selects the request on it.
  struct Route {
    unsigned stream, channel;
  };
  // A request with its full list of routes. Since a pair missing from the list is expected to be
  // refused, an incomplete list fails the test.
  struct Row {
    Dma2Request request;
    const char *name;
    std::vector<Route> routes;
  };
  const std::vector<Row> rows = {
      {Dma2Request::Adc1, "ADC1", {{0, 0}, {4, 0}}},
      {Dma2Request::Adc2, "ADC2", {{2, 1}, {3, 1}}},
      {Dma2Request::Adc3, "ADC3", {{0, 2}, {1, 2}}},
      {Dma2Request::Usart1Rx, "USART1_RX", {{2, 4}, {5, 4}}},
      {Dma2Request::Usart1Tx, "USART1_TX", {{7, 4}}},
      {Dma2Request::Usart6Rx, "USART6_RX", {{1, 5}, {2, 5}}},
      {Dma2Request::Usart6Tx, "USART6_TX", {{6, 5}, {7, 5}}},
      {Dma2Request::Spi1Rx, "SPI1_RX", {{0, 3}, {2, 3}}},
      {Dma2Request::Spi1Tx, "SPI1_TX", {{3, 3}, {5, 3}}},
      {Dma2Request::Sdio, "SDIO", {{3, 4}, {6, 4}}},
      {Dma2Request::Dcmi, "DCMI", {{1, 1}, {7, 1}}},
      {Dma2Request::Tim1Ch1, "TIM1_CH1", {{1, 6}, {3, 6}, {6, 0}}},
      {Dma2Request::Tim1Trig, "TIM1_TRIG", {{0, 6}, {4, 6}}},
      {Dma2Request::Tim8Ch1, "TIM8_CH1", {{2, 0}, {2, 7}}},
      {Dma2Request::Tim8Com, "TIM8_COM", {{7, 7}}},
  };
  // Tries 8 streams by 8 channels for each request, so a route too many shows up as well as one
  // too few. TIM8_CH1 is the row with two channels on the same stream, 2, which a table holding
  // one channel per stream would miss.
  for (const Row &row : rows) {
    for (unsigned s = 0; s < 8U; ++s) {
      for (unsigned c = 0; c < 8U; ++c) {
        bool listed = false;
        for (const Route &r : row.routes) listed = listed || (r.stream == s && r.channel == c);
        EXPECT_EQ(bhal::dma2_routes(row.request, s, c), listed) << row.name << " on stream " << s << " channel " << c;
      }
    }
  }
  // The lookup the other way, from request and stream to channel. When the stream does not carry
  // the request the answer is 8, just outside the valid 0 to 7, so it cannot be taken for channel
  // 0.
  EXPECT_EQ(bhal::dma2_channel(Dma2Request::Adc2, 3), 1U);
  EXPECT_EQ(bhal::dma2_channel(Dma2Request::Usart1Rx, 2), 4U);
  EXPECT_EQ(bhal::dma2_channel(Dma2Request::Usart1Rx, 3), 8U);  // none
}

// The converter's stream 3 and the monitor's stream 2 on each of the eight
// channels: only the channel of the request mapping serves the request. On
// any other the stream stays enabled and moves nothing, and the peripheral
// is left with its result, as on the chip: the receiver's next character
// overruns, and so does the converter's next conversion.
std::vector<Step> monitor_stream_on(uint32_t channel, bool routed) {
  // Two characters are sent so that the two outcomes differ clearly: a served request moves both,
  // and an unserved one leaves the first in DR while the second overruns. EN must be set in both,
  // as two of four items do not end the round.
  std::vector<Step> steps = with(kRxStream, {W(kS2Cr, chsel(channel) | kMinc | kTcie | kEn), Send(0x10), Send(0x11),
                                             Wait(2 * kChar), R(kS2Cr, kEn, kEn)});
  // RXNE is clear because the stream's reads of DR took the characters, and without a character
  // waiting there is no overrun.
  if (routed) return with(steps, {R(kS2Ndtr, 2), Ram(0, 0x10), Ram(1, 0x11), R(kUSr, 0, kRxne | kOre)});
  // The read of DR comes last because, after the read of SR, it clears the flags being checked. It
  // returns the first character: the overrun drops the second.
  return with(steps, {R(kS2Ndtr, 4), Ram(0, 0), R(kLisr, 0), R(kUSr, kRxne | kOre, kRxne | kOre), R(kUDr, 0x10)});
}
// EN is left out so that the same value serves to set the channel with the stream off and, with
// kEn added, to start it.
constexpr uint32_t kS3Halfwords = kMinc | kPsize16 | kMsize16 | kTcie;
// Five ranks on PC0..PC4, DMA on, the stream armed for five half-words.
std::vector<Step> converter_armed(const std::vector<Step> &stream_start) {
  // The rank count in SQR1 is one less than the number of ranks, so 4 means five, and SQR3 holds
  // one five-bit channel number per rank. The stream is started before the converter, so it is
  // ready for the first request. ADON is written in a step before SWSTART, which a converter that
  // is off ignores.
  return with(with(kAdcOn, {Gate(BHAL_GATE_DMA2, true), Code(1, 100), Code(2, 200), Code(5, 500), W(kASqr1, 4U << 20),
                            W(kASqr3, 10U | 11U << 5 | 12U << 10 | 13U << 15 | 14U << 20), W(kACr1, kScan),
                            W(kCcr, 3U << 16), W(kS3Par, kADr), W(kS3M0ar, kRam), W(kS3Ndtr, 5), W(kS3Fcr, 0)}),
              with(stream_start, {W(kACr2, kAdon | kDmaBit), W(kACr2, kAdon | kDmaBit | kSwstart)}));
}
// Five conversions of 15 cycles, with the prescaler set in CCR making each cycle four times as
// long as after reset: 5 * 15 * 4 * 6 = 1800 units.
constexpr Time kScan5 = 5 * 15 * 4 * kAdcCycle;
// Results are half-words with the low byte first, so rank n starts at byte 2 * (n - 1). The fifth
// is at byte 8, where 500 (0x1F4) leaves 0xF4.
const std::vector<Step> kConverterServed = {R(kS3Ndtr, 0), R(kLisr, s3(kHtif | kTcif)), Ram(0, 100), Ram(2, 200),
                                            Ram(8, 500 & 0xFF), R(kASr, 0, kOvr)};
// DR still holds the first rank's 100: once a result is left unread, the later ones do not replace
// it. DR is read last, after EOC has been checked, because reading it clears EOC.
const std::vector<Step> kConverterStarved = {R(kS3Ndtr, 5), R(kS3Cr, kEn, kEn), R(kLisr, 0), Ram(0, 0), Ram(8, 0),
                                             R(kASr, kOvr | kEoc, kOvr | kEoc), R(kADr, 100)};
std::vector<Step> converter_stream_on(uint32_t channel, bool routed) {
  // The wait covers exactly one scan, so with the right channel the fifth transfer and its flags
  // fall on the very instant of the checks.
  return with(converter_armed({W(kS3Cr, chsel(channel) | kS3Halfwords | kEn)}),
              with({Wait(kScan5)}, routed ? kConverterServed : kConverterStarved));
}

// Runs the monitor's and the converter's stream on all eight channels, then changes the channel
// between two scans in each direction, from right to wrong and from wrong to right.
TEST(DmaRequests, StreamsServeTheirRequestOnItsChannelOnly) {
  const uint32_t rx = bhal::dma2_channel(bhal::Dma2Request::Usart1Rx, 2);
  const uint32_t adc2 = bhal::dma2_channel(bhal::Dma2Request::Adc2, 3);
  // The loop below expects data only where the channel equals rx or adc2. With a lookup that
  // answered 8, no channel would match and no stream would be expected to work, so the two values
  // are pinned before they are used.
  ASSERT_EQ(rx, 4U);
  ASSERT_EQ(adc2, 1U);
  std::vector<std::string> names;
  // The cases keep pointers from c_str(), so the strings must not move. Room for 2 names on each
  // of 8 channels is reserved up front; a new name added here needs the number raised, or a
  // reallocation can leave earlier pointers dangling.
  names.reserve(16);
  std::vector<Case> cases;
  for (uint32_t c = 0; c < 8U; ++c) {
    names.push_back("monitor's stream 2 on channel " + std::to_string(c));
    cases.push_back({names.back().c_str(), "a stream serving a request its channel does not carry, or refusing its own",
                     monitor_stream_on(c, c == rx)});
    names.push_back("converter's stream 3 on channel " + std::to_string(c));
    cases.push_back({names.back().c_str(), "a stream serving a request its channel does not carry, or refusing its own",
                     converter_stream_on(c, c == adc2)});
  }
  // A start that finds the registers as the last one left them is kept:
  // the channel is part of what it must find.
  const uint32_t right = chsel(adc2) | kS3Halfwords;
  // Channel 0 of stream 3 does not carry ADC2's request, so with this value the stream is enabled
  // but gets nothing to move.
  const uint32_t wrong = chsel(0) | kS3Halfwords;
  // What both restarts need: old flags cleared, the count back at 5, and the converter's DMA bit
  // taken to 0 and then to 1, so that it makes requests again after the previous scan.
  const std::vector<Step> again = {W(kLifcr, s3(kTcif | kHtif)), W(kS3Ndtr, 5), W(kACr2, kAdon),
                                   W(kACr2, kAdon | kDmaBit)};
  // The first scan ends with EN cleared by hardware. The channel is then changed while the stream
  // is off, and the second scan must leave NDTR at 5 and overrun.
  cases.push_back({"converter served, then restarted on channel 0", "a memoised start serving on the last start's channel",
                   with(converter_armed({W(kS3Cr, right | kEn)}),
                        with({Wait(kScan5), R(kS3Cr, 0, kEn), W(kS3Cr, wrong)},
                             with(again, {W(kS3Cr, wrong | kEn), W(kACr2, kAdon | kDmaBit | kSwstart), Wait(kScan5),
                                          R(kS3Ndtr, 5), R(kASr, kOvr, kOvr)})))});
  // Here the first scan moves nothing, so the stream is still enabled. It is switched off by one
  // write and gets its channel in the next, because its set-up is locked while EN is 1. Writing 0
  // to SR clears the overrun of the first scan, so that the last check speaks for the second scan
  // alone.
  cases.push_back({"converter starved on channel 0, then restarted on its own", "a stream kept off its request after the channel is put right",
                   with(converter_armed({W(kS3Cr, wrong | kEn)}),
                        with({Wait(kScan5), R(kS3Ndtr, 5), W(kS3Cr, wrong), W(kS3Cr, right), W(kASr, 0)},
                             with(again, {W(kS3Cr, right | kEn), W(kACr2, kAdon | kDmaBit | kSwstart), Wait(kScan5),
                                          R(kS3Ndtr, 0), Ram(0, 100), R(kASr, 0, kOvr)})))});
  run_table(cases);
}

// Checks ADC2 alone first and then together with stream 3, with conversion times tested to the
// unit. Starts are written in two steps, ADON and then SWSTART, as in the cases above.
TEST(AdcRegisters, Table) {
  // Channel 1 carries ADC2's request on stream 3. The half-word sizes match the 16 bits of a
  // result, and the incrementing memory address puts the ranks one after another.
  const uint32_t s3_start = chsel(1) | kMinc | kPsize16 | kMsize16 | kTcie | kEn;
  // The longest conversion takes (480 + 10) * 4 * 6 = 11,760 units; its result 0xABC loses two
  // bits at 10-bit resolution, giving 0x2AF, and left alignment makes it 0xABC0. In the stream
  // scan, 300 is 0x12C, so byte 4 holds 0x2C and byte 5 holds 1. In the last case the second scan
  // runs without the DMA bit: NDTR stays at 5, byte 10 stays 0, and DR holds the last rank's 500
  // with no overrun.
  const std::vector<Case> cases = {
      {"reset values", "a wrong reset value (HTR 0xFFF, the rest 0)",
       with(kAdcOn, {R(kASr, 0), R(kACr1, 0), R(kACr2, 0), R(kASmpr1, 0), R(kASmpr2, 0), R(kAHtr, 0xFFFU),
                     R(kALtr, 0), R(kASqr1, 0), R(kASqr2, 0), R(kASqr3, 0), R(kADr, 0), R(kCcr, 0), R(kCsr, 0)})},
      {"writable bits", "reserved bits kept, or the start bits reading 1",
       with(kAdcOn, {W(kACr1, 0xFFFFFFFFU), R(kACr1, 0x07C0FFFFU), W(kACr2, 0xFFFFFFFEU), R(kACr2, 0x3F3F0F02U),
                     W(kASmpr1, 0xFFFFFFFFU), R(kASmpr1, 0x07FFFFFFU), W(kASmpr2, 0xFFFFFFFFU),
                     R(kASmpr2, 0x3FFFFFFFU), W(kASqr1, 0xFFFFFFFFU), R(kASqr1, 0x00FFFFFFU),
                     W(kASqr2, 0xFFFFFFFFU), R(kASqr2, 0x3FFFFFFFU), W(kAHtr, 0xFFFFFFFFU), R(kAHtr, 0xFFFU),
                     W(kCcr, 0xFFFFFFFFU), R(kCcr, 0x00C3EF1FU)})},
      {"each converter its own gate", "ADC2 answering on ADC1's clock",
       {Gate(BHAL_GATE_ADC1, true), W(kACr1, kScan), Gate(BHAL_GATE_ADC2, true), R(kACr1, 0), R(kA1Cr1, 0),
        W(kACr1, kScan), R(kACr1, kScan), Gate(BHAL_GATE_ADC2, false), R(kACr1, 0)}},
      {"one conversion: 3 + 12 cycles, EOC, DR", "wrong conversion time, EOC not set, or DR read not clearing it",
       with(kAdcOn, {Code(1, 1234), W(kASqr3, 10), W(kACr2, kAdon), W(kACr2, kAdon | kSwstart), R(kACr2, kAdon),
                     R(kASr, kStrt), Wait(kConv - 1), R(kASr, kStrt), Wait(1), R(kASr, kStrt | kEoc),
                     R(kCsr, (kStrt | kEoc) << 8), R(kADr, 1234), R(kASr, kStrt)})},
      {"SR: flags cleared by a 0 only", "flags not rc_w0",
       with(kAdcOn, {W(kASqr3, 10), W(kACr2, kAdon), W(kACr2, kAdon | kSwstart), Wait(kConv),
                     W(kASr, 0xFFFFFFFFU), R(kASr, kStrt | kEoc), W(kASr, ~kStrt), R(kASr, kEoc), W(kASr, ~kEoc),
                     R(kASr, 0)})},
      {"start ignored while off", "SWSTART converting without ADON",
       with(kAdcOn, {W(kASqr3, 10), W(kACr2, kSwstart), Wait(2 * kConv), R(kASr, 0)})},
      {"a pin not in analogue mode converts 0", "the input reaching the channel through a digital pin",
       with(kAdcOn, {Code(1, 1234), W(kGpiocModer, 0x3FCU), W(kASqr3, 10), W(kACr2, kAdon),
                     W(kACr2, kAdon | kSwstart), Wait(kConv), R(kADr, 0)})},
      {"sampling time, prescaler, resolution and alignment", "a field decoded wrongly",
       with(kAdcOn, {Code(2, 0xABC), W(kASqr3, 11), W(kASmpr1, 7U << 3), W(kCcr, 3U << 16),
                     W(kACr1, kRes10), W(kACr2, kAdon | kAlign), W(kACr2, kAdon | kAlign | kSwstart),
                     Wait((480 + 10) * 4 * kAdcCycle - 1), R(kASr, 0, kEoc), Wait(1), R(kASr, kEoc, kEoc),
                     R(kADr, (0xABCU >> 2) << 6)})},
      {"unread result overruns", "OVR missing, or its interrupt line not raised",
       with(kAdcOn, {W(kASqr3, 10), W(kACr1, kOvrie), W(kACr2, kAdon | kCont | kEocs),
                     W(kACr2, kAdon | kCont | kEocs | kSwstart), Wait(kConv), R(kASr, 0, kOvr), Line(ADC_IRQn, false),
                     Wait(kConv), R(kASr, kOvr, kOvr), Line(ADC_IRQn, true), W(kASr, ~kOvr), Line(ADC_IRQn, false)})},
      {"scan of five ranks into stream 3", "results not reaching memory by the stream, or in the wrong order",
       with(kAdcOn,
            {Gate(BHAL_GATE_DMA2, true), Code(1, 100), Code(2, 200), Code(3, 300), Code(4, 400), Code(5, 500),
             W(kASqr1, 4U << 20), W(kASqr3, 10U | 11U << 5 | 12U << 10 | 13U << 15 | 14U << 20), W(kACr1, kScan),
             W(kCcr, 3U << 16), W(kS3Par, kADr), W(kS3M0ar, kRam), W(kS3Ndtr, 5), W(kS3Fcr, 0), W(kS3Cr, s3_start),
             W(kACr2, kAdon | kEocs | kDmaBit), W(kACr2, kAdon | kEocs | kDmaBit | kSwstart),
             Wait(5 * 15 * 4 * kAdcCycle - 1), R(kS3Ndtr, 1), Wait(1), R(kLisr, s3(kHtif | kTcif)), R(kS3Cr, 0, kEn),
             Line(DMA2_Stream3_IRQn, true), Ram(0, 100), Ram(1, 0), Ram(2, 200), Ram(4, 300 & 0xFF), Ram(5, 1),
             Ram(8, 500 & 0xFF), Ram(9, 1), R(kASr, 0, kEoc | kOvr)})},
      {"DMA cleared between scans", "results still requested after the DMA bit is cleared",
       with(kAdcOn,
            {Gate(BHAL_GATE_DMA2, true), Code(1, 100), Code(5, 500), W(kASqr1, 4U << 20),
             W(kASqr3, 10U | 11U << 5 | 12U << 10 | 13U << 15 | 14U << 20), W(kACr1, kScan), W(kS3Par, kADr),
             W(kS3M0ar, kRam), W(kS3Ndtr, 10), W(kS3Fcr, 0), W(kS3Cr, s3_start), W(kACr2, kAdon | kDmaBit),
             W(kACr2, kAdon | kDmaBit | kSwstart), Wait(5 * kConv), R(kS3Ndtr, 5), W(kACr2, kAdon),
             W(kACr2, kAdon | kSwstart), Wait(5 * kConv), R(kS3Ndtr, 5), Ram(10, 0),
             R(kASr, kEoc, kEoc | kOvr), R(kADr, 500)})},
  };
  run_table(cases);
}

}  // namespace
