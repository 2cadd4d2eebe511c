/*
 * Turns STM32F407 register values into readable text. A static table gives each peripheral block
 * its base address, its registers and their bit fields; small builder functions assemble the
 * register lists, looping over pins, channels, streams and mailboxes where fields repeat. Both
 * public functions look a block up by name and share one decoder: describe_peripheral fetches the
 * values through a callback supplied by the caller, while decode_register takes a value the caller
 * already holds. Registers marked as changed by a read are listed but not read. The table is built
 * on first use and only read afterwards.
 */
#include "peripheral_regs.h"

#include <strings.h>

#include <cstdio>
#include <vector>

#include "fields/adc.h"
#include "fields/can.h"
#include "fields/dma.h"
#include "fields/flash.h"
#include "fields/gpio.h"
#include "fields/iwdg.h"
#include "fields/pwr.h"
#include "fields/rcc.h"
#include "fields/rtc.h"
#include "fields/scb.h"
#include "fields/systick.h"
#include "fields/tim.h"
#include "fields/usart.h"

namespace brenlo_tool {

namespace {

namespace f4 = stm32f407;
using f4::Field;

// A bit field with the text decode prints for it. Field supplies the shift, the width, the mask
// and the extraction.
struct Named {
  std::string name;
  Field field;
};
using Fields = std::vector<Named>;

// The field's own name, as the header spells it.
#define F(ns, n) Named{#n, ns::n}

// One row of a block's listing. The brace lists below fill the members by position, so reordering
// or inserting a member means changing every one of them.
struct Reg {
  std::string name;
  // In bytes from the block's base, which describe_peripheral adds before reading.
  uint16_t offset;
  bool reads_act;  // a read changes the block (a flag cleared, a FIFO popped)
  // May be empty: the register then shows as plain hex, and decode returns an empty string for it.
  Fields fields;
};
// The order of regs is both the order of the printed rows and the order in which the hardware is
// read.
struct Block {
  // Points at a string literal, so nothing owns or frees it.
  const char *name;
  uint32_t base;
  std::vector<Reg> regs;
};

// Joins a prefix, a number and an optional suffix: numbered("CC", 1, "IE") gives "CC1IE".
std::string numbered(const char *prefix, unsigned n, const char *suffix = "") {
  return prefix + std::to_string(n) + suffix;
}

// --- GPIO ---
Fields per_pin(const char *prefix, Field (*at)(uint32_t), uint32_t first, uint32_t count) {
  // p is the absolute pin number, both in the printed name and in the call to at. The second half
  // of the alternate-function fields therefore carries on counting where the first stopped, rather
  // than starting again at 0.
  Fields r;
  for (uint32_t p = first; p < first + count; ++p) r.push_back({numbered(prefix, p), at(p)});
  return r;
}
// These wrappers give the header's per-pin helpers one plain signature, so that per_pin can take
// any of them as a function pointer.
Field otyper_at(uint32_t p) { return f4::gpio::otyper::OT(p); }
Field moder_at(uint32_t p) { return f4::gpio::moder::MODER(p); }
Field ospeedr_at(uint32_t p) { return f4::gpio::ospeedr::OSPEEDR(p); }
Field pupdr_at(uint32_t p) { return f4::gpio::pupdr::PUPDR(p); }
// Called with the absolute pin number for AFRL and AFRH alike; per_pin does not subtract the first
// pin of the upper half.
Field afr_at(uint32_t p) { return f4::gpio::afr::AFR(p); }

std::vector<Reg> gpio() {
  namespace g = f4::gpio;
  const uint32_t half = g::afr::PINS_PER_REGISTER;
  // Offset 0x18 has no row because BSRR is write-only. IDR and ODR need no fields: their hex value
  // already shows one bit per pin.
  return {{"MODER", 0x00, false, per_pin("MODER", moder_at, 0, g::PINS)},
          {"OTYPER", 0x04, false, per_pin("OT", otyper_at, 0, g::PINS)},
          {"OSPEEDR", 0x08, false, per_pin("OSPEEDR", ospeedr_at, 0, g::PINS)},
          {"PUPDR", 0x0C, false, per_pin("PUPDR", pupdr_at, 0, g::PINS)},
          {"IDR", 0x10, false, {}},
          {"ODR", 0x14, false, {}},
          {"LCKR", 0x1C, false, {F(g::lckr, LCK), F(g::lckr, LCKK)}},
          {"AFRL", 0x20, false, per_pin("AFRL", afr_at, 0, half)},
          {"AFRH", 0x24, false, per_pin("AFRH", afr_at, half, half)}};
}

// --- general-purpose timers ---
Fields tim_ccmr(unsigned first_ch) {
  namespace m = f4::tim::ccmr;
  // Describes one CCMR register, which serves two neighbouring channels: first_ch is 0 for CCMR1
  // (channels 1 and 2) and 2 for CCMR2 (channels 3 and 4).
  Fields r;
  // The pattern for a single channel, without a channel number. The names are those of
  // output-compare mode; with CCxS non-zero the hardware uses the same bits for the input
  // prescaler and filter.
  const Named one[] = {F(m, CCS), F(m, OCFE), F(m, OCPE), F(m, OCM), F(m, OCCE)};
  for (unsigned ch = first_ch; ch < first_ch + 2; ++ch) {
    // Distance from the pattern's position to this channel's half of the register.
    const uint8_t up = static_cast<uint8_t>(m::byte_shift(ch));
    for (const Named &n : one) {
      // CC1S, OC1FE, ...: the channel's number after the field's two letters.
      const std::string name = n.name.substr(0, 2) + std::to_string(ch + 1) + n.name.substr(2);
      // For ch = 1, "OCFE" splits into "OC" and "FE" and becomes "OC2FE". Adding two uint8_t
      // values yields an int, which brace initialisation will not narrow by itself, hence the
      // cast.
      r.push_back({name, Field{static_cast<uint8_t>(n.field.shift + up), n.field.width}});
    }
  }
  return r;
}
std::vector<Reg> tim() {
  namespace t = f4::tim;
  Fields dier = {F(t::dier, UIE), F(t::dier, TIE), F(t::dier, UDE), F(t::dier, TDE)};
  Fields sr = {F(t::sr, UIF), F(t::sr, TIF)};
  Fields ccer;
  // The header helpers count channels from 0 and the printed names from 1, so ch = 0 pairs CCIE(0)
  // with "CC1IE".
  for (unsigned ch = 0; ch < 4; ++ch) {
    dier.push_back({numbered("CC", ch + 1, "IE"), t::dier::CCIE(ch)});
    dier.push_back({numbered("CC", ch + 1, "DE"), t::dier::CCDE(ch)});
    sr.push_back({numbered("CC", ch + 1, "IF"), t::sr::CCIF(ch)});
    sr.push_back({numbered("CC", ch + 1, "OF"), t::sr::CCOF(ch)});
    ccer.push_back({numbered("CC", ch + 1, "E"), t::ccer::CCE(ch)});
    ccer.push_back({numbered("CC", ch + 1, "P"), t::ccer::CCP(ch)});
    ccer.push_back({numbered("CC", ch + 1, "NP"), t::ccer::CCNP(ch)});
  }
  // Offset 0x14 is EGR, a write-only register, so it has no row. CNT, ARR and the CCRs hold plain
  // numbers with no fields to name.
  return {{"CR1", 0x00, false,
           {F(t::cr1, CEN), F(t::cr1, UDIS), F(t::cr1, URS), F(t::cr1, OPM), F(t::cr1, DIR), F(t::cr1, CMS),
            F(t::cr1, ARPE), F(t::cr1, CKD)}},
          {"CR2", 0x04, false, {F(t::cr2, CCDS), F(t::cr2, MMS), F(t::cr2, TI1S)}},
          {"SMCR", 0x08, false,
           {F(t::smcr, SMS), F(t::smcr, TS), F(t::smcr, MSM), F(t::smcr, ETF), F(t::smcr, ETPS), F(t::smcr, ECE),
            F(t::smcr, ETP)}},
          {"DIER", 0x0C, false, dier},
          {"SR", 0x10, false, sr},
          {"CCMR1", 0x18, false, tim_ccmr(0)},
          {"CCMR2", 0x1C, false, tim_ccmr(2)},
          {"CCER", 0x20, false, ccer},
          {"CNT", 0x24, false, {}},
          {"PSC", 0x28, false, {F(t::psc, PSC)}},
          {"ARR", 0x2C, false, {}},
          {"CCR1", 0x34, false, {}},
          {"CCR2", 0x38, false, {}},
          {"CCR3", 0x3C, false, {}},
          {"CCR4", 0x40, false, {}}};
}

// --- bxCAN ---
// The transmit mailboxes and the receive FIFOs' output mailboxes alike:
// identifier, length and time, then the data's two words, 16 bytes apart.
void mailboxes(std::vector<Reg> &r, const std::string &dir, unsigned count, uint16_t first, const Fields &id,
               const Fields &dt) {
  for (unsigned m = 0; m < count; ++m) {
    // For dir "T", first 0x180 and m = 1, this is 0x190: TI1R sits there, TDT1R at 0x194, TDL1R at
    // 0x198 and TDH1R at 0x19C.
    const uint16_t at = static_cast<uint16_t>(first + 0x10 * m);
    const std::string n = std::to_string(m) + "R";
    r.push_back({dir + "I" + n, at, false, id});
    r.push_back({dir + "DT" + n, static_cast<uint16_t>(at + 4), false, dt});
    r.push_back({dir + "DL" + n, static_cast<uint16_t>(at + 8), false, {}});
    r.push_back({dir + "DH" + n, static_cast<uint16_t>(at + 12), false, {}});
  }
}
std::vector<Reg> can(bool filters) {
  namespace c = f4::can;
  Fields tsr;
  // Mailbox 0 serves as the pattern for all three. Each name must end in its one-digit mailbox
  // number, because the loop cuts off the last character and appends m.
  const Named mailbox0[] = {F(c::tsr, RQCP0), F(c::tsr, TXOK0), F(c::tsr, ALST0), F(c::tsr, TERR0),
                            F(c::tsr, ABRQ0)};
  for (unsigned m = 0; m < 3; ++m) {
    for (const Named &n : mailbox0) {
      const std::string name = n.name.substr(0, n.name.size() - 1) + std::to_string(m);
      // For m = 2, "RQCP0" becomes "RQCP2" and moves up by two strides; the width stays as it is.
      tsr.push_back({name, Field{static_cast<uint8_t>(n.field.shift + c::tsr::MAILBOX_STRIDE * m), n.field.width}});
    }
  }
  // These do not belong to the repeating group, so they are added under their own names. They
  // print after the group, as decode follows list order and not bit order.
  tsr.insert(tsr.end(), {F(c::tsr, CODE), F(c::tsr, TME0), F(c::tsr, TME1), F(c::tsr, TME2), F(c::tsr, LOW0),
                         F(c::tsr, LOW1), F(c::tsr, LOW2)});
  // Shared by RF0R and RF1R, which have the same layout; the register name tells the FIFOs apart.
  const Fields rfr = {F(c::rfr, FMP), F(c::rfr, FULL), F(c::rfr, FOVR), F(c::rfr, RFOM)};
  // The identifier both ways: STID for a standard frame, EXID for an
  // extended one (IDE says which).
  const Fields rir = {F(c::ir, RTR), F(c::ir, IDE), F(c::ir, STID), F(c::ir, EXID)};
  // A transmit identifier register is the receive one plus TXRQ, the request to send, which has no
  // counterpart on the receive side.
  Fields tir = rir;
  tir.insert(tir.begin(), F(c::ir, TXRQ));
  // Length and time stamp are common to both directions; between them a transmit mailbox has TGT
  // and a receive mailbox has FMI, the index of the filter that matched.
  const Fields tdtr = {F(c::dtr, DLC), F(c::dtr, TGT), F(c::dtr, TIME)};
  const Fields rdtr = {F(c::dtr, DLC), F(c::dtr, FMI), F(c::dtr, TIME)};
  std::vector<Reg> r = {
      {"MCR", 0x00, false,
       {F(c::mcr, INRQ), F(c::mcr, SLEEP), F(c::mcr, TXFP), F(c::mcr, RFLM), F(c::mcr, NART), F(c::mcr, AWUM),
        F(c::mcr, ABOM), F(c::mcr, TTCM), F(c::mcr, RESET), F(c::mcr, DBF)}},
      {"MSR", 0x04, false,
       {F(c::msr, INAK), F(c::msr, SLAK), F(c::msr, ERRI), F(c::msr, WKUI), F(c::msr, SLAKI), F(c::msr, TXM),
        F(c::msr, RXM), F(c::msr, SAMP), F(c::msr, RX)}},
      {"TSR", 0x08, false, tsr},
      {"RF0R", 0x0C, false, rfr},
      {"RF1R", 0x10, false, rfr},
      {"IER", 0x14, false,
       {F(c::ier, TMEIE), F(c::ier, FMPIE0), F(c::ier, FFIE0), F(c::ier, FOVIE0), F(c::ier, FMPIE1),
        F(c::ier, FFIE1), F(c::ier, FOVIE1), F(c::ier, EWGIE), F(c::ier, EPVIE), F(c::ier, BOFIE), F(c::ier, LECIE),
        F(c::ier, ERRIE), F(c::ier, WKUIE), F(c::ier, SLKIE)}},
      {"ESR", 0x18, false,
       {F(c::esr, EWGF), F(c::esr, EPVF), F(c::esr, BOFF), F(c::esr, LEC), F(c::esr, TEC), F(c::esr, REC)}},
      {"BTR", 0x1C, false,
       {F(c::btr, BRP), F(c::btr, TS1), F(c::btr, TS2), F(c::btr, SJW), F(c::btr, LBKM), F(c::btr, SILM)}},
  };
  // Three transmit mailboxes of 0x10 bytes end at 0x1B0, exactly where the receive mailboxes
  // begin.
  mailboxes(r, "T", 3, 0x180, tir, tdtr);
  mailboxes(r, "R", 2, 0x1B0, rir, rdtr);
  // The two controllers share one set of filter banks, reached through CAN1's address range, so
  // only the CAN1 entry asks for these registers.
  if (filters) {
    r.insert(r.end(), {{"FMR", 0x200, false, {F(c::fmr, FINIT), F(c::fmr, CAN2SB)}},
                       {"FM1R", 0x204, false, {}},
                       {"FS1R", 0x20C, false, {}},
                       {"FFA1R", 0x214, false, {}},
                       {"FA1R", 0x21C, false, {}}});
  }
  return r;
}

// --- ADC ---
std::vector<Reg> adc() {
  namespace a = f4::adc;
  Fields smpr1, smpr2, sqr1, sqr2, sqr3;
  // The numbering runs backwards: the low channels are in SMPR2 and the remaining ones, up to 18,
  // in SMPR1.
  for (unsigned ch = 0; ch <= 18; ++ch) {
    (ch < a::smpr::kSmpr2Channels ? smpr2 : smpr1).push_back({numbered("SMP", ch), a::smpr::SMP(ch)});
  }
  // Ranks count from 1 and also run backwards: the first group is in SQR3, the next in SQR2 and
  // the last in SQR1.
  for (unsigned rank = 1; rank <= 16; ++rank) {
    Fields &to = rank <= a::sqr::kRanksPerRegister ? sqr3 : rank <= 2 * a::sqr::kRanksPerRegister ? sqr2 : sqr1;
    to.push_back({numbered("SQ", rank), a::sqr::SQ(rank)});
  }
  // L shares SQR1 with the last ranks. The hardware stores the number of conversions minus one, so
  // a sequence of one conversion has L = 0 and prints no L at all.
  sqr1.push_back(F(a::sqr1, L));
  // DR is marked because reading it clears EOC, which would take the result away from the running
  // firmware.
  return {{"SR", 0x00, false,
           {F(a::sr, AWD), F(a::sr, EOC), F(a::sr, JEOC), F(a::sr, JSTRT), F(a::sr, STRT), F(a::sr, OVR)}},
          {"CR1", 0x04, false,
           {F(a::cr1, AWDCH), F(a::cr1, EOCIE), F(a::cr1, AWDIE), F(a::cr1, JEOCIE), F(a::cr1, SCAN),
            F(a::cr1, AWDSGL), F(a::cr1, JAUTO), F(a::cr1, DISCEN), F(a::cr1, JDISCEN), F(a::cr1, DISCNUM),
            F(a::cr1, JAWDEN), F(a::cr1, AWDEN), F(a::cr1, RES), F(a::cr1, OVRIE)}},
          {"CR2", 0x08, false,
           {F(a::cr2, ADON), F(a::cr2, CONT), F(a::cr2, DMA), F(a::cr2, DDS), F(a::cr2, EOCS), F(a::cr2, ALIGN),
            F(a::cr2, JEXTSEL), F(a::cr2, JEXTEN), F(a::cr2, JSWSTART), F(a::cr2, EXTSEL), F(a::cr2, EXTEN),
            F(a::cr2, SWSTART)}},
          {"SMPR1", 0x0C, false, smpr1},
          {"SMPR2", 0x10, false, smpr2},
          {"SQR1", 0x2C, false, sqr1},
          {"SQR2", 0x30, false, sqr2},
          {"SQR3", 0x34, false, sqr3},
          {"DR", 0x4C, true, {}}};
}

// --- DMA ---
std::vector<Reg> dma() {
  namespace d = f4::dma;
  // The flags of one stream without its number, at the positions they have before stream_shift is
  // added.
  const Named flags[] = {F(d::isr, FEIF), F(d::isr, DMEIF), F(d::isr, TEIF), F(d::isr, HTIF), F(d::isr, TCIF)};
  Fields lisr, hisr;
  for (unsigned s = 0; s < 8; ++s) {
    for (const Named &n : flags) {
      // The shift counts within whichever register holds the stream: 0 to 3 go to LISR and 4 to 7
      // to HISR. Stream 5's TCIF is thus listed as "TCIF5" under HISR.
      const Field at{static_cast<uint8_t>(n.field.shift + d::isr::stream_shift(s)), n.field.width};
      (s < 4 ? lisr : hisr).push_back({n.name + std::to_string(s), at});
    }
  }
  // The clear registers at 0x08 and 0x0C are write-only and have no rows; the stream registers
  // start at 0x10.
  std::vector<Reg> r = {{"LISR", 0x00, false, lisr}, {"HISR", 0x04, false, hisr}};
  const Fields cr = {F(d::sxcr, EN),     F(d::sxcr, DMEIE), F(d::sxcr, TEIE),   F(d::sxcr, HTIE),
                     F(d::sxcr, TCIE),   F(d::sxcr, PFCTRL), F(d::sxcr, DIR),   F(d::sxcr, CIRC),
                     F(d::sxcr, PINC),   F(d::sxcr, MINC),  F(d::sxcr, PSIZE),  F(d::sxcr, MSIZE),
                     F(d::sxcr, PINCOS), F(d::sxcr, PL),    F(d::sxcr, DBM),    F(d::sxcr, CT),
                     F(d::sxcr, PBURST), F(d::sxcr, MBURST), F(d::sxcr, CHSEL)};
  const Fields fcr = {F(d::sxfcr, FTH), F(d::sxfcr, DMDIS), F(d::sxfcr, FS), F(d::sxfcr, FEIE)};
  for (unsigned s = 0; s < 8; ++s) {
    // Each stream takes 0x18 bytes, six words. Stream 2 starts at 0x10 + 0x30 = 0x40, which puts
    // S2FCR at 0x54.
    const uint16_t at = static_cast<uint16_t>(0x10 + 0x18 * s);
    const std::string S = numbered("S", s);
    r.push_back({S + "CR", at, false, cr});
    r.push_back({S + "NDTR", static_cast<uint16_t>(at + 0x04), false, {F(d::sxndtr, NDT)}});
    r.push_back({S + "PAR", static_cast<uint16_t>(at + 0x08), false, {}});
    r.push_back({S + "M0AR", static_cast<uint16_t>(at + 0x0C), false, {}});
    r.push_back({S + "FCR", static_cast<uint16_t>(at + 0x14), false, fcr});
  }
  return r;
}

// --- RCC: the clock gates the board uses, by their enable bits ---
Fields gates(uint32_t enr_offset) {
  namespace g = f4::rcc::gate;
// Expands to two initialisers, the named one-bit field and the offset of its enable register,
// filling both members of the struct below. Both come from the same gate constant, so they cannot
// disagree.
#define G(n) Named{#n, Field{static_cast<uint8_t>(g::bit(g::n)), 1}}, g::offset(g::n)
  const struct {
    Named named;
    uint32_t offset;
  } all[] = {{G(GPIOAEN)}, {G(GPIOBEN)}, {G(GPIOCEN)}, {G(GPIODEN)},  {G(GPIOEEN)}, {G(GPIOHEN)}, {G(DMA2EN)},
             {G(TIM2EN)},  {G(TIM3EN)},  {G(TIM4EN)},  {G(TIM5EN)},   {G(CAN1EN)},  {G(CAN2EN)},  {G(PWREN)},
             {G(USART1EN)}, {G(ADC1EN)}, {G(ADC2EN)},  {G(ADC3EN)},   {G(SYSCFGEN)}};
#undef G
  // Picks the gates that live in one enable register. A set bit that is not in the list still
  // shows, as part of decode's "other=" value.
  Fields r;
  for (const auto &a : all) {
    if (a.offset == enr_offset) r.push_back(a.named);
  }
  return r;
}

std::vector<Reg> rcc() {
  namespace c = f4::rcc;
  // The enable registers take their offsets from the same constants that gates() filters by, so
  // address and field list stay matched. The reset flags in CSR last until RMVF is written, so a
  // read does not lose them.
  return {{"CR", 0x00, false,
           {F(c::cr, HSION), F(c::cr, HSIRDY), F(c::cr, HSITRIM), F(c::cr, HSICAL), F(c::cr, HSEON), F(c::cr, HSERDY),
            F(c::cr, HSEBYP), F(c::cr, CSSON), F(c::cr, PLLON), F(c::cr, PLLRDY), F(c::cr, PLLI2SON),
            F(c::cr, PLLI2SRDY)}},
          {"PLLCFGR", 0x04, false,
           {F(c::pllcfgr, PLLM), F(c::pllcfgr, PLLN), F(c::pllcfgr, PLLP), F(c::pllcfgr, PLLSRC),
            F(c::pllcfgr, PLLQ)}},
          {"CFGR", 0x08, false,
           {F(c::cfgr, SW), F(c::cfgr, SWS), F(c::cfgr, HPRE), F(c::cfgr, PPRE1), F(c::cfgr, PPRE2),
            F(c::cfgr, RTCPRE)}},
          {"CIR", 0x0C, false, {}},
          {"AHB1RSTR", 0x10, false, {}},
          {"APB1RSTR", 0x20, false, {}},
          {"APB2RSTR", 0x24, false, {}},
          {"AHB1ENR", static_cast<uint16_t>(c::gate::AHB1ENR), false, gates(c::gate::AHB1ENR)},
          {"APB1ENR", static_cast<uint16_t>(c::gate::APB1ENR), false, gates(c::gate::APB1ENR)},
          {"APB2ENR", static_cast<uint16_t>(c::gate::APB2ENR), false, gates(c::gate::APB2ENR)},
          {"BDCR", static_cast<uint16_t>(c::gate::BDCR), false,
           {F(c::bdcr, LSEON), F(c::bdcr, LSERDY), F(c::bdcr, LSEBYP), F(c::bdcr, RTCSEL), F(c::bdcr, RTCEN),
            F(c::bdcr, BDRST)}},
          {"CSR", 0x74, false,
           {F(c::csr, LSION), F(c::csr, LSIRDY), F(c::csr, RMVF), F(c::csr, BORRSTF), F(c::csr, PINRSTF),
            F(c::csr, PORRSTF), F(c::csr, SFTRSTF), F(c::csr, IWDGRSTF), F(c::csr, WWDGRSTF), F(c::csr, LPWRRSTF)}}};
}

std::vector<Reg> usart() {
  namespace u = f4::usart;
  // Reading SR is the first step of the sequence that clears the error flags, and reading DR takes
  // the received byte, so both are marked. Having no fields, they also give an empty string from
  // decode_register.
  return {{"SR", 0x00, true, {}},
          {"DR", 0x04, true, {}},
          {"BRR", 0x08, false, {F(u::brr, DIV_Fraction), F(u::brr, DIV_Mantissa)}},
          {"CR1", 0x0C, false,
           {F(u::cr1, SBK), F(u::cr1, RWU), F(u::cr1, RE), F(u::cr1, TE), F(u::cr1, IDLEIE), F(u::cr1, RXNEIE),
            F(u::cr1, TCIE), F(u::cr1, TXEIE), F(u::cr1, PEIE), F(u::cr1, PS), F(u::cr1, PCE), F(u::cr1, WAKE),
            F(u::cr1, M), F(u::cr1, UE), F(u::cr1, OVER8)}},
          {"CR2", 0x10, false,
           {F(u::cr2, ADD), F(u::cr2, LBDL), F(u::cr2, LBDIE), F(u::cr2, LBCL), F(u::cr2, CPHA), F(u::cr2, CPOL),
            F(u::cr2, CLKEN), F(u::cr2, STOP), F(u::cr2, LINEN)}},
          {"CR3", 0x14, false,
           {F(u::cr3, EIE), F(u::cr3, IREN), F(u::cr3, IRLP), F(u::cr3, HDSEL), F(u::cr3, NACK), F(u::cr3, SCEN),
            F(u::cr3, DMAR), F(u::cr3, DMAT), F(u::cr3, RTSE), F(u::cr3, CTSE), F(u::cr3, CTSIE),
            F(u::cr3, ONEBIT)}},
          {"GTPR", 0x18, false, {F(u::gtpr, PSC), F(u::gtpr, GT)}}};
}

std::vector<Reg> rtc() {
  namespace t = f4::rtc;
  // TR has to stay ahead of DR: with the shadow registers in use, reading TR freezes the date
  // until DR is read. Time and date are decimal digits in separate fields, and zero digits are
  // dropped, so 10:05:00 prints as "MNU=5 HT=1".
  return {{"TR", 0x00, false,
           {F(t::tr, SU), F(t::tr, ST), F(t::tr, MNU), F(t::tr, MNT), F(t::tr, HU), F(t::tr, HT), F(t::tr, PM)}},
          {"DR", 0x04, false,
           {F(t::dr, DU), F(t::dr, DT), F(t::dr, MU), F(t::dr, MT), F(t::dr, WDU), F(t::dr, YU), F(t::dr, YT)}},
          {"CR", 0x08, false,
           {F(t::cr, WUCKSEL), F(t::cr, TSEDGE), F(t::cr, REFCKON), F(t::cr, BYPSHAD), F(t::cr, FMT), F(t::cr, DCE),
            F(t::cr, ALRAE), F(t::cr, ALRBE), F(t::cr, WUTE), F(t::cr, TSE), F(t::cr, ALRAIE), F(t::cr, ALRBIE),
            F(t::cr, WUTIE), F(t::cr, TSIE), F(t::cr, ADD1H), F(t::cr, SUB1H), F(t::cr, BKP), F(t::cr, COSEL),
            F(t::cr, POL), F(t::cr, OSEL), F(t::cr, COE)}},
          {"ISR", 0x0C, false,
           {F(t::isr, ALRAWF), F(t::isr, ALRBWF), F(t::isr, WUTWF), F(t::isr, SHPF), F(t::isr, INITS), F(t::isr, RSF),
            F(t::isr, INITF), F(t::isr, INIT), F(t::isr, ALRAF), F(t::isr, ALRBF), F(t::isr, WUTF), F(t::isr, TSF),
            F(t::isr, TSOVF), F(t::isr, TAMP1F), F(t::isr, TAMP2F), F(t::isr, RECALPF)}},
          {"PRER", 0x10, false, {F(t::prer, PREDIV_S), F(t::prer, PREDIV_A)}},
          {"BKP0R", 0x50, false, {}}};
}

std::vector<Reg> scb() {
  namespace s = f4::scb;
  // MMFAR and BFAR hold a meaningful address only while MMARVALID or BFARVALID is set in CFSR. The
  // other fault bits of CFSR have no names here and appear under "other=".
  return {{"CPUID", 0x00, false, {}},
          {"ICSR", 0x04, false,
           {F(s::icsr, VECTACTIVE), F(s::icsr, RETTOBASE), F(s::icsr, VECTPENDING), F(s::icsr, ISRPENDING),
            F(s::icsr, PENDSTCLR), F(s::icsr, PENDSTSET), F(s::icsr, PENDSVCLR), F(s::icsr, PENDSVSET),
            F(s::icsr, NMIPENDSET)}},
          {"VTOR", 0x08, false, {F(s::vtor, TBLOFF)}},
          {"AIRCR", 0x0C, false,
           {F(s::aircr, VECTRESET), F(s::aircr, VECTCLRACTIVE), F(s::aircr, SYSRESETREQ), F(s::aircr, PRIGROUP),
            F(s::aircr, ENDIANNESS), F(s::aircr, VECTKEY)}},
          {"SCR", 0x10, false, {F(s::scr, SLEEPONEXIT), F(s::scr, SLEEPDEEP), F(s::scr, SEVONPEND)}},
          {"CCR", 0x14, false,
           {F(s::ccr, NONBASETHRDENA), F(s::ccr, USERSETMPEND), F(s::ccr, UNALIGN_TRP), F(s::ccr, DIV_0_TRP),
            F(s::ccr, BFHFNMIGN), F(s::ccr, STKALIGN)}},
          {"SHPR1", 0x18, false, {}},
          {"SHPR2", 0x1C, false, {}},
          {"SHPR3", 0x20, false, {}},
          {"SHCSR", 0x24, false, {F(s::shcsr, MEMFAULTENA), F(s::shcsr, BUSFAULTENA), F(s::shcsr, USGFAULTENA)}},
          {"CFSR", 0x28, false, {F(s::cfsr, MMARVALID), F(s::cfsr, BFARVALID)}},
          {"HFSR", 0x2C, false, {}},
          {"MMFAR", 0x34, false, {}},
          {"BFAR", 0x38, false, {}},
          {"CPACR", 0x88, false, {F(s::cpacr, CP10), F(s::cpacr, CP11)}}};
}

// For registers shown as bare hex: no fields, and marked as readable without side effects. Use it
// only where a read really changes nothing.
std::vector<Reg> plain(std::initializer_list<std::pair<const char *, uint16_t>> regs) {
  std::vector<Reg> r;
  for (const auto &p : regs) r.push_back({p.first, p.second, false, {}});
  return r;
}

const std::vector<Block> &blocks() {
  namespace st = f4::systick;
  // Being a function-local static, the table is built on the first call and lives until the
  // program ends, so pointers into it stay valid. SYSTICK's CTRL is marked because reading it
  // clears COUNTFLAG. Write-only registers such as IWDG's key register are left out.
  static const std::vector<Block> b = {
      {"GPIOA", 0x40020000U, gpio()},
      {"GPIOB", 0x40020400U, gpio()},
      {"GPIOC", 0x40020800U, gpio()},
      {"GPIOD", 0x40020C00U, gpio()},
      {"GPIOE", 0x40021000U, gpio()},
      {"TIM2", 0x40000000U, tim()},
      {"TIM3", 0x40000400U, tim()},
      {"TIM4", 0x40000800U, tim()},
      {"TIM5", 0x40000C00U, tim()},
      {"CAN1", 0x40006400U, can(true)},
      {"CAN2", 0x40006800U, can(false)},
      {"USART1", 0x40011000U, usart()},
      {"ADC1", 0x40012000U, adc()},
      {"ADC2", 0x40012100U, adc()},
      {"ADC",
       0x40012300U,
       {{"CSR", 0x00, false, {}},
        {"CCR", 0x04, false,
         {F(f4::adc::ccr, MULTI), F(f4::adc::ccr, DELAY), F(f4::adc::ccr, DDS), F(f4::adc::ccr, DMA),
          F(f4::adc::ccr, ADCPRE), F(f4::adc::ccr, VBATE), F(f4::adc::ccr, TSVREFE)}}}},
      {"DMA2", 0x40026400U, dma()},
      {"RCC", 0x40023800U, rcc()},
      {"FLASH",
       0x40023C00U,
       {{"ACR", 0x00, false,
         {F(f4::flash::acr, LATENCY), F(f4::flash::acr, PRFTEN), F(f4::flash::acr, ICEN), F(f4::flash::acr, DCEN),
          F(f4::flash::acr, ICRST), F(f4::flash::acr, DCRST)}},
        {"SR", 0x0C, false,
         {F(f4::flash::sr, EOP), F(f4::flash::sr, OPERR), F(f4::flash::sr, WRPERR), F(f4::flash::sr, PGAERR),
          F(f4::flash::sr, PGPERR), F(f4::flash::sr, PGSERR), F(f4::flash::sr, BSY)}},
        {"CR", 0x10, false,
         {F(f4::flash::cr, PG), F(f4::flash::cr, SER), F(f4::flash::cr, MER), F(f4::flash::cr, SNB),
          F(f4::flash::cr, PSIZE), F(f4::flash::cr, STRT), F(f4::flash::cr, EOPIE), F(f4::flash::cr, ERRIE),
          F(f4::flash::cr, LOCK)}}}},
      {"PWR",
       0x40007000U,
       {{"CR", 0x00, false,
         {F(f4::pwr::cr, LPDS), F(f4::pwr::cr, PDDS), F(f4::pwr::cr, CWUF), F(f4::pwr::cr, CSBF), F(f4::pwr::cr, PVDE),
          F(f4::pwr::cr, PLS), F(f4::pwr::cr, DBP), F(f4::pwr::cr, FPDS), F(f4::pwr::cr, VOS)}},
        {"CSR", 0x04, false,
         {F(f4::pwr::csr, WUF), F(f4::pwr::csr, SBF), F(f4::pwr::csr, PVDO), F(f4::pwr::csr, BRR),
          F(f4::pwr::csr, EWUP), F(f4::pwr::csr, BRE), F(f4::pwr::csr, VOSRDY)}}}},
      {"IWDG",
       0x40003000U,
       {{"PR", 0x04, false, {F(f4::iwdg::pr, PR)}},
        {"RLR", 0x08, false, {F(f4::iwdg::rlr, RL)}},
        {"SR", 0x0C, false, {F(f4::iwdg::sr, PVU), F(f4::iwdg::sr, RVU)}}}},
      {"RTC", 0x40002800U, rtc()},
      {"SYSTICK",
       0xE000E010U,
       {{"CTRL", 0x00, true, {}},
        {"LOAD", 0x04, false, {F(st::load, RELOAD)}},
        {"VAL", 0x08, false, {F(st::val, CURRENT)}},
        {"CALIB", 0x0C, false, {F(st::calib, TENMS), F(st::calib, SKEW), F(st::calib, NOREF)}}}},
      {"NVIC",
       0xE000E100U,
       plain({{"ISER0", 0x000}, {"ISER1", 0x004}, {"ISER2", 0x008}, {"ISPR0", 0x100}, {"ISPR1", 0x104},
              {"ISPR2", 0x108}, {"IABR0", 0x200}, {"IABR1", 0x204}, {"IABR2", 0x208}})},
      {"SCB", 0xE000ED00U, scb()},
  };
  return b;
}
#undef F

// Compares whole names without regard to case, so "adc" finds the common ADC block and not ADC1.
// The result points into the static table and must not be freed; it is null when nothing matches.
const Block *find_block(const std::string &name) {
  for (const Block &b : blocks()) {
    if (strcasecmp(b.name, name.c_str()) == 0) return &b;
  }
  return nullptr;
}

// Lists the non-zero fields, separated by spaces. With a one-bit A at bit 0 and a three-bit B at
// bit 4, the value 0x131 gives "A B=3 other=0x100".
std::string decode(const Fields &fields, uint32_t value) {
  std::string out;
  // Collects the bits covered by the listed fields, so that set bits outside them can be reported
  // at the end. Overlapping fields do no harm, since the masks are ORed.
  uint32_t named = 0;
  char buf[48];
  for (const Named &n : fields) {
    named |= n.field.mask();
    const uint32_t v = n.field.in(value);
    if (v == 0) continue;
    if (!out.empty()) out += ' ';
    // A single bit that reaches this point is set, so its name alone says everything.
    if (n.field.width == 1) {
      out += n.name;
      continue;
    }
    // Fields of up to 10 bits, at most 1023, print in decimal and wider ones in hex. Only the
    // value goes through buf; the name is appended as a string, so its length does not matter.
    std::snprintf(buf, sizeof buf, n.field.width <= 10 ? "=%u" : "=0x%x", v);
    out += n.name + buf;
  }
  // Without the check for an empty list, a register with no fields would repeat its whole value as
  // "other=".
  if (!fields.empty() && (value & ~named) != 0) {
    std::snprintf(buf, sizeof buf, "%sother=0x%x", out.empty() ? "" : " ", value & ~named);
    out += buf;
  }
  return out;
}

}  // namespace

// An empty string can mean an unknown block, an unknown register, a register without fields or a
// value of zero; the caller cannot tell these apart.
std::string decode_register(const std::string &block, const std::string &reg, uint32_t value) {
  const Block *b = find_block(block);
  if (b == nullptr) return {};
  for (const Reg &r : b->regs) {
    if (strcasecmp(r.name.c_str(), reg.c_str()) == 0) return decode(r.fields, value);
  }
  return {};
}

// ok is written only when the name is unknown. Otherwise it keeps the caller's value, even if
// reads fail, so the caller has to set it to true beforehand.
std::string describe_peripheral(const std::string &name, const DebugRead &read, bool *ok) {
  const Block *b = find_block(name);
  if (b == nullptr) {
    *ok = false;
    std::string known;
    // Each name brings its own leading space, which is why the message has none after "known:".
    for (const Block &k : blocks()) known += std::string(" ") + k.name;
    return "regs: no peripheral '" + name + "'; known:" + known + "\n";
  }
  std::string out;
  // Holds only the short fixed-format pieces. Decoded fields can be far longer and are appended to
  // out directly.
  char line[64];
  std::snprintf(line, sizeof line, "%s at %08x\n", b->name, b->base);
  out += line;
  // Registers are read one after another, so on a running target the rows are not a snapshot of a
  // single moment.
  for (const Reg &r : b->regs) {
    std::snprintf(line, sizeof line, "  %-9s (+%03x)  ", r.name.c_str(), r.offset);
    out += line;
    uint32_t v = 0;
    // Tested before the read, so the callback is not called at all for a marked register.
    if (r.reads_act) {
      out += "not read: a read changes it\n";
    } else if (!read(b->base + r.offset, &v)) {
      // A failed read costs only its own row; the loop goes on with the next register.
      out += "bus error\n";
    } else {
      std::snprintf(line, sizeof line, "%08x", v);
      out += line;
      const std::string fields = decode(r.fields, v);
      if (!fields.empty()) out += "  " + fields;
      out += '\n';
    }
  }
  return out;
}

}  // namespace brenlo_tool
