// The debugger's `regs PERIPH`: each register's fields by the manual's names
// at the manual's bits, and no read of a register whose read changes it.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "peripheral_regs.h"

namespace {

using brenlo_tool::decode_register;
using brenlo_tool::describe_peripheral;

// Values set from RM0090's register figures, so a field on the wrong bits,
// under the wrong register or left out shows as a different line.
struct Case {
  const char *block;
  const char *reg;
  uint32_t value;
  // The expected text lists fields in ascending bit order: a single bit by its name alone, a wider
  // field as name=value. Fields that are zero are left out, and set bits that belong to no field
  // are gathered in other=.
  const char *fields;
};
// Values are raw field contents: BTR's TS1=12 is not the one-higher count of quanta. Fields may
// overlap: 0x123 << 21 reads as STID=0x123 and, because EXID starts at bit 3, also as 0x123 << 18
// = 0x48c0000.
const Case kCases[] = {
    {"ADC1", "CR2", 0x00000103U, "ADON CONT DMA"},
    // Every bit: all twelve fields by name, the reserved bits left over.
    {"ADC1", "CR2", 0xFFFFFFFFU,
     "ADON CONT DMA DDS EOCS ALIGN JEXTSEL=15 JEXTEN=3 JSWSTART EXTSEL=15 EXTEN=3 SWSTART other=0x8080f0fc"},
    {"ADC2", "SQR3", 10U | (11U << 5), "SQ1=10 SQ2=11"},
    {"ADC1", "SQR1", (1U << 20) | (3U << 15), "SQ16=3 L=1"},
    {"ADC1", "SMPR1", 0x07000007U, "SMP10=7 SMP18=7"},
    {"ADC1", "SMPR2", 0x38000001U, "SMP0=1 SMP9=7"},
    {"CAN2", "MSR", 0xFFFFFFFFU, "INAK SLAK ERRI WKUI SLAKI TXM RXM SAMP RX other=0xfffff0e0"},
    {"CAN2", "TSR", 0x1C000000U | (1U << 9) | (1U << 16), "TXOK1 RQCP2 TME0 TME1 TME2"},
    {"CAN1", "TSR", (1U << 23) | (1U << 19) | (1U << 31), "TERR2 ABRQ2 LOW2"},
    {"CAN2", "ESR", (5U << 4) | (0x80U << 16) | (0x11U << 24) | 0x6U, "EPVF BOFF LEC=5 TEC=128 REC=17"},
    {"CAN2", "BTR", 0x001C0005U | (1U << 24), "BRP=5 TS1=12 TS2=1 SJW=1"},
    {"CAN2", "TI0R", (0x123U << 21) | 1U, "TXRQ STID=0x123 EXID=0x48c0000"},
    {"CAN2", "RI1R", (0x7FFU << 21) | 0x6U, "RTR IDE STID=0x7ff EXID=0x1ffc0000"},
    {"CAN2", "RDT0R", 0x00030208U, "DLC=8 FMI=2 TIME=0x3"},
    {"CAN2", "TDT2R", 0x00000104U, "DLC=4 TGT"},
    {"CAN2", "RF0R", 0x0000001BU, "FMP=3 FULL FOVR"},
    {"CAN1", "FMR", 0x00000E01U, "FINIT CAN2SB=14"},
    {"GPIOD", "MODER", 0x00005400U, "MODER5=1 MODER6=1 MODER7=1"},
    {"GPIOA", "AFRH", 0x00000990U, "AFRH9=9 AFRH10=9"},
    {"GPIOB", "AFRL", 0x70000000U, "AFRL7=7"},
    {"GPIOE", "OTYPER", 0x00008001U, "OT0 OT15"},
    {"TIM3", "CCMR1", 0x00006868U, "OC1PE OC1M=6 OC2PE OC2M=6"},
    {"TIM4", "CCMR2", 0x00000160U, "OC3M=6 CC4S=1"},
    {"TIM3", "CCER", 0x00001011U, "CC1E CC2E CC4E"},
    {"TIM2", "DIER", 0x00000011U, "UIE CC4IE"},
    {"TIM2", "CR1", 0x00000081U, "CEN ARPE"},
    {"TIM5", "CR2", 0x000000A8U, "CCDS MMS=2 TI1S"},
    {"DMA2", "LISR", (1U << 11) | (1U << 19), "TCIF1 TEIF2"},
    {"DMA2", "HISR", (1U << 27) | (1U << 10), "HTIF5 TCIF7"},
    {"DMA2", "S0CR", (4U << 25) | (1U << 10) | (1U << 8) | 1U, "EN CIRC MINC CHSEL=4"},
    {"RCC", "CFGR", 0x0000940AU, "SW=2 SWS=2 PPRE1=5 PPRE2=4"},
    {"RCC", "APB1ENR", (1U << 26) | (1U << 1) | (1U << 28), "TIM3EN CAN2EN PWREN"},
    {"RCC", "AHB1ENR", (1U << 22) | (1U << 3), "GPIODEN DMA2EN"},
    {"RCC", "CSR", 0x0C000001U, "LSION PINRSTF PORRSTF"},
    {"FLASH", "ACR", 0x00000705U, "LATENCY=5 PRFTEN ICEN DCEN"},
    {"USART1", "CR1", 0x0000202CU, "RE TE RXNEIE UE"},
    {"SYSTICK", "LOAD", 0x00FFFFFFU, "RELOAD=0xffffff"},
    {"SCB", "AIRCR", 0xFA050300U, "PRIGROUP=3 VECTKEY=0xfa05"},
    {"RTC", "TR", 0x00123456U, "SU=6 ST=5 MNU=4 MNT=3 HU=2 HT=1"},
    // Nothing set, and a register without fields: no decode at all.
    {"ADC1", "CR2", 0U, ""},
    {"GPIOD", "ODR", 0xFFFFU, ""},
};

TEST(PeripheralRegs, FieldsByNameAtTheirBits) {
  for (const Case &c : kCases) {
    EXPECT_EQ(decode_register(c.block, c.reg, c.value), c.fields) << c.block << " " << c.reg << " " << std::hex << c.value;
  }
}

// A board whose registers hold their own address, reads logged.
struct FakeBus {
  // Holds the addresses asked for, including those that then fail, since the insert comes before
  // the fault check.
  std::set<uint32_t> read;
  std::set<uint32_t> faulty;
  brenlo_tool::DebugRead reader() {
    // The lambda keeps a pointer to this object, so the FakeBus has to outlive the reader it hands
    // out.
    return [this](uint32_t addr, uint32_t *v) {
      read.insert(addr);
      *v = addr;
      return faulty.count(addr) == 0;
    };
  }
};

TEST(PeripheralRegs, ListsEachRegisterAtItsAddressWithItsFields) {
  FakeBus bus;
  bool ok = true;
  // The name is accepted in lower case, and the heading prints it in capitals.
  const std::string out = describe_peripheral("can2", bus.reader(), &ok);
  EXPECT_TRUE(ok);
  // With position 0, rfind matches only at the very start, so nothing may come before the heading.
  EXPECT_EQ(out.rfind("CAN2 at 40006800\n", 0), 0U) << out;
  // 0x40006808 as TSR: bits 3 and 11 are TERR0 and TERR1, bit 30 LOW1,
  // bits 13 and 14 reserved.
  EXPECT_NE(out.find("  TSR       (+008)  40006808  TERR0 TERR1 LOW1 other=0x6000\n"), std::string::npos) << out;
  // This register has no fields to decode, so the line ends right after the value, which is its
  // own address 0x40006800 + 0x1cc.
  EXPECT_NE(out.find("  RDH1R     (+1cc)  400069cc\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  TDT2R     (+1a4)  "), std::string::npos) << out;
  EXPECT_EQ(out.find("FMR"), std::string::npos) << "the filters live in CAN1's block";
}

TEST(PeripheralRegs, RegistersWhoseReadActsAreNamedNotRead) {
  // Reading USART DR clears RXNE and reading CTRL clears SysTick's COUNTFLAG, so a debugger that
  // read them would disturb the program it is looking at.
  const struct {
    const char *block;
    uint32_t addr;
    const char *line;
  } acting[] = {{"USART1", 0x40011000U, "  SR        (+000)  not read: a read changes it\n"},
                {"USART1", 0x40011004U, "  DR        (+004)  not read: a read changes it\n"},
                {"ADC1", 0x4001204CU, "  DR        (+04c)  not read: a read changes it\n"},
                {"SYSTICK", 0xE000E010U, "  CTRL      (+000)  not read: a read changes it\n"}};
  for (const auto &a : acting) {
    FakeBus bus;
    bool ok = true;
    const std::string out = describe_peripheral(a.block, bus.reader(), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(bus.read.count(a.addr), 0U) << a.block << " read " << std::hex << a.addr;
    EXPECT_NE(out.find(a.line), std::string::npos) << out;
    // Without this check, a listing that read no register at all would pass the one above.
    EXPECT_FALSE(bus.read.empty()) << a.block << ": the other registers are read";
  }
}

TEST(PeripheralRegs, BusErrorAndUnknownBlock) {
  FakeBus bus;
  // Only ACR fails. The result stays true because a failing register gets a line of its own and
  // the listing goes on to the next.
  bus.faulty.insert(0x40023C00U);
  bool ok = true;
  const std::string out = describe_peripheral("FLASH", bus.reader(), &ok);
  EXPECT_TRUE(ok);
  EXPECT_NE(out.find("  ACR       (+000)  bus error\n"), std::string::npos) << out;
  // 0x40023c10 has bit 4 set, which lies in SNB (bits 3 to 6) and gives 2; the bits outside any
  // field remain as other.
  EXPECT_NE(out.find("  CR        (+010)  40023c10  SNB=2 other=0x40023c00\n"), std::string::npos) << out;

  const std::string none = describe_peripheral("NOPE", bus.reader(), &ok);
  // The flag is still true from the call before, so this call itself must have cleared it.
  EXPECT_FALSE(ok);
  EXPECT_EQ(none.rfind("regs: no peripheral 'NOPE'; known: GPIOA", 0), 0U) << none;
}

}  // namespace
