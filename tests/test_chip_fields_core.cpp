// The chip's fields, keys and memories as the board layer and the models read
// them, held against the reference manual's (RM0090) and the Armv7-M
// architecture manual's own figures, typed here a second time: a slip in a
// header would otherwise be shared by the layer and the models and show
// nowhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fields/adc.h"
#include "fields/dma.h"
#include "fields/iwdg.h"
#include "fields/nvic.h"
#include "fields/scb.h"
#include "fields/systick.h"
#include "fields/tim.h"
#include "fields/usart.h"
#include "models/dma.h"
#include "stm32f407.h"

namespace {

using stm32f407::Field;
namespace adc = stm32f407::adc;
namespace dma = stm32f407::dma;
namespace usart = stm32f407::usart;
namespace tim = stm32f407::tim;
namespace systick = stm32f407::systick;
namespace scb = stm32f407::scb;
namespace nvic = stm32f407::nvic;
namespace iwdg = stm32f407::iwdg;

// One field from a header beside the figures it must match. Two tests read the rows in different
// ways: EachFieldAtTheManualsBits compares field with the typed figures, while
// FieldsOfARegisterNeitherOverlapNorOverrun ignores those figures and compares the header fields
// with each other.
struct Row {
  // More than a label: the overlap test treats rows with equal text here as one register. The
  // spelling must match exactly within a register and differ between registers. SMP0 and SMP10
  // both start at bit 0 and do not clash because one is listed under ADC_SMPR2 and the other under
  // ADC_SMPR1.
  const char *reg;
  // Used for messages alone. For indexed fields it carries the manual's number where the call
  // beside it may count from zero, as with CC4IE and CCIE(3).
  const char *name;
  Field field;
  unsigned first_bit;  // the manual's
  unsigned width;      // the manual's
};

// Register, field, then the manual's first bit and width. Channels and
// ranks as the manual numbers them (CC1IE is channel 0 here).
const Row kRows[] = {
    {"ADC_SR", "AWD", adc::sr::AWD, 0, 1},
    {"ADC_SR", "EOC", adc::sr::EOC, 1, 1},
    {"ADC_SR", "JEOC", adc::sr::JEOC, 2, 1},
    {"ADC_SR", "JSTRT", adc::sr::JSTRT, 3, 1},
    {"ADC_SR", "STRT", adc::sr::STRT, 4, 1},
    {"ADC_SR", "OVR", adc::sr::OVR, 5, 1},
    {"ADC_CR1", "AWDCH", adc::cr1::AWDCH, 0, 5},
    {"ADC_CR1", "EOCIE", adc::cr1::EOCIE, 5, 1},
    {"ADC_CR1", "AWDIE", adc::cr1::AWDIE, 6, 1},
    {"ADC_CR1", "JEOCIE", adc::cr1::JEOCIE, 7, 1},
    {"ADC_CR1", "SCAN", adc::cr1::SCAN, 8, 1},
    {"ADC_CR1", "AWDSGL", adc::cr1::AWDSGL, 9, 1},
    {"ADC_CR1", "JAUTO", adc::cr1::JAUTO, 10, 1},
    {"ADC_CR1", "DISCEN", adc::cr1::DISCEN, 11, 1},
    {"ADC_CR1", "JDISCEN", adc::cr1::JDISCEN, 12, 1},
    {"ADC_CR1", "DISCNUM", adc::cr1::DISCNUM, 13, 3},
    {"ADC_CR1", "JAWDEN", adc::cr1::JAWDEN, 22, 1},
    {"ADC_CR1", "AWDEN", adc::cr1::AWDEN, 23, 1},
    {"ADC_CR1", "RES", adc::cr1::RES, 24, 2},
    {"ADC_CR1", "OVRIE", adc::cr1::OVRIE, 26, 1},
    {"ADC_CR2", "ADON", adc::cr2::ADON, 0, 1},
    {"ADC_CR2", "CONT", adc::cr2::CONT, 1, 1},
    {"ADC_CR2", "DMA", adc::cr2::DMA, 8, 1},
    {"ADC_CR2", "DDS", adc::cr2::DDS, 9, 1},
    {"ADC_CR2", "EOCS", adc::cr2::EOCS, 10, 1},
    {"ADC_CR2", "ALIGN", adc::cr2::ALIGN, 11, 1},
    {"ADC_CR2", "JEXTSEL", adc::cr2::JEXTSEL, 16, 4},
    {"ADC_CR2", "JEXTEN", adc::cr2::JEXTEN, 20, 2},
    {"ADC_CR2", "JSWSTART", adc::cr2::JSWSTART, 22, 1},
    {"ADC_CR2", "EXTSEL", adc::cr2::EXTSEL, 24, 4},
    {"ADC_CR2", "EXTEN", adc::cr2::EXTEN, 28, 2},
    {"ADC_CR2", "SWSTART", adc::cr2::SWSTART, 30, 1},
    {"ADC_SMPR2", "SMP0", adc::smpr::SMP(0), 0, 3},
    {"ADC_SMPR2", "SMP9", adc::smpr::SMP(9), 27, 3},
    {"ADC_SMPR1", "SMP10", adc::smpr::SMP(10), 0, 3},
    {"ADC_SMPR1", "SMP18", adc::smpr::SMP(18), 24, 3},
    {"ADC_SQR3", "SQ1", adc::sqr::SQ(1), 0, 5},
    {"ADC_SQR3", "SQ6", adc::sqr::SQ(6), 25, 5},
    {"ADC_SQR2", "SQ7", adc::sqr::SQ(7), 0, 5},
    {"ADC_SQR2", "SQ12", adc::sqr::SQ(12), 25, 5},
    {"ADC_SQR1", "SQ13", adc::sqr::SQ(13), 0, 5},
    {"ADC_SQR1", "SQ16", adc::sqr::SQ(16), 15, 5},
    {"ADC_SQR1", "L", adc::sqr1::L, 20, 4},
    {"ADC_HTR", "HT", adc::htr::HT, 0, 12},
    {"ADC_LTR", "LT", adc::ltr::LT, 0, 12},
    {"ADC_JOFR1", "JOFFSET1", adc::jofr::JOFFSET, 0, 12},
    {"ADC_JSQR", "JSQ1", adc::jsqr::JSQ(1), 0, 5},
    {"ADC_JSQR", "JSQ4", adc::jsqr::JSQ(4), 15, 5},
    {"ADC_JSQR", "JL", adc::jsqr::JL, 20, 2},
    {"ADC_CCR", "MULTI", adc::ccr::MULTI, 0, 5},
    {"ADC_CCR", "DELAY", adc::ccr::DELAY, 8, 4},
    {"ADC_CCR", "DDS", adc::ccr::DDS, 13, 1},
    {"ADC_CCR", "DMA", adc::ccr::DMA, 14, 2},
    {"ADC_CCR", "ADCPRE", adc::ccr::ADCPRE, 16, 2},
    {"ADC_CCR", "VBATE", adc::ccr::VBATE, 22, 1},
    {"ADC_CCR", "TSVREFE", adc::ccr::TSVREFE, 23, 1},

    {"DMA_LISR", "FEIF0", dma::isr::FEIF, 0, 1},
    {"DMA_LISR", "DMEIF0", dma::isr::DMEIF, 2, 1},
    {"DMA_LISR", "TEIF0", dma::isr::TEIF, 3, 1},
    {"DMA_LISR", "HTIF0", dma::isr::HTIF, 4, 1},
    {"DMA_LISR", "TCIF0", dma::isr::TCIF, 5, 1},
    {"DMA_SxCR", "EN", dma::sxcr::EN, 0, 1},
    {"DMA_SxCR", "DMEIE", dma::sxcr::DMEIE, 1, 1},
    {"DMA_SxCR", "TEIE", dma::sxcr::TEIE, 2, 1},
    {"DMA_SxCR", "HTIE", dma::sxcr::HTIE, 3, 1},
    {"DMA_SxCR", "TCIE", dma::sxcr::TCIE, 4, 1},
    {"DMA_SxCR", "PFCTRL", dma::sxcr::PFCTRL, 5, 1},
    {"DMA_SxCR", "DIR", dma::sxcr::DIR, 6, 2},
    {"DMA_SxCR", "CIRC", dma::sxcr::CIRC, 8, 1},
    {"DMA_SxCR", "PINC", dma::sxcr::PINC, 9, 1},
    {"DMA_SxCR", "MINC", dma::sxcr::MINC, 10, 1},
    {"DMA_SxCR", "PSIZE", dma::sxcr::PSIZE, 11, 2},
    {"DMA_SxCR", "MSIZE", dma::sxcr::MSIZE, 13, 2},
    {"DMA_SxCR", "PINCOS", dma::sxcr::PINCOS, 15, 1},
    {"DMA_SxCR", "PL", dma::sxcr::PL, 16, 2},
    {"DMA_SxCR", "DBM", dma::sxcr::DBM, 18, 1},
    {"DMA_SxCR", "CT", dma::sxcr::CT, 19, 1},
    {"DMA_SxCR", "PBURST", dma::sxcr::PBURST, 21, 2},
    {"DMA_SxCR", "MBURST", dma::sxcr::MBURST, 23, 2},
    {"DMA_SxCR", "CHSEL", dma::sxcr::CHSEL, 25, 3},
    {"DMA_SxNDTR", "NDT", dma::sxndtr::NDT, 0, 16},
    {"DMA_SxFCR", "FTH", dma::sxfcr::FTH, 0, 2},
    {"DMA_SxFCR", "DMDIS", dma::sxfcr::DMDIS, 2, 1},
    {"DMA_SxFCR", "FS", dma::sxfcr::FS, 3, 3},
    {"DMA_SxFCR", "FEIE", dma::sxfcr::FEIE, 7, 1},

    {"USART_SR", "PE", usart::sr::PE, 0, 1},
    {"USART_SR", "FE", usart::sr::FE, 1, 1},
    {"USART_SR", "NF", usart::sr::NF, 2, 1},
    {"USART_SR", "ORE", usart::sr::ORE, 3, 1},
    {"USART_SR", "IDLE", usart::sr::IDLE, 4, 1},
    {"USART_SR", "RXNE", usart::sr::RXNE, 5, 1},
    {"USART_SR", "TC", usart::sr::TC, 6, 1},
    {"USART_SR", "TXE", usart::sr::TXE, 7, 1},
    {"USART_SR", "LBD", usart::sr::LBD, 8, 1},
    {"USART_SR", "CTS", usart::sr::CTS, 9, 1},
    {"USART_DR", "DR", usart::dr::DR, 0, 9},
    {"USART_BRR", "DIV_Fraction", usart::brr::DIV_Fraction, 0, 4},
    {"USART_BRR", "DIV_Mantissa", usart::brr::DIV_Mantissa, 4, 12},
    {"USART_CR1", "SBK", usart::cr1::SBK, 0, 1},
    {"USART_CR1", "RWU", usart::cr1::RWU, 1, 1},
    {"USART_CR1", "RE", usart::cr1::RE, 2, 1},
    {"USART_CR1", "TE", usart::cr1::TE, 3, 1},
    {"USART_CR1", "IDLEIE", usart::cr1::IDLEIE, 4, 1},
    {"USART_CR1", "RXNEIE", usart::cr1::RXNEIE, 5, 1},
    {"USART_CR1", "TCIE", usart::cr1::TCIE, 6, 1},
    {"USART_CR1", "TXEIE", usart::cr1::TXEIE, 7, 1},
    {"USART_CR1", "PEIE", usart::cr1::PEIE, 8, 1},
    {"USART_CR1", "PS", usart::cr1::PS, 9, 1},
    {"USART_CR1", "PCE", usart::cr1::PCE, 10, 1},
    {"USART_CR1", "WAKE", usart::cr1::WAKE, 11, 1},
    {"USART_CR1", "M", usart::cr1::M, 12, 1},
    {"USART_CR1", "UE", usart::cr1::UE, 13, 1},
    {"USART_CR1", "OVER8", usart::cr1::OVER8, 15, 1},
    {"USART_CR2", "ADD", usart::cr2::ADD, 0, 4},
    {"USART_CR2", "LBDL", usart::cr2::LBDL, 5, 1},
    {"USART_CR2", "LBDIE", usart::cr2::LBDIE, 6, 1},
    {"USART_CR2", "LBCL", usart::cr2::LBCL, 8, 1},
    {"USART_CR2", "CPHA", usart::cr2::CPHA, 9, 1},
    {"USART_CR2", "CPOL", usart::cr2::CPOL, 10, 1},
    {"USART_CR2", "CLKEN", usart::cr2::CLKEN, 11, 1},
    {"USART_CR2", "STOP", usart::cr2::STOP, 12, 2},
    {"USART_CR2", "LINEN", usart::cr2::LINEN, 14, 1},
    {"USART_CR3", "EIE", usart::cr3::EIE, 0, 1},
    {"USART_CR3", "IREN", usart::cr3::IREN, 1, 1},
    {"USART_CR3", "IRLP", usart::cr3::IRLP, 2, 1},
    {"USART_CR3", "HDSEL", usart::cr3::HDSEL, 3, 1},
    {"USART_CR3", "NACK", usart::cr3::NACK, 4, 1},
    {"USART_CR3", "SCEN", usart::cr3::SCEN, 5, 1},
    {"USART_CR3", "DMAR", usart::cr3::DMAR, 6, 1},
    {"USART_CR3", "DMAT", usart::cr3::DMAT, 7, 1},
    {"USART_CR3", "RTSE", usart::cr3::RTSE, 8, 1},
    {"USART_CR3", "CTSE", usart::cr3::CTSE, 9, 1},
    {"USART_CR3", "CTSIE", usart::cr3::CTSIE, 10, 1},
    {"USART_CR3", "ONEBIT", usart::cr3::ONEBIT, 11, 1},
    {"USART_GTPR", "PSC", usart::gtpr::PSC, 0, 8},
    {"USART_GTPR", "GT", usart::gtpr::GT, 8, 8},

    {"TIMx_CR1", "CEN", tim::cr1::CEN, 0, 1},
    {"TIMx_CR1", "UDIS", tim::cr1::UDIS, 1, 1},
    {"TIMx_CR1", "URS", tim::cr1::URS, 2, 1},
    {"TIMx_CR1", "OPM", tim::cr1::OPM, 3, 1},
    {"TIMx_CR1", "DIR", tim::cr1::DIR, 4, 1},
    {"TIMx_CR1", "CMS", tim::cr1::CMS, 5, 2},
    {"TIMx_CR1", "ARPE", tim::cr1::ARPE, 7, 1},
    {"TIMx_CR1", "CKD", tim::cr1::CKD, 8, 2},
    {"TIMx_CR2", "CCDS", tim::cr2::CCDS, 3, 1},
    {"TIMx_CR2", "MMS", tim::cr2::MMS, 4, 3},
    {"TIMx_CR2", "TI1S", tim::cr2::TI1S, 7, 1},
    {"TIMx_SMCR", "SMS", tim::smcr::SMS, 0, 3},
    {"TIMx_SMCR", "TS", tim::smcr::TS, 4, 3},
    {"TIMx_SMCR", "MSM", tim::smcr::MSM, 7, 1},
    {"TIMx_SMCR", "ETF", tim::smcr::ETF, 8, 4},
    {"TIMx_SMCR", "ETPS", tim::smcr::ETPS, 12, 2},
    {"TIMx_SMCR", "ECE", tim::smcr::ECE, 14, 1},
    {"TIMx_SMCR", "ETP", tim::smcr::ETP, 15, 1},
    {"TIMx_DIER", "UIE", tim::dier::UIE, 0, 1},
    {"TIMx_DIER", "CC1IE", tim::dier::CCIE(0), 1, 1},
    {"TIMx_DIER", "CC4IE", tim::dier::CCIE(3), 4, 1},
    {"TIMx_DIER", "TIE", tim::dier::TIE, 6, 1},
    {"TIMx_DIER", "UDE", tim::dier::UDE, 8, 1},
    {"TIMx_DIER", "CC1DE", tim::dier::CCDE(0), 9, 1},
    {"TIMx_DIER", "CC4DE", tim::dier::CCDE(3), 12, 1},
    {"TIMx_DIER", "TDE", tim::dier::TDE, 14, 1},
    {"TIMx_SR", "UIF", tim::sr::UIF, 0, 1},
    {"TIMx_SR", "CC1IF", tim::sr::CCIF(0), 1, 1},
    {"TIMx_SR", "CC2IF", tim::sr::CCIF(1), 2, 1},
    {"TIMx_SR", "CC4IF", tim::sr::CCIF(3), 4, 1},
    {"TIMx_SR", "TIF", tim::sr::TIF, 6, 1},
    {"TIMx_SR", "CC1OF", tim::sr::CCOF(0), 9, 1},
    {"TIMx_SR", "CC4OF", tim::sr::CCOF(3), 12, 1},
    {"TIMx_EGR", "UG", tim::egr::UG, 0, 1},
    {"TIMx_EGR", "CC1G", tim::egr::CCG(0), 1, 1},
    {"TIMx_EGR", "CC4G", tim::egr::CCG(3), 4, 1},
    {"TIMx_EGR", "TG", tim::egr::TG, 6, 1},
    {"TIMx_CCMR1", "CC1S", tim::ccmr::CCS, 0, 2},
    {"TIMx_CCMR1", "OC1FE", tim::ccmr::OCFE, 2, 1},
    {"TIMx_CCMR1", "OC1PE", tim::ccmr::OCPE, 3, 1},
    {"TIMx_CCMR1", "OC1M", tim::ccmr::OCM, 4, 3},
    {"TIMx_CCMR1", "OC1CE", tim::ccmr::OCCE, 7, 1},
    {"TIMx_CCER", "CC1E", tim::ccer::CCE(0), 0, 1},
    {"TIMx_CCER", "CC1P", tim::ccer::CCP(0), 1, 1},
    {"TIMx_CCER", "CC1NP", tim::ccer::CCNP(0), 3, 1},
    {"TIMx_CCER", "CC2E", tim::ccer::CCE(1), 4, 1},
    {"TIMx_CCER", "CC3P", tim::ccer::CCP(2), 9, 1},
    {"TIMx_CCER", "CC4E", tim::ccer::CCE(3), 12, 1},
    {"TIMx_CCER", "CC4NP", tim::ccer::CCNP(3), 15, 1},
    {"TIMx_PSC", "PSC", tim::psc::PSC, 0, 16},
    {"TIMx_DCR", "DBA", tim::dcr::DBA, 0, 5},
    {"TIMx_DCR", "DBL", tim::dcr::DBL, 8, 5},
    {"TIM2_OR", "ITR1_RMP", tim::tim2_or::ITR1_RMP, 10, 2},
    {"TIM5_OR", "TI4_RMP", tim::tim5_or::TI4_RMP, 6, 2},

    {"SYST_CSR", "ENABLE", systick::ctrl::ENABLE, 0, 1},
    {"SYST_CSR", "TICKINT", systick::ctrl::TICKINT, 1, 1},
    {"SYST_CSR", "CLKSOURCE", systick::ctrl::CLKSOURCE, 2, 1},
    {"SYST_CSR", "COUNTFLAG", systick::ctrl::COUNTFLAG, 16, 1},
    {"SYST_RVR", "RELOAD", systick::load::RELOAD, 0, 24},
    {"SYST_CVR", "CURRENT", systick::val::CURRENT, 0, 24},
    {"SYST_CALIB", "TENMS", systick::calib::TENMS, 0, 24},
    {"SYST_CALIB", "SKEW", systick::calib::SKEW, 30, 1},
    {"SYST_CALIB", "NOREF", systick::calib::NOREF, 31, 1},

    {"ICSR", "VECTACTIVE", scb::icsr::VECTACTIVE, 0, 9},
    {"ICSR", "RETTOBASE", scb::icsr::RETTOBASE, 11, 1},
    {"ICSR", "VECTPENDING", scb::icsr::VECTPENDING, 12, 9},
    {"ICSR", "ISRPENDING", scb::icsr::ISRPENDING, 22, 1},
    {"ICSR", "PENDSTCLR", scb::icsr::PENDSTCLR, 25, 1},
    {"ICSR", "PENDSTSET", scb::icsr::PENDSTSET, 26, 1},
    {"ICSR", "PENDSVCLR", scb::icsr::PENDSVCLR, 27, 1},
    {"ICSR", "PENDSVSET", scb::icsr::PENDSVSET, 28, 1},
    {"ICSR", "NMIPENDSET", scb::icsr::NMIPENDSET, 31, 1},
    {"VTOR", "TBLOFF", scb::vtor::TBLOFF, 7, 25},
    {"AIRCR", "VECTRESET", scb::aircr::VECTRESET, 0, 1},
    {"AIRCR", "VECTCLRACTIVE", scb::aircr::VECTCLRACTIVE, 1, 1},
    {"AIRCR", "SYSRESETREQ", scb::aircr::SYSRESETREQ, 2, 1},
    {"AIRCR", "PRIGROUP", scb::aircr::PRIGROUP, 8, 3},
    {"AIRCR", "ENDIANNESS", scb::aircr::ENDIANNESS, 15, 1},
    {"AIRCR", "VECTKEY", scb::aircr::VECTKEY, 16, 16},
    {"SCR", "SLEEPONEXIT", scb::scr::SLEEPONEXIT, 1, 1},
    {"SCR", "SLEEPDEEP", scb::scr::SLEEPDEEP, 2, 1},
    {"SCR", "SEVONPEND", scb::scr::SEVONPEND, 4, 1},
    {"CCR", "NONBASETHRDENA", scb::ccr::NONBASETHRDENA, 0, 1},
    {"CCR", "USERSETMPEND", scb::ccr::USERSETMPEND, 1, 1},
    {"CCR", "UNALIGN_TRP", scb::ccr::UNALIGN_TRP, 3, 1},
    {"CCR", "DIV_0_TRP", scb::ccr::DIV_0_TRP, 4, 1},
    {"CCR", "BFHFNMIGN", scb::ccr::BFHFNMIGN, 8, 1},
    {"CCR", "STKALIGN", scb::ccr::STKALIGN, 9, 1},
    {"SHCSR", "MEMFAULTENA", scb::shcsr::MEMFAULTENA, 16, 1},
    {"SHCSR", "BUSFAULTENA", scb::shcsr::BUSFAULTENA, 17, 1},
    {"SHCSR", "USGFAULTENA", scb::shcsr::USGFAULTENA, 18, 1},
    {"CFSR", "MMARVALID", scb::cfsr::MMARVALID, 7, 1},
    {"CFSR", "BFARVALID", scb::cfsr::BFARVALID, 15, 1},
    {"CPACR", "CP10", scb::cpacr::CP10, 20, 2},
    {"CPACR", "CP11", scb::cpacr::CP11, 22, 2},
    {"NVIC_IPR0", "PRI_0 (implemented bits)", nvic::ipr::PRI, 4, 4},
    {"STIR", "INTID", nvic::stir::INTID, 0, 9},

    {"IWDG_KR", "KEY", iwdg::kr::KEY, 0, 16},
    {"IWDG_PR", "PR", iwdg::pr::PR, 0, 3},
    {"IWDG_RLR", "RL", iwdg::rlr::RL, 0, 12},
    {"IWDG_SR", "PVU", iwdg::sr::PVU, 0, 1},
    {"IWDG_SR", "RVU", iwdg::sr::RVU, 1, 1},
};

// Every row is compared whatever happened to the ones before it, since EXPECT lets the loop go on.
// Headers are covered as far as kRows reaches; the indexed families appear here by a few samples
// and are walked in full further down.
TEST(ChipFieldsCore, EachFieldAtTheManualsBits) {
  for (const Row &r : kRows) {
    EXPECT_EQ(r.field.shift, r.first_bit) << r.reg << "." << r.name;
    // Tested on its own because a wrong width can hide behind a right shift: RELOAD with width 16
    // would still start at bit 0 but would cut a 24-bit count.
    EXPECT_EQ(r.field.width, r.width) << r.reg << "." << r.name;
  }
}

// A slip the table might copy still shows here: two fields of one register
// sharing a bit, or a field running off the register.
TEST(ChipFieldsCore, FieldsOfARegisterNeitherOverlapNorOverrun) {
  // Compares each row with every other, so each pair of one register is met twice, once from
  // either side, and an overlap is reported under both orders. The cost grows with the square of
  // the table, which is small enough not to matter here.
  for (const Row &a : kRows) {
    // The sum is the first bit past the field, so 32 is allowed: VECTKEY is 16 + 16 and TBLOFF is
    // 7 + 25, and both end at bit 31.
    EXPECT_LE(a.field.shift + a.field.width, 32U) << a.reg << "." << a.name;
    for (const Row &b : kRows) {
      // The address test skips the row itself, whose mask would always overlap its own. Making one
      // side a std::string compares the characters; two const char pointers would compare
      // addresses, and equal literals need not share one.
      if (&a == &b || std::string(a.reg) != b.reg) continue;
      // Two masks with no common bit AND to zero. PSIZE (11, 2) is 0x1800 and MSIZE (13, 2) is
      // 0x6000, so the result is 0. Were MSIZE to start at 12 its mask would be 0x3000, and the
      // shared bit 0x1000 would show. Fields that share bits by design cannot both be listed under
      // one register name in kRows.
      EXPECT_EQ(a.field.mask() & b.field.mask(), 0U) << a.reg << ": " << a.name << " and " << b.name;
    }
  }
}

// The families the layer and the models index by channel, rank or stream:
// every member, not only the table's samples.
TEST(ChipFieldsCore, IndexedFieldsStepAsTheManualLaysThemOut) {
  // Nineteen channels, 0 to 18 inclusive, three bits each. These checks go through mask(), so they
  // cover the mask arithmetic as well as the shift.
  for (unsigned ch = 0; ch <= 18U; ++ch) {
    // Ten channels fit one register, then the count starts over: channel 9 is at 27, channel 10
    // back at 0 and channel 18 at 24. The result is the place inside the register; which of the
    // two registers is meant is not part of this check.
    const unsigned first = ch < 10U ? 3U * ch : 3U * (ch - 10U);
    EXPECT_EQ(adc::smpr::SMP(ch).mask(), 0x7U << first) << "SMP" << ch;
  }
  // Ranks count from 1 as in the manual. Starting at 0 would make the unsigned rank - 1U wrap to a
  // huge number and give a meaningless position.
  for (unsigned rank = 1; rank <= 16U; ++rank) {
    // Six ranks of five bits to a register: rank 6 is at 25, rank 7 returns to 0, and rank 16 is
    // at 5 * (15 % 6) = 15, matching the SQ16 row in kRows.
    const unsigned first = 5U * ((rank - 1U) % 6U);
    EXPECT_EQ(adc::sqr::SQ(rank).mask(), 0x1FU << first) << "SQ" << rank;
  }
  // Channels are zero-based in code and one-based in the manual, so the messages print ch + 1. The
  // addition binds tighter than the stream operator, so channel 0 reads CC1IF.
  for (unsigned ch = 0; ch < tim::kChannels; ++ch) {
    // Bit 0 belongs to the update flag UIF, which pushes the capture/compare flags up by one:
    // channel 3 is bit 4, mask 0x10. The interrupt enables in DIER follow the same layout, with
    // UIE at bit 0.
    EXPECT_EQ(tim::sr::CCIF(ch).mask(), 1U << (ch + 1U)) << "CC" << ch + 1U << "IF";
    EXPECT_EQ(tim::dier::CCIE(ch).mask(), 1U << (ch + 1U)) << "CC" << ch + 1U << "IE";
    // CCER gives each channel four bits, with the enable lowest. Channel 3 is 1 << 12, or 0x1000.
    EXPECT_EQ(tim::ccer::CCE(ch).mask(), 1U << (4U * ch)) << "CC" << ch + 1U << "E";
    // The polarity bit is next to the enable, hence 2U in place of 1U: channel 2 gives 0x200,
    // which is bit 9, the same as the CC3P row.
    EXPECT_EQ(tim::ccer::CCP(ch).mask(), 2U << (4U * ch)) << "CC" << ch + 1U << "P";
    // Each CCMR register holds two channels, the even index in the low byte and the odd one in the
    // high byte. kRows lists the fields for the low byte; adding this shift gives the other
    // channel, so OC2M is at 4 + 8 = 12.
    EXPECT_EQ(tim::ccmr::byte_shift(ch), ch % 2U == 0U ? 0U : 8U) << "CCMR of channel " << ch + 1U;
  }
  // The enables of all four channels at once: 0x1, 0x10, 0x100 and 0x1000. It must hold no
  // polarity bit, or clearing the outputs with it would also change their polarity.
  EXPECT_EQ(tim::ccer::kAllEnables, 0x1111U);
  // LISR/HISR: streams 0 and 4 at bit 0, 1 and 5 at 6, 2 and 6 at 16, 3 and 7 at 22.
  const unsigned shifts[8] = {0, 6, 16, 22, 0, 6, 16, 22};
  // The spacing is uneven, 6 then 10 then 6, so the expected shifts come from a list and not a
  // formula. The list has eight entries, so kStreams must not go above eight. A stream's flag is
  // the kRows position plus this shift: transfer complete for stream 5 is 5 + 6 = bit 11 of
  // DMA_HISR.
  for (unsigned s = 0; s < dma::kStreams; ++s) EXPECT_EQ(dma::isr::stream_shift(s), shifts[s]) << "stream " << s;
  EXPECT_EQ(dma::isr::kStreamFlags, 0x3DU);  // FEIF, DMEIF, TEIF, HTIF, TCIF; bit 1 reserved
}

// Constants that go into fields checked above. Apart from kReset and kPrioBits they are unshifted:
// each must fit its field's width and be moved to the field's first bit before it goes into a
// register.
TEST(ChipFieldsCore, KeysAndFieldValues) {
  // The watchdog's key register acts on the exact sixteen-bit value written. This one reloads the
  // counter, kAccess opens the prescaler and reload registers for writing, and kStart starts the
  // watchdog, so a mix-up would compile and do something else entirely.
  EXPECT_EQ(iwdg::kr::kReload, 0xAAAAU);
  EXPECT_EQ(iwdg::kr::kAccess, 0x5555U);
  EXPECT_EQ(iwdg::kr::kStart, 0xCCCCU);
  // AIRCR ignores a write whose upper half is not this key, so it must go along with every change
  // to the register, a reset request included.
  EXPECT_EQ(scb::aircr::kVectkey, 0x05FAU);
  // What the same upper half reads back as. It differs from the write key, so reading AIRCR,
  // changing a bit and writing it back has no effect unless the key is replaced.
  EXPECT_EQ(scb::aircr::kVectkeyStat, 0xFA05U);
  EXPECT_EQ(dma::sxcr::kDirPeriphToMem, 0U);
  // DIR starts at bit 6, so this value becomes 0x40 in the register and kDirMemToMem becomes 0x80.
  EXPECT_EQ(dma::sxcr::kDirMemToPeriph, 1U);
  EXPECT_EQ(dma::sxcr::kDirMemToMem, 2U);
  EXPECT_EQ(dma::sxfcr::kFsEmpty, 4U);
  // A whole register value, unlike its neighbours: FS holding kFsEmpty gives 4 << 3 = 0x20 and FTH
  // holding 1 gives 0x01, together 0x21.
  EXPECT_EQ(dma::sxfcr::kReset, 0x21U);
  EXPECT_EQ(usart::cr2::kStop1, 0U);
  // Two stop bits are coded as 2, not 1, because the odd codes of the two-bit STOP field stand for
  // half and one and a half stop bits. In place at bit 12 this is 0x2000.
  EXPECT_EQ(usart::cr2::kStop2, 2U);
  EXPECT_EQ(tim::ccmr::kOcForcedInactive, 4U);
  EXPECT_EQ(tim::ccmr::kOcForcedActive, 5U);
  // Fits the three-bit OCM field at bit 4, so PWM mode 1 is 0x60 for a low-byte channel;
  // byte_shift moves it up by eight for the other.
  EXPECT_EQ(tim::ccmr::kOcPwm1, 6U);
  EXPECT_EQ(tim::ccmr::kOcPwm2, 7U);
  // Wanted in both CP10 and CP11, since the floating-point unit is governed by the two fields
  // together: 3 << 20 and 3 << 22 make 0xF00000.
  EXPECT_EQ(scb::cpacr::kFullAccess, 3U);
  // Must agree with the width of nvic::ipr::PRI in kRows. The implemented bits are the upper ones
  // of the priority byte, so priority 5 is stored as 0x50.
  EXPECT_EQ(nvic::ipr::kPrioBits, 4U);
}

// Checks the chip-wide figures in stm32f407.h and the DMA model's interrupt mapping. The interrupt
// count is one more than the highest number because numbering starts at 0.
TEST(ChipFieldsCore, MemoriesAndTheInterruptTable) {
  struct Memory {
    const char *name;
    unsigned long base, size;
    // Typed by hand, like first_bit and width in Row, and not to be taken from the BHAL macros it
    // is compared with.
    unsigned long want_base, want_size;
  };
  // Sizes are in bytes, so a region's last address is base + size - 1: flash ends at 0x0807FFFF
  // and SRAM at 0x2001FFFF. CCM has its own row because it is not contiguous with SRAM and cannot
  // be counted into its size.
  const Memory memories[] = {
      {"flash", BHAL_FLASH_BASE, BHAL_FLASH_SIZE, 0x08000000UL, 512UL * 1024UL},
      // SRAM1 (112 KiB) and SRAM2 (16 KiB), one contiguous range.
      {"SRAM", BHAL_SRAM_BASE, BHAL_SRAM_SIZE, 0x20000000UL, 128UL * 1024UL},
      {"CCM", BHAL_CCM_BASE, BHAL_CCM_SIZE, 0x10000000UL, 64UL * 1024UL},
      {"peripherals", BHAL_PERIPH_BASE, BHAL_PERIPH_SIZE, 0x40000000UL, 0x20000000UL},
      {"system control space", BHAL_SCS_BASE, BHAL_SCS_SIZE, 0xE000E000UL, 0x1000UL},
  };
  for (const Memory &m : memories) {
    EXPECT_EQ(m.base, m.want_base) << m.name;
    EXPECT_EQ(m.size, m.want_size) << m.name;
  }
  // The vector table's device part runs to FPU (81).
  EXPECT_EQ(BHAL_DEVICE_IRQ_COUNT, 82);
  // The DMA2 streams' lines: 56 to 60, then 68 to 70.
  const int lines[8] = {56, 57, 58, 59, 60, 68, 69, 70};
  // The numbers jump from 60 to 68 after stream 4, so 56 + s holds for the first five streams
  // only; stream 5 would come out as 61.
  for (int s = 0; s < 8; ++s) EXPECT_EQ(sim::Dma::irqn(s), lines[s]) << "DMA2 stream " << s;
}

}  // namespace
