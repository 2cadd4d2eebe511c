/* ADC1 to ADC3 and their common block: the fields of RM0090's ADC
 * registers that the layer or the models touch. */
#ifndef STM32F407_FIELDS_ADC_H
#define STM32F407_FIELDS_ADC_H

#include "field.h"

namespace stm32f407 {
namespace adc {

namespace sr {
constexpr Field AWD{0, 1};
constexpr Field EOC{1, 1};
constexpr Field JEOC{2, 1};
constexpr Field JSTRT{3, 1};
constexpr Field STRT{4, 1};
constexpr Field OVR{5, 1};
}  // namespace sr

namespace cr1 {
constexpr Field AWDCH{0, 5};
constexpr Field EOCIE{5, 1};
constexpr Field AWDIE{6, 1};
constexpr Field JEOCIE{7, 1};
constexpr Field SCAN{8, 1};
constexpr Field AWDSGL{9, 1};
constexpr Field JAUTO{10, 1};
constexpr Field DISCEN{11, 1};
constexpr Field JDISCEN{12, 1};
constexpr Field DISCNUM{13, 3};
constexpr Field JAWDEN{22, 1};
constexpr Field AWDEN{23, 1};
constexpr Field RES{24, 2};
constexpr Field OVRIE{26, 1};
}  // namespace cr1

namespace cr2 {
constexpr Field ADON{0, 1};
constexpr Field CONT{1, 1};
constexpr Field DMA{8, 1};
constexpr Field DDS{9, 1};
constexpr Field EOCS{10, 1};
constexpr Field ALIGN{11, 1};
constexpr Field JEXTSEL{16, 4};
constexpr Field JEXTEN{20, 2};
constexpr Field JSWSTART{22, 1};
constexpr Field EXTSEL{24, 4};
constexpr Field EXTEN{28, 2};
constexpr Field SWSTART{30, 1};
}  // namespace cr2

/* SMPR1 holds channels 10 to 18, SMPR2 0 to 9: SMPx, three bits each. */
namespace smpr {
constexpr unsigned kBitsPerChannel = 3U;
constexpr unsigned kSmpr2Channels = 10U;
STM32F407_FIELD_FN Field SMP(unsigned channel)
{
  return Field{static_cast<uint8_t>(kBitsPerChannel * (channel < kSmpr2Channels ? channel : channel - kSmpr2Channels)),
               kBitsPerChannel};
}
constexpr uint32_t kSmpr1Mask = (1U << (kBitsPerChannel * 9U)) - 1U;             /* SMP10..SMP18 */
constexpr uint32_t kSmpr2Mask = (1U << (kBitsPerChannel * kSmpr2Channels)) - 1U; /* SMP0..SMP9 */
}  // namespace smpr

/* SQR3 ranks 1 to 6, SQR2 7 to 12, SQR1 13 to 16 and the length: SQx, five
 * bits each. */
namespace sqr {
constexpr unsigned kBitsPerRank = 5U;
constexpr unsigned kRanksPerRegister = 6U;
STM32F407_FIELD_FN Field SQ(unsigned rank)
{
  return Field{static_cast<uint8_t>(kBitsPerRank * ((rank - 1U) % kRanksPerRegister)), kBitsPerRank};
}
}  // namespace sqr

namespace sqr1 {
constexpr Field L{20, 4};
}  // namespace sqr1

namespace htr {
constexpr Field HT{0, 12};
}
namespace ltr {
constexpr Field LT{0, 12};
}
namespace jofr {
constexpr Field JOFFSET{0, 12};
}
namespace jsqr {
STM32F407_FIELD_FN Field JSQ(unsigned rank) { return Field{static_cast<uint8_t>(sqr::kBitsPerRank * (rank - 1U)), sqr::kBitsPerRank}; }
constexpr Field JL{20, 2};
}  // namespace jsqr

/* Common status: each converter's SR flags in a byte of its own. */
namespace csr {
constexpr unsigned kAdc2Shift = 8U;
}

namespace ccr {
constexpr Field MULTI{0, 5};
constexpr Field DELAY{8, 4};
constexpr Field DDS{13, 1};
constexpr Field DMA{14, 2};
constexpr Field ADCPRE{16, 2};
constexpr Field VBATE{22, 1};
constexpr Field TSVREFE{23, 1};
}  // namespace ccr

}  // namespace adc
}  // namespace stm32f407

#endif
