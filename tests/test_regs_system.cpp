// The clock tree, the power controller, the flash interface, the watchdog
// and the calendar at register level: small programs on the firmware's fiber
// that reach the models only through the bus, in virtual time.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/kernel.h"
#include "models/iwdg.h"
#include "models/rcc.h"
#include "models/rtc.h"
#include "stm32f407.h"
#include "support/bus_access.h"
#include "support/vector_table.h"

namespace {

using sim::Time;

// RCC
constexpr uint32_t CR = BHAL_RCC_BASE + 0x00, PLLCFGR = BHAL_RCC_BASE + 0x04, CFGR = BHAL_RCC_BASE + 0x08,
                   CIR = BHAL_RCC_BASE + 0x0C, AHB1RSTR = BHAL_RCC_BASE + 0x10, AHB1ENR = BHAL_RCC_BASE + 0x30,
                   APB1ENR = BHAL_RCC_BASE + 0x40, APB2ENR = BHAL_RCC_BASE + 0x44,
                   AHB1LPENR = BHAL_RCC_BASE + 0x50, APB1LPENR = BHAL_RCC_BASE + 0x60,
                   APB2LPENR = BHAL_RCC_BASE + 0x64, BDCR = BHAL_RCC_BASE + 0x70, CSR = BHAL_RCC_BASE + 0x74,
                   PLLI2SCFGR = BHAL_RCC_BASE + 0x84;
constexpr uint32_t HSION = 1U << 0, HSIRDY = 1U << 1, HSEON = 1U << 16, HSERDY = 1U << 17, HSEBYP = 1U << 18,
                   PLLON = 1U << 24, PLLRDY = 1U << 25;
constexpr uint32_t LSION = 1U << 0, LSIRDY = 1U << 1, RMVF = 1U << 24, PINRSTF = 1U << 26, PORRSTF = 1U << 27,
                   BORRSTF = 1U << 25, SFTRSTF = 1U << 28, IWDGRSTF = 1U << 29;
constexpr uint32_t RTCSEL_LSI = 2U << 8, RTCSEL_HSE = 3U << 8, RTCEN = 1U << 15, BDRST = 1U << 16;
constexpr uint32_t PWREN = 1U << 28;
// PLL from the 12 MHz crystal: /6 x96 /2 = 96 MHz, Q /4.
constexpr uint32_t kPllHse = 6U | (96U << 6) | (0U << 16) | (1U << 22) | (4U << 24);
// FLASH interface
constexpr uint32_t ACR = BHAL_FLASH_R_BASE + 0x00, KEYR = BHAL_FLASH_R_BASE + 0x04,
                   FSR = BHAL_FLASH_R_BASE + 0x0C, FCR = BHAL_FLASH_R_BASE + 0x10,
                   OPTCR = BHAL_FLASH_R_BASE + 0x14;
// PWR
constexpr uint32_t PWR_CR = BHAL_PWR_BASE + 0x00, PWR_CSR = BHAL_PWR_BASE + 0x04;
// DBP belongs to PWR_CR and VOSRDY to PWR_CSR; both read 0 until PWREN clocks the power
// controller.
constexpr uint32_t DBP = 1U << 8, VOSRDY = 1U << 14;
// IWDG
constexpr uint32_t KR = BHAL_IWDG_BASE + 0x00, PR = BHAL_IWDG_BASE + 0x04, RLR = BHAL_IWDG_BASE + 0x08,
                   WSR = BHAL_IWDG_BASE + 0x0C;
constexpr uint32_t PVU = 1U << 0, RVU = 1U << 1;
// RTC
constexpr uint32_t TR = BHAL_RTC_BASE + 0x00, DR = BHAL_RTC_BASE + 0x04, RCR = BHAL_RTC_BASE + 0x08,
                   ISR = BHAL_RTC_BASE + 0x0C, PRER = BHAL_RTC_BASE + 0x10, WUTR = BHAL_RTC_BASE + 0x14,
                   WPR = BHAL_RTC_BASE + 0x24, SSR = BHAL_RTC_BASE + 0x28, TAFCR = BHAL_RTC_BASE + 0x40,
                   BKP0R = BHAL_RTC_BASE + 0x50, BKP19R = BHAL_RTC_BASE + 0x9C;
constexpr uint32_t INIT = 1U << 7, INITF = 1U << 6, RSF = 1U << 5, INITS = 1U << 4;
// This bit is in RCR, not in ISR like the flags above. It has the same position as RSF, so the two
// must not be swapped between the registers.
constexpr uint32_t BYPSHAD = 1U << 5;

// One LSI cycle at 32 kHz; the calendar's second with the reset dividers
// (128 x 256 cycles).
constexpr Time kLsiCycle = 1500;
// 128 x 256 = 32768 cycles of 31.25 us make 1024 ms, so with the reset dividers a calendar second
// is longer than a real one. Tests that wait for calendar seconds must use this constant, not
// sim::sec(1).
constexpr Time kCalendarSecond = sim::ms(1024);

using brenlo_test::rd;
using brenlo_test::wr;
using brenlo_test::wait_until;
// A read followed by a full-width write: the other bits go back as they were read. In registers
// such as ISR, where writing 0 clears a flag, the programs write whole values instead.
void set_bits(uint32_t addr, uint32_t bits) { wr(addr, rd(addr) | bits); }
void clear_bits(uint32_t addr, uint32_t bits) { wr(addr, rd(addr) & ~bits); }

Time now() { return sim::kernel().now(); }

void wait_for(Time d) { wait_until(now() + d); }

// Time from now until (reg & mask) == value, or -1 if it has not happened
// within `limit`.
Time time_until(uint32_t addr, uint32_t mask, uint32_t value, Time limit = sim::ms(100)) {
  // The result counts from this point, so whatever starts the hardware must come directly before
  // the call. A condition that already holds gives 0.
  const Time t0 = now();
  // One timer slot is made on the first call and shared by all later ones. Its callback is empty:
  // the timer is there to give the kernel an event at the deadline, so that the loop comes round
  // to the limit check even when nothing else is due.
  static const int slot = sim::kernel().add_timer([](void *) {}, nullptr);
  sim::kernel().schedule(slot, t0 + limit);
  // The register is tested before the deadline, so a flag that rises exactly at t0 + limit still
  // counts as seen. On an early return the timer stays scheduled, which does no harm because its
  // callback does nothing.
  while ((rd(addr) & mask) != value) {
    if (now() >= t0 + limit) return -1;
    sim::kernel().idle();
  }
  return now() - t0;
}

// This wait has no limit. It must not be called while hold_lsi is on, or the program stays in the
// loop for the rest of the run.
void lsi_on() {
  set_bits(CSR, LSION);
  while ((rd(CSR) & LSIRDY) == 0U) sim::kernel().idle();
}
void backup_open() {
  // The clock enable comes first: the power controller drops writes while it is unclocked, so DBP
  // would not be set.
  set_bits(APB1ENR, PWREN);
  set_bits(PWR_CR, DBP);
}
// The calendar clocked by the LSI, its registers open.
void rtc_ready() {
  lsi_on();
  // Needed before the next three writes: without DBP the backup domain ignores both BDCR and the
  // key sequence.
  backup_open();
  // Selects the LSI and enables the calendar in one write. RTCSEL can be chosen once per backup
  // domain reset, so a program that wants another source must reset the domain first.
  wr(BDCR, RTCSEL_LSI | RTCEN);
  // The two keys count only in this order, 0xCA and then 0x53; the reverse leaves the registers
  // locked.
  wr(WPR, 0xCA);
  wr(WPR, 0x53);
}
bool enter_init() {
  // Sets INIT and writes 1 to the other bits, because a 0 would clear flags such as RSF. The
  // registers must already be unlocked by rtc_ready(), otherwise INIT is ignored and the function
  // returns false after 10 ms.
  wr(ISR, 0xFFFFFFFFU);
  return time_until(ISR, INITF, INITF, sim::ms(10)) >= 0;
}
// INIT is the single 0 in this value, so leaving initialisation clears no other flag.
void leave_init() { wr(ISR, ~INIT); }

void (*g_program)() = nullptr;
// The kernel enters here on each boot, so g_program runs again from its start after a reset. The
// endless idle loop keeps the fiber from returning when the program is done and lets virtual time
// go on to the end of the run.
void entry() {
  if (g_program != nullptr) g_program();
  for (;;) sim::kernel().idle();
}

// Base for all tests here. A program is a plain function pointer and its lambdas cannot capture,
// so inputs and results pass through the globals of this file, set before run() and checked after
// it.
class SystemRegs : public ::testing::Test {
 protected:
  void SetUp() override {
    vectors_.take_over();
    sim::kernel().set_entry(&entry);
  }
  // The holds are global switches in the models, not state of the fixture. They are released here
  // so that a test that ends early cannot leave a fault on for the next one.
  void TearDown() override {
    g_program = nullptr;
    sim::hold_hse(false);
    sim::hold_lsi(false);
    sim::hold_pll(false);
    sim::hold_clock_switch(false);
    sim::hold_iwdg_update(false);
    sim::hold_rtc_sync(false);
    vectors_.give_back();
  }
  // Runs `program` on the fiber from power-on until `span` has passed.
  void run(void (*program)(), Time span = sim::ms(5)) {
    // Must be set before power_on(), since entry() reads it when the fiber starts. The run ends
    // when the span is over whether or not the program has finished, so the span has to cover its
    // longest path.
    g_program = program;
    sim::kernel().power_on();
    sim::kernel().run_until(now() + span);
  }
  brenlo_test::VectorTable vectors_;
};

// --- Register table: reset value, then a write and what reads back -----------

struct RegCase {
  const char *name;
  uint32_t addr;
  void (*before)();  // may be null
  // Read after before() has run, so with a before() it is the value seen once access is open.
  // PWR_CR, for example, gives 0x4000 when clocked and 0 when not.
  uint32_t reset;
  uint32_t written;
  uint32_t reads;  // right after the write
};

// Many rows write all ones or 0, so that the value read back shows directly which bits can be
// stored. CFGR, written with 0xFFFFFFFF, reads 0xFFFFFCF3: bits 2 and 3 (SWS) and bits 8 and 9
// stay 0. Locked registers appear as rows whose value read back equals their reset value.
const RegCase kRegCases[] = {
    // RCC. HSI runs the system: HSION stays; ready flags and HSICAL are read-only.
    {"CR: HSI cannot stop under the system", CR, nullptr, 0x00000083U, 0, 0x00000003U},
    {"CR: ready flags read-only", CR, nullptr, 0x00000083U, HSIRDY | HSERDY | PLLRDY | (1U << 27) | 0xFF00U,
     0x00000001U | 0x2U},
    {"PLLCFGR: reserved bits keep their reset value", PLLCFGR, nullptr, 0x24003010U, 0xFFFFFFFFU, 0x2F437FFFU},
    {"PLLCFGR: zero fields", PLLCFGR, nullptr, 0x24003010U, 0, 0x20000000U},
    {"CFGR: SWS read-only, bits 8 and 9 reserved, SW 3 not taken", CFGR, nullptr, 0, 0xFFFFFFFFU, 0xFFFFFCF3U},
    {"CIR: only the enables take a write", CIR, nullptr, 0, 0xFFFFFFFFU, 0x00003F00U},
    {"AHB1RSTR: existing bits", AHB1RSTR, nullptr, 0, 0xFFFFFFFFU, 0x226011FFU},
    {"AHB1ENR: CCM RAM on from reset, existing bits", AHB1ENR, nullptr, 0x00100000U, 0xFFFFFFFFU, 0x7E7411FFU},
    {"APB1ENR", APB1ENR, nullptr, 0, 0xFFFFFFFFU, 0x36FEC9FFU},
    {"APB2ENR", APB2ENR, nullptr, 0, 0xFFFFFFFFU, 0x00075F33U},
    {"AHB1LPENR", AHB1LPENR, nullptr, 0x7E6791FFU, 0, 0},
    {"APB1LPENR", APB1LPENR, nullptr, 0x36FEC9FFU, 0xFFFFFFFFU, 0x36FEC9FFU},
    {"APB2LPENR", APB2LPENR, nullptr, 0x00075F33U, 0x00000010U, 0x00000010U},
    {"PLLI2SCFGR", PLLI2SCFGR, nullptr, 0x20003000U, 0xFFFFFFFFU, 0x70007FC0U},
    {"BDCR: write-protected without DBP", BDCR, nullptr, 0, RTCSEL_LSI | RTCEN, 0},
    {"BDCR: LSERDY read-only, BDRST held", BDCR, &backup_open, 0, 0xFFFFFFFFU, BDRST},
    {"BDCR: with DBP", BDCR, &backup_open, 0, RTCSEL_LSI | RTCEN | (1U << 2), RTCSEL_LSI | RTCEN | (1U << 2)},
    {"CSR: power-on flags; RMVF clears them and reads 0", CSR, nullptr, PORRSTF | PINRSTF | BORRSTF,
     RMVF | 0xFE000000U, 0},
    {"CSR: LSIRDY read-only", CSR, nullptr, PORRSTF | PINRSTF | BORRSTF, LSIRDY, PORRSTF | PINRSTF | BORRSTF},
    // FLASH interface.
    {"ACR: latency, prefetch, caches", ACR, nullptr, 0, 0xFFFFFFFFU, 0x00001F07U},
    {"ACR: what was written", ACR, nullptr, 0, 0x00000701U, 0x00000701U},
    {"FLASH CR locked from reset", FCR, nullptr, 0x80000000U, 0x00000001U, 0x80000000U},
    {"FLASH SR: no flag to clear", FSR, nullptr, 0, 0xFFFFFFFFU, 0},
    {"FLASH OPTCR read-only", OPTCR, nullptr, 0x0FFFAAEDU, 0, 0x0FFFAAEDU},
    // PWR, clocked.
    {"PWR CR: scale 1 from reset; CWUF and CSBF read 0", PWR_CR, [] { set_bits(APB1ENR, PWREN); }, 0x00004000U,
     0xFFFFFFFFU, 0x000043F3U},
    {"PWR CSR: EWUP, BRE; BRR follows BRE", PWR_CSR, [] { set_bits(APB1ENR, PWREN); }, 0, 0xFFFFFFFFU,
     0x00000308U},
    {"PWR unclocked reads 0, drops writes", PWR_CR, nullptr, 0, DBP, 0},
    // IWDG: PR and RLR need the access key.
    {"IWDG KR reads 0", KR, nullptr, 0, 0x5555U, 0},
    {"IWDG PR without the key", PR, nullptr, 0, 6U, 0},
    {"IWDG RLR without the key", RLR, nullptr, 0x0FFFU, 0x123U, 0x0FFFU},
    {"IWDG SR read-only", WSR, nullptr, 0, 3U, 0},
    {"IWDG PR with the key", PR, [] { wr(KR, 0x5555U); }, 0, 0xFFU, 7U},
    {"IWDG RLR with the key", RLR, [] { wr(KR, 0x5555U); }, 0x0FFFU, 0xFFFFU, 0x0FFFU},
    {"IWDG a reload closes access", RLR, [] { wr(KR, 0x5555U), wr(KR, 0xAAAAU); }, 0x0FFFU, 0x12U, 0x0FFFU},
    {"IWDG another key closes access", PR, [] { wr(KR, 0x5555U), wr(KR, 0x1234U); }, 0, 3U, 0},
    // RTC: the backup domain's protection, then the key.
    {"RTC DR reset value", DR, nullptr, 0x00002101U, 0, 0x00002101U},
    {"RTC PRER without DBP", PRER, nullptr, 0x007F00FFU, 0, 0x007F00FFU},
    {"RTC CR without the key", RCR, &backup_open, 0, 0x00FFFFFFU, 0},
    {"RTC CR with the key; ADD1H, SUB1H read 0", RCR, &rtc_ready, 0, 0xFFFFFFFFU, 0x00FCFFFFU},
    {"RTC ISR reset: write flags up", ISR, nullptr, 0x00000007U, 0, 0x00000007U},
    {"RTC ISR: INIT without the key", ISR, &backup_open, 0x00000007U, INIT, 0x00000007U},
    {"RTC WPR reads 0", WPR, &backup_open, 0, 0xCA, 0},
    {"RTC WUTR with WUTE off", WUTR, &rtc_ready, 0xFFFFU, 0x12345U, 0x2345U},
    {"RTC PRER outside initialisation", PRER, &rtc_ready, 0x007F00FFU, 0x00010001U, 0x007F00FFU},
    {"RTC TR outside initialisation", TR, &rtc_ready, 0, 0x00123456U, 0},
    {"RTC TAFCR needs no key", TAFCR, &backup_open, 0, 0xFFFFFFFFU, 0x00FCFFFFU},
    {"RTC backup register needs no key", BKP19R, &backup_open, 0, 0xCAFEF00DU, 0xCAFEF00DU},
    {"RTC backup register without DBP", BKP0R, nullptr, 0, 0xCAFEF00DU, 0},
};

const RegCase *g_case = nullptr;
// Written on the fiber by reg_case() and compared by the test after the run, so a mismatch is
// reported outside the simulated program.
uint32_t g_seen_reset = 0, g_seen_after = 0;

void reg_case() {
  if (g_case->before != nullptr) g_case->before();
  g_seen_reset = rd(g_case->addr);
  wr(g_case->addr, g_case->written);
  g_seen_after = rd(g_case->addr);
}

TEST_F(SystemRegs, ResetValueWriteAndReadBack) {
  for (const RegCase &c : kRegCases) {
    SCOPED_TRACE(c.name);
    g_case = &c;
    // Each row gets its own power-on, so a lock opened or a bit set by one row cannot change the
    // reset value seen by the next.
    run(&reg_case, sim::ms(5));
    EXPECT_EQ(g_seen_reset, c.reset);
    EXPECT_EQ(g_seen_after, c.reads);
  }
}

// Narrower writes change their own byte lanes only.
uint32_t g_narrow = 0;
TEST_F(SystemRegs, ByteWriteToAnEnableRegister) {
  run([] {
    wr(APB1ENR + 3U, 0x16U, 1);  // bits 25, 26 and 28: CAN1, CAN2, PWR
    wr(APB1ENR, 0x0FU, 1);       // TIM2..TIM5
    g_narrow = rd(APB1ENR);
  });
  // 0x16 lands shifted left by 24 and 0x0F unshifted. If the second write touched the whole word,
  // the top byte would be lost and the result would be 0x0000000F.
  EXPECT_EQ(g_narrow, 0x1600000FU);
}

// --- Side effects and their timing ------------------------------------------

// Each case runs from power-on and returns what it measured; `expect` is the
// same, in the same order.
struct EffectCase {
  const char *name;
  // Signed 64-bit values hold register contents, times and the -1 of a wait that ran out in the
  // same list.
  std::vector<int64_t> (*program)();
  std::vector<int64_t> expect;
};
std::vector<int64_t> g_measured;
const EffectCase *g_effect = nullptr;

const EffectCase kEffects[] = {
    {"HSEON: HSERDY one crystal start-up later",
     [] {
       set_bits(CR, HSEON);
       // The crystal's start-up runs from the write of HSEON just above, so the result is the
       // whole 1000 us.
       return std::vector<int64_t>{time_until(CR, HSERDY, HSERDY)};
     },
     {sim::us(1000)}},
    {"HSEON cleared: HSERDY falls at once",
     [] {
       set_bits(CR, HSEON);
       (void)time_until(CR, HSERDY, HSERDY);
       clear_bits(CR, HSEON);
       return std::vector<int64_t>{rd(CR) & HSERDY};
     },
     {0}},
    {"LSION: LSIRDY after the RC's start-up",
     [] {
       set_bits(CSR, LSION);
       return std::vector<int64_t>{time_until(CSR, LSIRDY, LSIRDY)};
     },
     {sim::us(40)}},
    {"HSI off while not in use, then on again",
     [] {
       set_bits(CR, HSEON);
       (void)time_until(CR, HSERDY, HSERDY);
       // SWS repeats SW two bits higher, so SW = 1 is confirmed by 0x4 under the mask 0xC. The
       // switch has to be complete before HSION is cleared, because the oscillator that drives the
       // system cannot be stopped.
       wr(CFGR, 1U);  // SW = HSE
       (void)time_until(CFGR, 0xCU, 0x4U);
       clear_bits(CR, HSION);
       const int64_t off = rd(CR) & (HSION | HSIRDY);
       set_bits(CR, HSION);
       return std::vector<int64_t>{off, time_until(CR, HSIRDY, HSIRDY)};
     },
     {0, sim::us(2)}},
    {"PLL from the HSI locks after its lock time",
     [] {
       set_bits(CR, PLLON);
       return std::vector<int64_t>{time_until(CR, PLLRDY, PLLRDY)};
     },
     {sim::us(200)}},
    {"PLL from the HSE waits for the crystal, then locks",
     [] {
       wr(PLLCFGR, kPllHse);
       // Both are set in one write, but the PLL can start locking only when its input runs: 1000
       // us for the crystal and then 200 us for the lock give 1200 us.
       set_bits(CR, HSEON | PLLON);
       return std::vector<int64_t>{time_until(CR, PLLRDY, PLLRDY)};
     },
     {sim::us(1200)}},
    {"HSEBYP only while the HSE is off",
     [] {
       set_bits(CR, HSEON);
       // Ignored while HSEON is set. The same write is repeated after HSEON is cleared and then
       // takes effect, which gives the pair 0 and HSEBYP.
       set_bits(CR, HSEBYP);
       const int64_t on = rd(CR) & HSEBYP;
       clear_bits(CR, HSEON);
       set_bits(CR, HSEBYP);
       return std::vector<int64_t>{on, rd(CR) & HSEBYP};
     },
     {0, HSEBYP}},
    {"SW to a PLL not yet locked: SWS follows at the lock",
     [] {
       wr(PLLCFGR, kPllHse);
       set_bits(CR, HSEON | PLLON);
       // The PLL is requested before it has locked. SWS stays 0, the HSI, and moves to 2 (0x8
       // under the mask) at the lock, after 1200 us.
       wr(CFGR, 2U);
       const int64_t before = (rd(CFGR) >> 2) & 3U;
       return std::vector<int64_t>{before, time_until(CFGR, 0xCU, 0x8U)};
     },
     {0, sim::us(1200)}},
    {"The running clock's oscillator and PLL cannot be switched off",
     [] {
       wr(PLLCFGR, kPllHse);
       set_bits(CR, HSEON | PLLON);
       wr(CFGR, 2U);
       (void)time_until(CFGR, 0xCU, 0x8U);
       // Asks for all three to stop at once. The system runs on the PLL and the PLL on the HSE, so
       // those two stay on; the HSI is not in use and goes off, which is why HSION is missing from
       // the expected value.
       clear_bits(CR, HSEON | PLLON | HSION);
       return std::vector<int64_t>{rd(CR) & (HSEON | PLLON | HSION)};
     },
     {HSEON | PLLON}},
    {"Bus clocks from CFGR and PLLCFGR",
     [] {
       wr(PLLCFGR, kPllHse);
       set_bits(CR, HSEON | PLLON);
       // The crystal gives 12 / 6 x 96 = 192 MHz inside the PLL: /2 is the 96 MHz system clock and
       // /4 the 48 MHz Q output. AHB gets 48 MHz and APB1 24 MHz. The APB1 timers run at twice the
       // bus clock, 48 MHz, because their bus divider is not 1.
       wr(CFGR, 2U | (8U << 4) | (4U << 10));  // PLL, AHB /2, APB1 /2, APB2 /1
       (void)time_until(CFGR, 0xCU, 0x8U);
       const sim::Rcc &r = sim::rcc();
       return std::vector<int64_t>{static_cast<int64_t>(r.sysclk_hz()), static_cast<int64_t>(r.hclk_hz()),
                                   static_cast<int64_t>(r.pclk1_hz()), static_cast<int64_t>(r.tim_apb1_hz()),
                                   static_cast<int64_t>(r.pclk2_hz()), static_cast<int64_t>(r.pll_q_hz())};
     },
     {96000000, 48000000, 24000000, 48000000, 48000000, 48000000}},
    {"Every AHB and APB divider",
     [] {
       std::vector<int64_t> out;
       // Code 0 divides by 1 and codes 8 to 15 by 2, 4, 8, 16, 64, 128, 256 and 512; there is no
       // division by 32. The system runs on the 16 MHz HSI, so 16 MHz over the measured clock
       // gives the divider back.
       for (uint32_t h : {0U, 8U, 9U, 10U, 11U, 12U, 13U, 14U, 15U}) {
         wr(CFGR, h << 4);
         out.push_back(static_cast<int64_t>(16000000U / sim::rcc().hclk_hz()));
       }
       for (uint32_t p : {0U, 4U, 5U, 6U, 7U}) {
         // Writing the whole register also sets the AHB divider back to 1. Without that the last
         // AHB divider, 512, would be multiplied into each APB2 result.
         wr(CFGR, p << 13);
         out.push_back(static_cast<int64_t>(16000000U / sim::rcc().pclk2_hz()));
       }
       return out;
     },
     {1, 2, 4, 8, 16, 64, 128, 256, 512, 1, 2, 4, 8, 16}},
    {"SW = 3 is not a source",
     [] {
       wr(CFGR, 3U);
       wait_for(sim::ms(1));
       return std::vector<int64_t>{(rd(CFGR) >> 2) & 3U};
     },
     {0}},
    {"Ready interrupt: LSIRDYF with its enable, cleared by LSIRDYC",
     [] {
       // The enable has to be set before the LSI starts: the next case shows that without it the
       // flag does not rise.
       wr(CIR, 1U << 8);
       lsi_on();
       const int64_t flag = rd(CIR) & 1U;
       const int64_t pending = sim::kernel().pending(RCC_IRQn) ? 1 : 0;
       // The enable is written again together with the clear bit, so the flag falls because of bit
       // 16 and not because the enable was lost. The pending interrupt goes away with the flag.
       wr(CIR, (1U << 8) | (1U << 16));
       return std::vector<int64_t>{flag, pending, rd(CIR) & 1U, sim::kernel().pending(RCC_IRQn) ? 1 : 0};
     },
     {1, 1, 0, 0}},
    {"Ready flag without its enable raises nothing",
     [] {
       lsi_on();
       return std::vector<int64_t>{rd(CIR) & 1U, sim::kernel().pending(RCC_IRQn) ? 1 : 0};
     },
     {0, 0}},
    {"RTCSEL once per backup domain reset",
     [] {
       backup_open();
       wr(BDCR, RTCSEL_LSI);
       // This second choice is ignored and the LSI stays selected.
       wr(BDCR, RTCSEL_HSE);
       const int64_t kept = rd(BDCR) & (3U << 8);
       // The domain reset drops the old selection. BDRST must be released again before the new
       // one, since the register keeps nothing else while it is held.
       wr(BDCR, BDRST);
       wr(BDCR, 0);
       wr(BDCR, RTCSEL_HSE);
       return std::vector<int64_t>{kept, rd(BDCR) & (3U << 8)};
     },
     {RTCSEL_LSI, RTCSEL_HSE}},
    {"PWR VOSRDY once the PLL runs",
     [] {
       set_bits(APB1ENR, PWREN);
       const int64_t before = rd(PWR_CSR) & VOSRDY;
       set_bits(CR, PLLON);
       return std::vector<int64_t>{before, time_until(PWR_CSR, VOSRDY, VOSRDY)};
     },
     {0, sim::us(200)}},
    {"FLASH keys in order unlock CR",
     [] {
       wr(KEYR, 0x45670123U);
       wr(KEYR, 0xCDEF89ABU);
       const int64_t unlocked = rd(FCR);
       // Writing bit 31 locks the register again, so the second reading shows 0x80000000.
       wr(FCR, 1U << 31);
       return std::vector<int64_t>{unlocked, rd(FCR)};
     },
     {0, 0x80000000}},
    {"FLASH a wrong key locks until reset",
     [] {
       // The second key comes first and spoils the sequence. The two writes that follow are the
       // correct pair in the correct order, yet the register stays locked.
       wr(KEYR, 0xCDEF89ABU);
       wr(KEYR, 0x45670123U);
       wr(KEYR, 0xCDEF89ABU);
       return std::vector<int64_t>{rd(FCR)};
     },
     {0x80000000}},
    // Watchdog.
    {"IWDG PVU and RVU: five LSI cycles with the LSI running",
     [] {
       lsi_on();
       // Starts the watchdog; the 0x5555 after it opens PR and RLR for writing. The order of these
       // two matters, because a key other than 0x5555 closes access again.
       wr(KR, 0xCCCCU);
       wr(KR, 0x5555U);
       wr(PR, 6U);
       wr(RLR, 0x7FFU);
       const int64_t busy = rd(WSR);
       // The elements of a braced list are evaluated from left to right, so PR and RLR are read
       // after the wait, when the new values have landed.
       return std::vector<int64_t>{busy, time_until(WSR, PVU | RVU, 0), rd(PR), rd(RLR)};
     },
     {PVU | RVU, 5 * kLsiCycle, 6, 0x7FF}},
    {"IWDG an update before the LSI runs lands after its start-up",
     [] {
       // The LSI was not switched on by the program: starting the watchdog starts it. The update
       // therefore takes the 40 us start-up plus five cycles, and LSIRDY reads 1 although LSION
       // was not written.
       wr(KR, 0xCCCCU);
       wr(KR, 0x5555U);
       wr(PR, 6U);
       return std::vector<int64_t>{time_until(WSR, PVU, 0), rd(CSR) & LSIRDY};
     },
     {sim::us(40) + 5 * kLsiCycle, LSIRDY}},
    {"IWDG a second PR write while PVU is up is dropped",
     [] {
       lsi_on();
       wr(KR, 0x5555U);
       wr(PR, 6U);
       // PVU is still up from the write before, so this value is lost and PR ends at 6.
       wr(PR, 2U);
       (void)time_until(WSR, PVU, 0);
       return std::vector<int64_t>{rd(PR)};
     },
     {6}},
    // Calendar.
    {"RTC INITF two calendar cycles after INIT",
     [] {
       rtc_ready();
       wr(ISR, 0xFFFFFFFFU);
       return std::vector<int64_t>{time_until(ISR, INITF, INITF)};
     },
     {2 * kLsiCycle}},
    {"RTC INITF never without the calendar's clock",
     [] {
       lsi_on();
       backup_open();
       // All other conditions for initialisation are met, so the missing RTCEN alone keeps INITF
       // down for the full 1000 ms.
       wr(BDCR, RTCSEL_LSI);  // RTCEN off
       wr(WPR, 0xCA);
       wr(WPR, 0x53);
       wr(ISR, 0xFFFFFFFFU);
       return std::vector<int64_t>{time_until(ISR, INITF, INITF, sim::ms(1000))};
     },
     {-1}},
    {"RTC keys out of order leave it locked",
     [] {
       lsi_on();
       backup_open();
       wr(BDCR, RTCSEL_LSI | RTCEN);
       wr(WPR, 0x53);
       wr(WPR, 0xCA);
       wr(WPR, 0x00);
       wr(ISR, INIT);
       wait_for(sim::ms(1));
       return std::vector<int64_t>{rd(ISR) & (INIT | INITF)};
     },
     {0}},
    {"RTC leaving initialisation: RSF two cycles later",
     [] {
       rtc_ready();
       (void)enter_init();
       // RSF reads 0 during initialisation, which makes the later rise a fresh synchronisation
       // rather than a flag left over from before.
       const int64_t in_init = rd(ISR) & RSF;
       leave_init();
       return std::vector<int64_t>{in_init, rd(ISR) & (INIT | INITF), time_until(ISR, RSF, RSF)};
     },
     {0, 0, 2 * kLsiCycle}},
    {"RTC RSF cleared by a 0 comes back; the bypass keeps it down",
     [] {
       rtc_ready();
       (void)enter_init();
       leave_init();
       (void)time_until(ISR, RSF, RSF);
       // Writes 0 to RSF to clear it and also 0 to INIT, so that the write does not enter
       // initialisation again. The other bits get 1 and are left alone.
       wr(ISR, ~(RSF | INIT));
       const int64_t back = time_until(ISR, RSF, RSF);
       wr(RCR, BYPSHAD);
       return std::vector<int64_t>{back, rd(ISR) & RSF};
     },
     {2 * kLsiCycle, 0}},
    {"RTC calendar: a second every 128 x 256 cycles, SSR counting down",
     [] {
       rtc_ready();
       (void)enter_init();
       wr(TR, 0x00235958U);
       // In 0xA228 the top three bits are the weekday, 101 = 5, followed by month 02 and day 28.
       // Two seconds after 23:59:58 the date becomes 0xC301: weekday 6, month 03, day 01, as 2023
       // has no 29 February.
       wr(DR, 0x0023A228U);  // 2023, Friday 28 February... weekday 5
       leave_init();
       const Time t0 = now();
       // Half a calendar second is 512 ms, or 128 steps of 128 cycles. SSR counts down from 255,
       // so it reads 255 - 128 = 127.
       wait_until(t0 + kCalendarSecond / 2);
       const int64_t ssr = rd(SSR);
       const int64_t tr_half = rd(TR);
       (void)rd(DR);
       // DR was read just before this wait to release the registers frozen by reading TR;
       // otherwise the date read after midnight would still be the old one.
       wait_until(t0 + 2 * kCalendarSecond);
       const int64_t tr = rd(TR);
       const int64_t dr = rd(DR);
       return std::vector<int64_t>{ssr, tr_half, tr, dr};
     },
     {127, 0x00235958, 0x00000000, 0x0023C301}},
    {"RTC calendar: 29 February of a leap year, the end of a century",
     [] {
       rtc_ready();
       (void)enter_init();
       wr(TR, 0x00235959U);
       wr(DR, 0x0024A228U);  // 2024
       leave_init();
       wait_for(kCalendarSecond);
       // The comma operator reads TR first and keeps the value of DR. The pair belongs together:
       // TR freezes the date and DR releases it for the next reading.
       const int64_t leap = (rd(TR), rd(DR));
       (void)enter_init();
       wr(TR, 0x00235959U);
       // After this second the date is 0x2101 with year 00: weekday 7 wraps to 1 and the century
       // is not kept. INITS then reads 0 although the calendar was set, because it follows the
       // year being other than 0.
       wr(DR, 0x0099F231U);  // Sunday 31 December 99
       leave_init();
       wait_for(kCalendarSecond);
       return std::vector<int64_t>{leap, (rd(TR), rd(DR)), rd(ISR) & INITS};
     },
     {0x0024C229, 0x00002101, 0}},
    {"RTC reading TR freezes DR until DR is read",
     [] {
       rtc_ready();
       (void)enter_init();
       wr(TR, 0x00235959U);
       wr(DR, 0x00012101U);
       leave_init();
       const Time t0 = now();
       // One time unit before midnight: TR is read as 23:59:59 and freezes the date. The first DR
       // reading after midnight still belongs to that time; the second shows the next day, 0x4102,
       // weekday 2 on 2 January.
       wait_until(t0 + kCalendarSecond - 1);
       const int64_t tr = rd(TR);
       wait_until(t0 + kCalendarSecond + 1);
       const int64_t frozen = rd(DR);
       const int64_t live = rd(DR);
       return std::vector<int64_t>{tr, frozen, live, rd(ISR) & INITS};
     },
     {0x00235959, 0x00012101, 0x00014102, INITS}},
    {"RTC dividers set to a second of exactly 32 000 cycles",
     [] {
       rtc_ready();
       (void)enter_init();
       // The divider is written in two steps, the lower field first and then both. (127 + 1) x
       // (249 + 1) = 32000 cycles of the 32 kHz LSI, exactly one second.
       wr(PRER, 249U);
       wr(PRER, (127U << 16) | 249U);
       leave_init();
       const Time t0 = now();
       // One time unit before the third second TR must still show 2, and at the second itself 3,
       // so an error of a single unit is caught.
       wait_until(t0 + sim::sec(3) - 1);
       const int64_t before = rd(TR);
       (void)rd(DR);
       wait_until(t0 + sim::sec(3));
       return std::vector<int64_t>{before, rd(TR), static_cast<int64_t>(sim::rtc().step())};
     },
     {0x2, 0x3, sim::sec(1)}},
    {"RTC backup domain reset: every register back",
     [] {
       rtc_ready();
       (void)enter_init();
       wr(PRER, 3U);
       wr(DR, 0x00991231U);
       leave_init();
       wr(BKP0R, 7U);
       // Setting and releasing BDRST resets the calendar, the backup register and BDCR itself. DBP
       // is in the power controller and is not part of this domain.
       set_bits(BDCR, BDRST);
       clear_bits(BDCR, BDRST);
       return std::vector<int64_t>{rd(DR), rd(PRER), rd(BKP0R), rd(BDCR)};
     },
     {0x2101, 0x007F00FF, 0, 0}},
};

TEST_F(SystemRegs, SideEffects) {
  for (const EffectCase &c : kEffects) {
    SCOPED_TRACE(c.name);
    g_effect = &c;
    // Emptied before each run, so a program that does not finish within the span compares as an
    // empty list and fails instead of passing with the results of the case before.
    g_measured.clear();
    // Four seconds cover the slowest programs, which wait up to about three seconds of virtual
    // time.
    run([] { g_measured = g_effect->program(); }, sim::sec(4));
    EXPECT_EQ(g_measured, c.expect);
  }
}

// --- Faults held on: the conditions under which the layer's waits time out --

struct HoldCase {
  const char *name;
  void (*hold)(bool);
  void (*arm)();         // starts what the hold stops
  uint32_t addr, mask, value;  // the wait that never ends while held
  // Counted from the release, not from arm(). It is 0 where the held step completes at the release
  // itself.
  Time after_release;    // how long it takes once released
};

void arm_hse() { set_bits(CR, HSEON); }
void arm_pll() { set_bits(CR, PLLON); }
// Sets the bit without waiting. lsi_on() would loop for ever here, because the hold is already on
// when arm() runs.
void arm_lsi() { set_bits(CSR, LSION); }
// The crystal must be ready before the switch is requested, so that the hold on the switch is the
// one thing that keeps SWS from following.
void arm_switch() {
  set_bits(CR, HSEON);
  (void)time_until(CR, HSERDY, HSERDY);
  wr(CFGR, 1U);
}
void arm_iwdg() {
  lsi_on();
  wr(KR, 0xCCCCU);
  wr(KR, 0x5555U);
  wr(PR, 6U);
}
void arm_rtc() {
  rtc_ready();
  // INIT is written directly instead of through enter_init(), whose own 10 ms wait would run out
  // under the hold before the measured one begins.
  wr(ISR, 0xFFFFFFFFU);
}

const HoldCase kHolds[] = {
    {"crystal never starts", &sim::hold_hse, &arm_hse, CR, HSERDY, HSERDY, sim::us(1000)},
    {"PLL never locks", &sim::hold_pll, &arm_pll, CR, PLLRDY, PLLRDY, sim::us(200)},
    {"LSI never starts", &sim::hold_lsi, &arm_lsi, CSR, LSIRDY, LSIRDY, sim::us(40)},
    {"SWS never follows SW", &sim::hold_clock_switch, &arm_switch, CFGR, 0xCU, 0x4U, 0},
    {"IWDG PVU stays up", &sim::hold_iwdg_update, &arm_iwdg, WSR, PVU, 0, 0},
    {"RTC INITF never rises", &sim::hold_rtc_sync, &arm_rtc, ISR, INITF, INITF, 2 * kLsiCycle},
};

const HoldCase *g_hold = nullptr;
Time g_held_wait = 0, g_released_wait = 0;

TEST_F(SystemRegs, HeldFaultsKeepTheWaitOpenUntilReleased) {
  for (const HoldCase &c : kHolds) {
    SCOPED_TRACE(c.name);
    g_hold = &c;
    run(
        [] {
          // The hold goes on before arm(), so the hardware step cannot complete first. The program
          // then waits 200 ms in vain, releases the hold and measures the same condition again.
          g_hold->hold(true);
          g_hold->arm();
          g_held_wait = time_until(g_hold->addr, g_hold->mask, g_hold->value, sim::ms(200));
          g_hold->hold(false);
          g_released_wait = time_until(g_hold->addr, g_hold->mask, g_hold->value, sim::ms(200));
        },
        sim::sec(1));
    EXPECT_EQ(g_held_wait, -1);
    EXPECT_EQ(g_released_wait, c.after_release);
  }
}

// A hold held when the LSI already ran stops it: what the calendar's clock
// selection checks.
int64_t g_lsi_before = 0, g_lsi_held = 0;
TEST_F(SystemRegs, LsiHeldStopsARunningLsi) {
  run([] {
    lsi_on();
    g_lsi_before = rd(CSR) & LSIRDY;
    // The program does not clear LSION, so LSIRDY falls because of the hold alone.
    sim::hold_lsi(true);
    g_lsi_held = rd(CSR) & LSIRDY;
    sim::hold_lsi(false);
  });
  EXPECT_EQ(g_lsi_before, LSIRDY);
  EXPECT_EQ(g_lsi_held, 0);
}

// --- The main loop's reload key ----------------------------------------------

// The native CPU hands the reload key straight to the watchdog, past the bus:
// that shortcut must do what the register does, whatever was written before.
struct ReloadCase {
  const char *name;
  void (*setup)();
  // Width of the key write in bytes, given to both routes. Widths of 2 and 4 reload the counter; a
  // single byte does not.
  unsigned size;
  bool held;
  Time want_left;  // from the reload to the reset, -1 when not running
};

void iwdg_start() {
  lsi_on();
  wr(KR, 0xCCCCU);
  // The 10 ms make a reload visible. The default period is 4 x 4096 cycles = 512 ms, so 512 ms
  // left means the key worked and 502 ms means it was ignored.
  wait_until(sim::kernel().now() + sim::ms(10));
}

// The periods follow from divider x (reload value + 1) cycles: 4 x 256 = 1024 cycles are 32 ms,
// and 8 x 4096 = 32768 cycles are 1024 ms.
const ReloadCase kReloads[] = {
    {"running: the count starts again", &iwdg_start, 4, false, sim::ms(512)},
    {"half-word key", &iwdg_start, 2, false, sim::ms(512)},
    {"a byte write is ignored", &iwdg_start, 1, false, sim::ms(502)},
    {"held: the key never reaches the counter", &iwdg_start, 4, true, sim::ms(502)},
    {"not started: nothing", [] {}, 4, false, -1},
    {"a new reload value counts once it has landed",
     [] {
       iwdg_start();
       wr(KR, 0x5555U);
       wr(RLR, 0xFFU);
       (void)time_until(WSR, RVU, 0);
     },
     4, false, sim::ms(32)},
    {"a new prescaler too",
     [] {
       iwdg_start();
       wr(KR, 0x5555U);
       wr(PR, 1U);
       (void)time_until(WSR, PVU, 0);
     },
     4, false, sim::ms(1024)},
    {"an update that lands after a reload counts at the next",
     [] {
       iwdg_start();
       wr(KR, 0x5555U);
       wr(RLR, 0xFFU);
       // This reload comes while RVU is still up and therefore counts from the old value. The
       // reload made by the test, after the update has landed, is the first to use 0xFF.
       wr(KR, 0xAAAAU);
       (void)time_until(WSR, RVU, 0);
     },
     4, false, sim::ms(32)},
    {"an update under way: the old values count",
     [] {
       iwdg_start();
       wr(KR, 0x5555U);
       // There is no wait for RVU here, so the tested reload meets the update still under way and
       // gives the old 512 ms.
       wr(RLR, 0xFFU);
     },
     4, false, sim::ms(512)},
};

const ReloadCase *g_reload = nullptr;
bool g_reload_by_bus = false;
Time g_left = 0;

TEST_F(SystemRegs, ReloadKeyPastTheBusDoesWhatTheRegisterDoes) {
  for (const ReloadCase &c : kReloads) {
    for (const bool by_bus : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (by_bus ? " (bus)" : " (past the bus)"));
      g_reload = &c;
      g_reload_by_bus = by_bus;
      run(
          [] {
            g_reload->setup();
            // The hold goes on after setup(), so starting the watchdog is not affected by it.
            if (g_reload->held) sim::hold_iwdg_reload(true);
            if (g_reload_by_bus) {
              wr(KR, 0xAAAAU, g_reload->size);
            } else {
              sim::iwdg().write_reload_key(g_reload->size);
            }
            // Measured at the moment of the reload, before time passes. In the rows with 32 ms
            // left the watchdog resets the chip within the 100 ms span; the program then runs
            // again and measures the same from a fresh boot.
            g_left = sim::iwdg().running() ? sim::iwdg().due() - sim::kernel().now() : -1;
            // Released here so that the next row starts without it; TearDown does not release this
            // hold.
            sim::hold_iwdg_reload(false);
          },
          sim::ms(100));
      EXPECT_EQ(g_left, c.want_left);
    }
  }
}

// --- Across resets -----------------------------------------------------------

// Per boot: what the program saw. Test variables are not firmware memory, so
// they outlive the chip's resets.
std::vector<uint32_t> g_csr_per_boot, g_bdcr_per_boot, g_bkp_per_boot;
std::vector<Time> g_boot_times;
int g_boot = 0;
uint32_t (*g_after_boot)(int boot) = nullptr;

void boot_program() {
  // The state is recorded before g_after_boot acts, so each entry shows what the reset left and
  // not what the program of this boot did.
  g_boot_times.push_back(now());
  g_csr_per_boot.push_back(rd(CSR) & 0xFF000000U);
  g_bdcr_per_boot.push_back(rd(BDCR));
  g_bkp_per_boot.push_back(rd(BKP0R));
  // Counted up before the action runs, because the action may reset the chip and not return. The
  // next boot still gets its own number.
  const int boot = g_boot++;
  if (g_after_boot != nullptr) g_after_boot(boot);
}

class Resets : public SystemRegs {
 protected:
  void SetUp() override {
    SystemRegs::SetUp();
    // These globals outlast a test as well as a reset, so they are emptied here; otherwise boots
    // of an earlier test would shift the indices.
    g_csr_per_boot.clear();
    g_bdcr_per_boot.clear();
    g_bkp_per_boot.clear();
    g_boot_times.clear();
    g_boot = 0;
  }
};

TEST_F(Resets, FlagsSayWhichResetItWas) {
  g_after_boot = [](int boot) -> uint32_t {
    // The flags were already recorded by boot_program(). Clearing them now leaves each later boot
    // with the flags of its own reset alone.
    wr(CSR, RMVF);
    if (boot == 0) {
      // Watchdog: 4 x 4096 LSI cycles.
      wr(KR, 0xCCCCU);
    } else if (boot == 1) {
      // The upper half 0x05FA is the key without which the processor ignores a write to this
      // register; bit 2 requests the reset.
      wr(0xE000ED0CU, 0x05FA0004U);  // AIRCR SYSRESETREQ
    }
    return 0;
  };
  run(&boot_program, sim::sec(1));
  // The third boot does nothing and idles until this reset from outside, which causes the fourth
  // boot and sets the pin flag alone.
  sim::kernel().external_reset();
  sim::kernel().run_until(now() + sim::ms(1));
  g_after_boot = nullptr;
  ASSERT_EQ(g_csr_per_boot.size(), 4U);
  EXPECT_EQ(g_csr_per_boot[0], PORRSTF | PINRSTF | BORRSTF);
  EXPECT_EQ(g_csr_per_boot[1], IWDGRSTF | PINRSTF);
  EXPECT_EQ(g_csr_per_boot[2], SFTRSTF | PINRSTF);
  EXPECT_EQ(g_csr_per_boot[3], PINRSTF);
  // 16384 cycles at 32 kHz are 512 ms. The match is exact, so the LSI's start-up adds nothing to
  // the first period.
  EXPECT_EQ(g_boot_times[1] - g_boot_times[0], sim::ms(512));
}

TEST_F(Resets, WatchdogReloadPostponesAndANewReloadValueCounts) {
  g_after_boot = [](int boot) -> uint32_t {
    if (boot != 0) return 0;
    wr(KR, 0xCCCCU);
    wait_for(sim::ms(400));
    wr(KR, 0xAAAAU);  // reset now due 512 ms from here
    // Shorter than the 512 ms period, so no reset happens here. Without the reload at 400 ms the
    // watchdog would have fired at 512 ms, inside this wait.
    wait_for(sim::ms(500));
    wr(KR, 0x5555U);
    wr(RLR, 0xFFU);  // 4 x 256 cycles: 32 ms
    (void)time_until(WSR, RVU, 0);
    wr(KR, 0xAAAAU);
    return 0;
  };
  run(&boot_program, sim::sec(2));
  g_after_boot = nullptr;
  ASSERT_EQ(g_boot_times.size(), 2U);
  // 400 ms and 500 ms of waiting plus the five LSI cycles until RVU falls give the time of the
  // last reload. The LSI has been running since the watchdog started, so no start-up is added.
  const Time reload = g_boot_times[0] + sim::ms(900) + 5 * kLsiCycle;
  EXPECT_EQ(g_boot_times[1], reload + sim::ms(32));
  EXPECT_EQ(g_csr_per_boot[1] & IWDGRSTF, IWDGRSTF);
}

TEST_F(Resets, BackupDomainOutlivesAChipResetNotAPowerOn) {
  g_after_boot = [](int boot) -> uint32_t {
    if (boot == 0) {
      backup_open();
      wr(BDCR, RTCSEL_LSI | RTCEN);
      // A backup register needs DBP but no key, so backup_open() is enough here.
      wr(BKP0R, 0x1234U);
    }
    return 0;
  };
  run(&boot_program, sim::ms(1));
  sim::kernel().external_reset();
  sim::kernel().run_until(now() + sim::ms(1));
  // A power-on, unlike the reset before it, clears the backup domain. The third boot therefore
  // sees 0 in both registers.
  sim::kernel().power_on();
  sim::kernel().run_until(now() + sim::ms(1));
  g_after_boot = nullptr;
  ASSERT_EQ(g_bdcr_per_boot.size(), 3U);
  EXPECT_EQ(g_bdcr_per_boot[1], RTCSEL_LSI | RTCEN);
  EXPECT_EQ(g_bkp_per_boot[1], 0x1234U);
  EXPECT_EQ(g_bdcr_per_boot[2], 0U);
  EXPECT_EQ(g_bkp_per_boot[2], 0U);
}

// The calendar keeps counting across a chip reset once its clock runs again;
// its shadow registers need a fresh synchronisation first.
uint32_t g_tr_after = 0, g_rsf_after_reset = 0;
TEST_F(Resets, CalendarCountsOnAcrossAChipReset) {
  g_after_boot = [](int boot) -> uint32_t {
    if (boot == 0) {
      rtc_ready();
      (void)enter_init();
      wr(TR, 0x00000010U);
      leave_init();
      return 0;
    }
    g_rsf_after_reset = rd(ISR) & RSF;
    // The chip reset switched the LSI off, and the calendar has no clock until it runs again. The
    // wait for RSF that follows makes sure TR is read from freshly synchronised registers.
    lsi_on();
    (void)time_until(ISR, RSF, RSF);
    wait_for(kCalendarSecond * 5);
    g_tr_after = rd(TR);
    (void)rd(DR);
    return 0;
  };
  // The extra 10 ms cover the LSI's start-up and the entry into initialisation, so three full
  // calendar seconds have passed when the reset comes.
  run(&boot_program, kCalendarSecond * 3 + sim::ms(10));
  sim::kernel().external_reset();
  sim::kernel().run_until(now() + kCalendarSecond * 6);
  g_after_boot = nullptr;
  EXPECT_EQ(g_rsf_after_reset, 0U);
  // TR is BCD, so 18 seconds read as 0x18.
  EXPECT_EQ(g_tr_after, 0x00000018U);  // 10 + 3 + 5 seconds
}

}  // namespace
