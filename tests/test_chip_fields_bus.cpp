// The bxCAN, RCC, GPIO, FLASH, PWR and RTC field headers against the
// reference manual's own figures, typed here a second time from its register
// maps: the layer and the models both read the headers, so a slip there
// would be shared by the two and invisible to every other test.
#include <gtest/gtest.h>

#include <cstdint>

#include "fields/can.h"
#include "fields/flash.h"
#include "fields/gpio.h"
#include "fields/pwr.h"
#include "fields/rcc.h"
#include "fields/rtc.h"

namespace {
namespace f = stm32f407;

// One field checked from two sides: header holds what the field header declares, while first_bit
// and width are typed by hand. The two sides must stay independent. If first_bit or width were
// ever filled in from the header, the row would compare the header with itself and pass whatever
// it says.
struct FieldRow {
  const char *reg;
  // Goes into the failure message together with reg, and no check depends on it. ROW fills it from
  // the field's identifier; rows written out by hand give the manual's name for that instance,
  // such as MODER15.
  const char *name;
  f::Field header;
  // Counted from bit 0 as the least significant bit of the register. For an indexed field this is
  // the position inside its own register, so AFRH10 starts at 8, not at 40.
  unsigned first_bit;
  unsigned width;
};

// Builds a FieldRow from one spelling of the field: #name turns it into the text for messages and
// ns::name looks up the header's constant, so label and value cannot drift apart. ROW("CAN_BTR",
// f::can::btr, TS2, 20, 3) becomes {"CAN_BTR", "TS2", f::can::btr::TS2, 20, 3}. The register label
// is passed separately because one namespace can serve several registers, as dtr does for
// CAN_TDTxR and CAN_RDTxR. The macro is undefined right after the table.
#define ROW(reg, ns, name, bit, width) {reg, #name, ns::name, bit, width}

// The loop sees just what is listed, so a field added to a header needs a row here to be covered.
// Some rows share bits on purpose: EXID (3, 29) and STID (21, 11) both end at bit 31, since a
// standard identifier sits in the top bits of an extended one, and TGT and FMI both start at bit 8
// of the shared dtr layout. The indexed GPIO fields are sampled and written without ROW, which
// would label them "MODER(0)". AFR takes the pin number from 0 to 15 and wraps at eight: pin 10
// gives (10 - 8) * 4 = 8.
const FieldRow kFields[] = {
    // bxCAN
    ROW("CAN_MCR", f::can::mcr, INRQ, 0, 1), ROW("CAN_MCR", f::can::mcr, SLEEP, 1, 1),
    ROW("CAN_MCR", f::can::mcr, TXFP, 2, 1), ROW("CAN_MCR", f::can::mcr, RFLM, 3, 1),
    ROW("CAN_MCR", f::can::mcr, NART, 4, 1), ROW("CAN_MCR", f::can::mcr, AWUM, 5, 1),
    ROW("CAN_MCR", f::can::mcr, ABOM, 6, 1), ROW("CAN_MCR", f::can::mcr, TTCM, 7, 1),
    ROW("CAN_MCR", f::can::mcr, RESET, 15, 1), ROW("CAN_MCR", f::can::mcr, DBF, 16, 1),
    ROW("CAN_MSR", f::can::msr, INAK, 0, 1), ROW("CAN_MSR", f::can::msr, SLAK, 1, 1),
    ROW("CAN_MSR", f::can::msr, ERRI, 2, 1), ROW("CAN_MSR", f::can::msr, WKUI, 3, 1),
    ROW("CAN_MSR", f::can::msr, SLAKI, 4, 1), ROW("CAN_MSR", f::can::msr, TXM, 8, 1),
    ROW("CAN_MSR", f::can::msr, RXM, 9, 1), ROW("CAN_MSR", f::can::msr, SAMP, 10, 1),
    ROW("CAN_MSR", f::can::msr, RX, 11, 1),
    ROW("CAN_TSR", f::can::tsr, RQCP0, 0, 1), ROW("CAN_TSR", f::can::tsr, TXOK0, 1, 1),
    ROW("CAN_TSR", f::can::tsr, ALST0, 2, 1), ROW("CAN_TSR", f::can::tsr, TERR0, 3, 1),
    ROW("CAN_TSR", f::can::tsr, ABRQ0, 7, 1), ROW("CAN_TSR", f::can::tsr, CODE, 24, 2),
    ROW("CAN_TSR", f::can::tsr, TME0, 26, 1), ROW("CAN_TSR", f::can::tsr, TME1, 27, 1),
    ROW("CAN_TSR", f::can::tsr, TME2, 28, 1), ROW("CAN_TSR", f::can::tsr, LOW0, 29, 1),
    ROW("CAN_TSR", f::can::tsr, LOW1, 30, 1), ROW("CAN_TSR", f::can::tsr, LOW2, 31, 1),
    ROW("CAN_RFxR", f::can::rfr, FMP, 0, 2), ROW("CAN_RFxR", f::can::rfr, FULL, 3, 1),
    ROW("CAN_RFxR", f::can::rfr, FOVR, 4, 1), ROW("CAN_RFxR", f::can::rfr, RFOM, 5, 1),
    ROW("CAN_IER", f::can::ier, TMEIE, 0, 1), ROW("CAN_IER", f::can::ier, FMPIE0, 1, 1),
    ROW("CAN_IER", f::can::ier, FFIE0, 2, 1), ROW("CAN_IER", f::can::ier, FOVIE0, 3, 1),
    ROW("CAN_IER", f::can::ier, FMPIE1, 4, 1), ROW("CAN_IER", f::can::ier, FFIE1, 5, 1),
    ROW("CAN_IER", f::can::ier, FOVIE1, 6, 1), ROW("CAN_IER", f::can::ier, EWGIE, 8, 1),
    ROW("CAN_IER", f::can::ier, EPVIE, 9, 1), ROW("CAN_IER", f::can::ier, BOFIE, 10, 1),
    ROW("CAN_IER", f::can::ier, LECIE, 11, 1), ROW("CAN_IER", f::can::ier, ERRIE, 15, 1),
    ROW("CAN_IER", f::can::ier, WKUIE, 16, 1), ROW("CAN_IER", f::can::ier, SLKIE, 17, 1),
    ROW("CAN_ESR", f::can::esr, EWGF, 0, 1), ROW("CAN_ESR", f::can::esr, EPVF, 1, 1),
    ROW("CAN_ESR", f::can::esr, BOFF, 2, 1), ROW("CAN_ESR", f::can::esr, LEC, 4, 3),
    ROW("CAN_ESR", f::can::esr, TEC, 16, 8), ROW("CAN_ESR", f::can::esr, REC, 24, 8),
    ROW("CAN_BTR", f::can::btr, BRP, 0, 10), ROW("CAN_BTR", f::can::btr, TS1, 16, 4),
    ROW("CAN_BTR", f::can::btr, TS2, 20, 3), ROW("CAN_BTR", f::can::btr, SJW, 24, 2),
    ROW("CAN_BTR", f::can::btr, LBKM, 30, 1), ROW("CAN_BTR", f::can::btr, SILM, 31, 1),
    ROW("CAN_TIxR", f::can::ir, TXRQ, 0, 1), ROW("CAN_TIxR", f::can::ir, RTR, 1, 1),
    ROW("CAN_TIxR", f::can::ir, IDE, 2, 1), ROW("CAN_TIxR", f::can::ir, EXID, 3, 29),
    ROW("CAN_TIxR", f::can::ir, STID, 21, 11),
    ROW("CAN_RDTxR", f::can::dtr, DLC, 0, 4), ROW("CAN_TDTxR", f::can::dtr, TGT, 8, 1),
    ROW("CAN_RDTxR", f::can::dtr, FMI, 8, 8), ROW("CAN_RDTxR", f::can::dtr, TIME, 16, 16),
    ROW("CAN_FMR", f::can::fmr, FINIT, 0, 1), ROW("CAN_FMR", f::can::fmr, CAN2SB, 8, 6),
    // RCC
    ROW("RCC_CR", f::rcc::cr, HSION, 0, 1), ROW("RCC_CR", f::rcc::cr, HSIRDY, 1, 1),
    ROW("RCC_CR", f::rcc::cr, HSITRIM, 3, 5), ROW("RCC_CR", f::rcc::cr, HSICAL, 8, 8),
    ROW("RCC_CR", f::rcc::cr, HSEON, 16, 1), ROW("RCC_CR", f::rcc::cr, HSERDY, 17, 1),
    ROW("RCC_CR", f::rcc::cr, HSEBYP, 18, 1), ROW("RCC_CR", f::rcc::cr, CSSON, 19, 1),
    ROW("RCC_CR", f::rcc::cr, PLLON, 24, 1), ROW("RCC_CR", f::rcc::cr, PLLRDY, 25, 1),
    ROW("RCC_CR", f::rcc::cr, PLLI2SON, 26, 1), ROW("RCC_CR", f::rcc::cr, PLLI2SRDY, 27, 1),
    ROW("RCC_PLLCFGR", f::rcc::pllcfgr, PLLM, 0, 6), ROW("RCC_PLLCFGR", f::rcc::pllcfgr, PLLN, 6, 9),
    ROW("RCC_PLLCFGR", f::rcc::pllcfgr, PLLP, 16, 2), ROW("RCC_PLLCFGR", f::rcc::pllcfgr, PLLSRC, 22, 1),
    ROW("RCC_PLLCFGR", f::rcc::pllcfgr, PLLQ, 24, 4),
    ROW("RCC_CFGR", f::rcc::cfgr, SW, 0, 2), ROW("RCC_CFGR", f::rcc::cfgr, SWS, 2, 2),
    ROW("RCC_CFGR", f::rcc::cfgr, HPRE, 4, 4), ROW("RCC_CFGR", f::rcc::cfgr, PPRE1, 10, 3),
    ROW("RCC_CFGR", f::rcc::cfgr, PPRE2, 13, 3), ROW("RCC_CFGR", f::rcc::cfgr, RTCPRE, 16, 5),
    ROW("RCC_BDCR", f::rcc::bdcr, LSEON, 0, 1), ROW("RCC_BDCR", f::rcc::bdcr, LSERDY, 1, 1),
    ROW("RCC_BDCR", f::rcc::bdcr, LSEBYP, 2, 1), ROW("RCC_BDCR", f::rcc::bdcr, RTCSEL, 8, 2),
    ROW("RCC_BDCR", f::rcc::bdcr, RTCEN, 15, 1), ROW("RCC_BDCR", f::rcc::bdcr, BDRST, 16, 1),
    ROW("RCC_CSR", f::rcc::csr, LSION, 0, 1), ROW("RCC_CSR", f::rcc::csr, LSIRDY, 1, 1),
    ROW("RCC_CSR", f::rcc::csr, RMVF, 24, 1), ROW("RCC_CSR", f::rcc::csr, BORRSTF, 25, 1),
    ROW("RCC_CSR", f::rcc::csr, PINRSTF, 26, 1), ROW("RCC_CSR", f::rcc::csr, PORRSTF, 27, 1),
    ROW("RCC_CSR", f::rcc::csr, SFTRSTF, 28, 1), ROW("RCC_CSR", f::rcc::csr, IWDGRSTF, 29, 1),
    ROW("RCC_CSR", f::rcc::csr, WWDGRSTF, 30, 1), ROW("RCC_CSR", f::rcc::csr, LPWRRSTF, 31, 1),
    // GPIO
    ROW("GPIOx_BSRR", f::gpio::bsrr, BS, 0, 16), ROW("GPIOx_BSRR", f::gpio::bsrr, BR, 16, 16),
    ROW("GPIOx_LCKR", f::gpio::lckr, LCK, 0, 16), ROW("GPIOx_LCKR", f::gpio::lckr, LCKK, 16, 1),
    {"GPIOx_MODER", "MODER0", f::gpio::moder::MODER(0), 0, 2},
    {"GPIOx_MODER", "MODER15", f::gpio::moder::MODER(15), 30, 2},
    {"GPIOx_OTYPER", "OT9", f::gpio::otyper::OT(9), 9, 1},
    {"GPIOx_OSPEEDR", "OSPEEDR7", f::gpio::ospeedr::OSPEEDR(7), 14, 2},
    {"GPIOx_PUPDR", "PUPDR12", f::gpio::pupdr::PUPDR(12), 24, 2},
    {"GPIOx_AFRL", "AFRL3", f::gpio::afr::AFR(3), 12, 4},
    {"GPIOx_AFRH", "AFRH10", f::gpio::afr::AFR(10), 8, 4},
    {"GPIOx_AFRH", "AFRH15", f::gpio::afr::AFR(15), 28, 4},
    // FLASH
    ROW("FLASH_ACR", f::flash::acr, LATENCY, 0, 3), ROW("FLASH_ACR", f::flash::acr, PRFTEN, 8, 1),
    ROW("FLASH_ACR", f::flash::acr, ICEN, 9, 1), ROW("FLASH_ACR", f::flash::acr, DCEN, 10, 1),
    ROW("FLASH_ACR", f::flash::acr, ICRST, 11, 1), ROW("FLASH_ACR", f::flash::acr, DCRST, 12, 1),
    ROW("FLASH_SR", f::flash::sr, EOP, 0, 1), ROW("FLASH_SR", f::flash::sr, OPERR, 1, 1),
    ROW("FLASH_SR", f::flash::sr, WRPERR, 4, 1), ROW("FLASH_SR", f::flash::sr, PGAERR, 5, 1),
    ROW("FLASH_SR", f::flash::sr, PGPERR, 6, 1), ROW("FLASH_SR", f::flash::sr, PGSERR, 7, 1),
    ROW("FLASH_SR", f::flash::sr, BSY, 16, 1),
    ROW("FLASH_CR", f::flash::cr, PG, 0, 1), ROW("FLASH_CR", f::flash::cr, SER, 1, 1),
    ROW("FLASH_CR", f::flash::cr, MER, 2, 1), ROW("FLASH_CR", f::flash::cr, SNB, 3, 4),
    ROW("FLASH_CR", f::flash::cr, PSIZE, 8, 2), ROW("FLASH_CR", f::flash::cr, STRT, 16, 1),
    ROW("FLASH_CR", f::flash::cr, EOPIE, 24, 1), ROW("FLASH_CR", f::flash::cr, ERRIE, 25, 1),
    ROW("FLASH_CR", f::flash::cr, LOCK, 31, 1),
    ROW("FLASH_OPTCR", f::flash::optcr, OPTLOCK, 0, 1), ROW("FLASH_OPTCR", f::flash::optcr, OPTSTRT, 1, 1),
    ROW("FLASH_OPTCR", f::flash::optcr, BOR_LEV, 2, 2), ROW("FLASH_OPTCR", f::flash::optcr, WDG_SW, 5, 1),
    ROW("FLASH_OPTCR", f::flash::optcr, NRST_STOP, 6, 1), ROW("FLASH_OPTCR", f::flash::optcr, NRST_STDBY, 7, 1),
    ROW("FLASH_OPTCR", f::flash::optcr, RDP, 8, 8), ROW("FLASH_OPTCR", f::flash::optcr, NWRP, 16, 12),
    // PWR
    ROW("PWR_CR", f::pwr::cr, LPDS, 0, 1), ROW("PWR_CR", f::pwr::cr, PDDS, 1, 1),
    ROW("PWR_CR", f::pwr::cr, CWUF, 2, 1), ROW("PWR_CR", f::pwr::cr, CSBF, 3, 1),
    ROW("PWR_CR", f::pwr::cr, PVDE, 4, 1), ROW("PWR_CR", f::pwr::cr, PLS, 5, 3),
    ROW("PWR_CR", f::pwr::cr, DBP, 8, 1), ROW("PWR_CR", f::pwr::cr, FPDS, 9, 1),
    ROW("PWR_CR", f::pwr::cr, VOS, 14, 1),
    ROW("PWR_CSR", f::pwr::csr, WUF, 0, 1), ROW("PWR_CSR", f::pwr::csr, SBF, 1, 1),
    ROW("PWR_CSR", f::pwr::csr, PVDO, 2, 1), ROW("PWR_CSR", f::pwr::csr, BRR, 3, 1),
    ROW("PWR_CSR", f::pwr::csr, EWUP, 8, 1), ROW("PWR_CSR", f::pwr::csr, BRE, 9, 1),
    ROW("PWR_CSR", f::pwr::csr, VOSRDY, 14, 1),
    // RTC
    ROW("RTC_TR", f::rtc::tr, SU, 0, 4), ROW("RTC_TR", f::rtc::tr, ST, 4, 3),
    ROW("RTC_TR", f::rtc::tr, MNU, 8, 4), ROW("RTC_TR", f::rtc::tr, MNT, 12, 3),
    ROW("RTC_TR", f::rtc::tr, HU, 16, 4), ROW("RTC_TR", f::rtc::tr, HT, 20, 2),
    ROW("RTC_TR", f::rtc::tr, PM, 22, 1),
    ROW("RTC_DR", f::rtc::dr, DU, 0, 4), ROW("RTC_DR", f::rtc::dr, DT, 4, 2),
    ROW("RTC_DR", f::rtc::dr, MU, 8, 4), ROW("RTC_DR", f::rtc::dr, MT, 12, 1),
    ROW("RTC_DR", f::rtc::dr, WDU, 13, 3), ROW("RTC_DR", f::rtc::dr, YU, 16, 4),
    ROW("RTC_DR", f::rtc::dr, YT, 20, 4),
    ROW("RTC_CR", f::rtc::cr, WUCKSEL, 0, 3), ROW("RTC_CR", f::rtc::cr, TSEDGE, 3, 1),
    ROW("RTC_CR", f::rtc::cr, REFCKON, 4, 1), ROW("RTC_CR", f::rtc::cr, BYPSHAD, 5, 1),
    ROW("RTC_CR", f::rtc::cr, FMT, 6, 1), ROW("RTC_CR", f::rtc::cr, DCE, 7, 1),
    ROW("RTC_CR", f::rtc::cr, ALRAE, 8, 1), ROW("RTC_CR", f::rtc::cr, ALRBE, 9, 1),
    ROW("RTC_CR", f::rtc::cr, WUTE, 10, 1), ROW("RTC_CR", f::rtc::cr, TSE, 11, 1),
    ROW("RTC_CR", f::rtc::cr, ALRAIE, 12, 1), ROW("RTC_CR", f::rtc::cr, ALRBIE, 13, 1),
    ROW("RTC_CR", f::rtc::cr, WUTIE, 14, 1), ROW("RTC_CR", f::rtc::cr, TSIE, 15, 1),
    ROW("RTC_CR", f::rtc::cr, ADD1H, 16, 1), ROW("RTC_CR", f::rtc::cr, SUB1H, 17, 1),
    ROW("RTC_CR", f::rtc::cr, BKP, 18, 1), ROW("RTC_CR", f::rtc::cr, COSEL, 19, 1),
    ROW("RTC_CR", f::rtc::cr, POL, 20, 1), ROW("RTC_CR", f::rtc::cr, OSEL, 21, 2),
    ROW("RTC_CR", f::rtc::cr, COE, 23, 1),
    ROW("RTC_ISR", f::rtc::isr, ALRAWF, 0, 1), ROW("RTC_ISR", f::rtc::isr, ALRBWF, 1, 1),
    ROW("RTC_ISR", f::rtc::isr, WUTWF, 2, 1), ROW("RTC_ISR", f::rtc::isr, SHPF, 3, 1),
    ROW("RTC_ISR", f::rtc::isr, INITS, 4, 1), ROW("RTC_ISR", f::rtc::isr, RSF, 5, 1),
    ROW("RTC_ISR", f::rtc::isr, INITF, 6, 1), ROW("RTC_ISR", f::rtc::isr, INIT, 7, 1),
    ROW("RTC_ISR", f::rtc::isr, ALRAF, 8, 1), ROW("RTC_ISR", f::rtc::isr, ALRBF, 9, 1),
    ROW("RTC_ISR", f::rtc::isr, WUTF, 10, 1), ROW("RTC_ISR", f::rtc::isr, TSF, 11, 1),
    ROW("RTC_ISR", f::rtc::isr, TSOVF, 12, 1), ROW("RTC_ISR", f::rtc::isr, TAMP1F, 13, 1),
    ROW("RTC_ISR", f::rtc::isr, TAMP2F, 14, 1), ROW("RTC_ISR", f::rtc::isr, RECALPF, 16, 1),
    ROW("RTC_PRER", f::rtc::prer, PREDIV_S, 0, 15), ROW("RTC_PRER", f::rtc::prer, PREDIV_A, 16, 7),
    ROW("RTC_WPR", f::rtc::wpr, KEY, 0, 8), ROW("RTC_TAFCR", f::rtc::tafcr, ALARMOUTTYPE, 18, 1),
    ROW("RTC_WUTR", f::rtc::wutr, WUT, 0, 16),
    ROW("RTC_CALIBR", f::rtc::calibr, DC, 0, 5), ROW("RTC_CALIBR", f::rtc::calibr, DCS, 7, 1),
    ROW("RTC_ALRMASSR", f::rtc::alrmssr, SS, 0, 15), ROW("RTC_ALRMASSR", f::rtc::alrmssr, MASKSS, 24, 4),
    ROW("RTC_CALR", f::rtc::calr, CALM, 0, 9), ROW("RTC_CALR", f::rtc::calr, CALW16, 13, 1),
    ROW("RTC_CALR", f::rtc::calr, CALW8, 14, 1), ROW("RTC_CALR", f::rtc::calr, CALP, 15, 1),
};
#undef ROW

// Walks the table and compares position and width separately, so a failure tells which of the two
// is off. The checks are EXPECT and not ASSERT: one wrong row does not hide the rows after it, and
// a single run lists every mismatch by register and field name.
TEST(ChipFieldsBus, EveryFieldStartsAndSpansAsTheManualSays) {
  for (const FieldRow &r : kFields) {
    // The braces forbid a narrowing conversion, so this stops compiling if shift becomes a signed
    // or wider type. They also make both sides plain unsigned, which prints as a number even if
    // the header stores a small character-sized type.
    EXPECT_EQ(unsigned{r.header.shift}, r.first_bit) << r.reg << "." << r.name;
    // Width is a count of bits, not the last bit: HSITRIM at 3 with width 5 covers bits 3 to 7,
    // and HSICAL follows at 8.
    EXPECT_EQ(unsigned{r.header.width}, r.width) << r.reg << "." << r.name;
  }
}

// A field's mask is its bits in place; the layer and the models build
// registers out of these.
TEST(ChipFieldsBus, WholeRegisterMasksAreTheirFields) {
  // The interrupt enables in kFields add up to this: bits 0 to 6 give 0x7F, bits 8 to 11 give
  // 0xF00, bit 15 gives 0x8000, and bits 16 and 17 give 0x30000. Bits 7 and 12 to 14 have no row
  // and must stay out of the mask.
  EXPECT_EQ(f::can::ier::ALL, 0x00038F7FU);
  // BRP fills 0x3FF, TS1 and TS2 together 0x7F0000, SJW 0x3000000, and LBKM with SILM 0xC0000000.
  // TS2 is three bits wide against four for TS1, which is why the third byte is 0x7F and not 0xFF.
  EXPECT_EQ(f::can::btr::ALL, 0xC37F03FFU);
  // PLLM and PLLN meet without a gap, 0x3F and 0x7FC0 making 0x7FFF. PLLP adds 0x30000, PLLSRC
  // 0x400000 and PLLQ 0x0F000000. A new field in this register has to change both this figure and
  // the kFields rows.
  EXPECT_EQ(f::rcc::pllcfgr::ALL, 0x0F437FFFU);
  // A count, so the banks run from 0 to 27. The six bits of CAN2SB in kFields are wide enough to
  // hold 28 itself.
  EXPECT_EQ(f::can::FILTER_BANKS, 28U);
  // kFields lists the low-byte flags for mailbox 0 alone; the stride gives the other two, so ABRQ0
  // at bit 7 leads to 15 and 23. It does not apply from bit 24 up, where CODE sits and the TME and
  // LOW flags are one bit apart.
  EXPECT_EQ(f::can::tsr::MAILBOX_STRIDE, 8U);  // RQCP1 at bit 8, RQCP2 at 16
}

// A clock gate as one packed header value beside the enable register and bit it must decode to.
// The packing is left to the header: the row states the decoded parts, so the encoding may change
// as long as offset() and bit() still give them back.
struct GateRow {
  const char *name;
  uint32_t header;
  // Byte offset of the register within the RCC block, not an absolute address.
  uint32_t enr_offset;
  uint32_t bit;
};

// Bit numbers repeat across registers, so the offset is part of what identifies a gate: GPIOAEN
// and TIM2EN are both bit 0, at 0x30 and 0x40. RTCEN is the one row at 0x70, away from the three
// peripheral enable registers. As with kFields, a gate added to the header is covered once it has
// a row.
const GateRow kGates[] = {
    {"GPIOAEN", f::rcc::gate::GPIOAEN, 0x30, 0},   {"GPIOBEN", f::rcc::gate::GPIOBEN, 0x30, 1},
    {"GPIOCEN", f::rcc::gate::GPIOCEN, 0x30, 2},   {"GPIODEN", f::rcc::gate::GPIODEN, 0x30, 3},
    {"GPIOEEN", f::rcc::gate::GPIOEEN, 0x30, 4},   {"GPIOHEN", f::rcc::gate::GPIOHEN, 0x30, 7},
    {"DMA2EN", f::rcc::gate::DMA2EN, 0x30, 22},    {"TIM2EN", f::rcc::gate::TIM2EN, 0x40, 0},
    {"TIM3EN", f::rcc::gate::TIM3EN, 0x40, 1},     {"TIM4EN", f::rcc::gate::TIM4EN, 0x40, 2},
    {"TIM5EN", f::rcc::gate::TIM5EN, 0x40, 3},     {"CAN1EN", f::rcc::gate::CAN1EN, 0x40, 25},
    {"CAN2EN", f::rcc::gate::CAN2EN, 0x40, 26},    {"PWREN", f::rcc::gate::PWREN, 0x40, 28},
    {"USART1EN", f::rcc::gate::USART1EN, 0x44, 4}, {"ADC1EN", f::rcc::gate::ADC1EN, 0x44, 8},
    {"ADC2EN", f::rcc::gate::ADC2EN, 0x44, 9},     {"ADC3EN", f::rcc::gate::ADC3EN, 0x44, 10},
    {"SYSCFGEN", f::rcc::gate::SYSCFGEN, 0x44, 14}, {"RTCEN", f::rcc::gate::RTCEN, 0x70, 15},
};

// Decodes each packed gate through the header's own two functions, so the functions and the
// constants are tested together. A fault in either shows under the gate's name.
TEST(ChipFieldsBus, EachClockGateIsItsEnableRegisterAndBit) {
  for (const GateRow &g : kGates) {
    // Checked apart from the bit, because a gate with the right bit in the wrong register would
    // switch on some other peripheral's clock.
    EXPECT_EQ(f::rcc::gate::offset(g.header), g.enr_offset) << g.name;
    EXPECT_EQ(f::rcc::gate::bit(g.header), g.bit) << g.name;
  }
  // The RTC's gate is the backup-domain register's RTCEN field.
  EXPECT_EQ(f::rcc::gate::bit(f::rcc::gate::RTCEN), f::rcc::bdcr::RTCEN.shift);
}

// Constants that are written as values and so have no place in kFields. An alternate function
// number goes into a pin's four-bit AFR field, so it must lie between 0 and 15; one constant
// serves the whole group of peripherals that share the number.
TEST(ChipFieldsBus, AlternateFunctionsAndKeys) {
  EXPECT_EQ(f::gpio::af::AF1_TIM1_2, 1U);
  EXPECT_EQ(f::gpio::af::AF2_TIM3_5, 2U);
  EXPECT_EQ(f::gpio::af::AF7_USART1_3, 7U);
  EXPECT_EQ(f::gpio::af::AF9_CAN1_2_TIM12_14, 9U);
  // The flash controller takes these two words in this order to unlock its control register. A
  // wrong word or order leaves it locked until the next reset, so a slip or a swap here would stop
  // every erase and program operation.
  EXPECT_EQ(f::flash::keyr::KEY1, 0x45670123U);
  EXPECT_EQ(f::flash::keyr::KEY2, 0xCDEF89ABU);
  // The RTC pair is also ordered, KEY1 before KEY2, and each fits the eight-bit KEY field checked
  // in kFields. Until both are written, the protected RTC registers ignore writes.
  EXPECT_EQ(f::rtc::wpr::KEY1, 0xCAU);
  EXPECT_EQ(f::rtc::wpr::KEY2, 0x53U);
}

}  // namespace
