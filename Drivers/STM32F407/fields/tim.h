/* General-purpose timers TIM2 to TIM5: the fields of RM0090's registers
 * that the layer or the models touch. Channels are numbered 0 to 3 here
 * (the manual's 1 to 4). */
#ifndef STM32F407_FIELDS_TIM_H
#define STM32F407_FIELDS_TIM_H

#include "field.h"

namespace stm32f407 {
namespace tim {

constexpr unsigned kChannels = 4U;

namespace cr1 {
constexpr Field CEN{0, 1};
constexpr Field UDIS{1, 1};
constexpr Field URS{2, 1};
constexpr Field OPM{3, 1};
constexpr Field DIR{4, 1};
constexpr Field CMS{5, 2};
constexpr Field ARPE{7, 1};
constexpr Field CKD{8, 2};
}  // namespace cr1

namespace cr2 {
constexpr Field CCDS{3, 1};
constexpr Field MMS{4, 3};
constexpr Field TI1S{7, 1};
}  // namespace cr2

namespace smcr {
constexpr Field SMS{0, 3};
constexpr Field TS{4, 3};
constexpr Field MSM{7, 1};
constexpr Field ETF{8, 4};
constexpr Field ETPS{12, 2};
constexpr Field ECE{14, 1};
constexpr Field ETP{15, 1};
}  // namespace smcr

/* DIER's interrupt enables sit at the bits of the SR flags they enable. */
namespace dier {
constexpr Field UIE{0, 1};
STM32F407_FIELD_FN Field CCIE(unsigned ch) { return Field{static_cast<uint8_t>(1U + ch), 1}; }
constexpr Field TIE{6, 1};
constexpr Field UDE{8, 1};
STM32F407_FIELD_FN Field CCDE(unsigned ch) { return Field{static_cast<uint8_t>(9U + ch), 1}; }
constexpr Field TDE{14, 1};
}  // namespace dier

namespace sr {
constexpr Field UIF{0, 1};
STM32F407_FIELD_FN Field CCIF(unsigned ch) { return Field{static_cast<uint8_t>(1U + ch), 1}; }
constexpr Field TIF{6, 1};
STM32F407_FIELD_FN Field CCOF(unsigned ch) { return Field{static_cast<uint8_t>(9U + ch), 1}; }
}  // namespace sr

namespace egr {
constexpr Field UG{0, 1};
STM32F407_FIELD_FN Field CCG(unsigned ch) { return Field{static_cast<uint8_t>(1U + ch), 1}; }
constexpr Field TG{6, 1};
}  // namespace egr

/* CCMR1 holds channels 0 and 1, CCMR2 2 and 3, a byte each; the output
 * compare fields within a channel's byte. */
namespace ccmr {
constexpr unsigned kBitsPerChannel = 8U;
STM32F407_FIELD_FN unsigned byte_shift(unsigned ch) { return kBitsPerChannel * (ch & 1U); }
constexpr Field CCS{0, 2};
constexpr Field OCFE{2, 1};
constexpr Field OCPE{3, 1};
constexpr Field OCM{4, 3};
constexpr Field OCCE{7, 1};
/* OCxM's values. */
constexpr uint32_t kOcForcedInactive = 4U;
constexpr uint32_t kOcForcedActive = 5U;
constexpr uint32_t kOcPwm1 = 6U;
constexpr uint32_t kOcPwm2 = 7U;
}  // namespace ccmr

/* CCER: four bits a channel. */
namespace ccer {
constexpr unsigned kBitsPerChannel = 4U;
STM32F407_FIELD_FN Field CCE(unsigned ch) { return Field{static_cast<uint8_t>(kBitsPerChannel * ch), 1}; }
STM32F407_FIELD_FN Field CCP(unsigned ch) { return Field{static_cast<uint8_t>(kBitsPerChannel * ch + 1U), 1}; }
STM32F407_FIELD_FN Field CCNP(unsigned ch) { return Field{static_cast<uint8_t>(kBitsPerChannel * ch + 3U), 1}; }
constexpr uint32_t kAllEnables = mask_of(CCE(0), CCE(1), CCE(2), CCE(3));
}  // namespace ccer

namespace psc {
constexpr Field PSC{0, 16};
}

namespace dcr {
constexpr Field DBA{0, 5};
constexpr Field DBL{8, 5};
}  // namespace dcr

/* OR: TIM2's ITR1 remap and TIM5's TI4 remap. */
namespace tim2_or {
constexpr Field ITR1_RMP{10, 2};
}
namespace tim5_or {
constexpr Field TI4_RMP{6, 2};
}

}  // namespace tim
}  // namespace stm32f407

#endif
