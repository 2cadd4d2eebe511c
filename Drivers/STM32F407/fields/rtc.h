/* Real-time clock: calendar, control, status, prescaler and protection
 * fields (RM0090, RTC registers). */
#ifndef STM32F407_FIELDS_RTC_H
#define STM32F407_FIELDS_RTC_H

#include "field.h"

namespace stm32f407 {
namespace rtc {

/* BCD digits of the time. */
namespace tr {
constexpr Field SU{0, 4};
constexpr Field ST{4, 3};
constexpr Field MNU{8, 4};
constexpr Field MNT{12, 3};
constexpr Field HU{16, 4};
constexpr Field HT{20, 2};
constexpr Field PM{22, 1};
}  // namespace tr

namespace dr {
constexpr Field DU{0, 4};
constexpr Field DT{4, 2};
constexpr Field MU{8, 4};
constexpr Field MT{12, 1};
constexpr Field WDU{13, 3};
constexpr Field YU{16, 4};
constexpr Field YT{20, 4};
}  // namespace dr

namespace cr {
constexpr Field WUCKSEL{0, 3};
constexpr Field TSEDGE{3, 1};
constexpr Field REFCKON{4, 1};
constexpr Field BYPSHAD{5, 1};
constexpr Field FMT{6, 1};
constexpr Field DCE{7, 1};
constexpr Field ALRAE{8, 1};
constexpr Field ALRBE{9, 1};
constexpr Field WUTE{10, 1};
constexpr Field TSE{11, 1};
constexpr Field ALRAIE{12, 1};
constexpr Field ALRBIE{13, 1};
constexpr Field WUTIE{14, 1};
constexpr Field TSIE{15, 1};
constexpr Field ADD1H{16, 1};
constexpr Field SUB1H{17, 1};
constexpr Field BKP{18, 1};
constexpr Field COSEL{19, 1};
constexpr Field POL{20, 1};
constexpr Field OSEL{21, 2};
constexpr Field COE{23, 1};
}  // namespace cr

namespace isr {
constexpr Field ALRAWF{0, 1};
constexpr Field ALRBWF{1, 1};
constexpr Field WUTWF{2, 1};
constexpr Field SHPF{3, 1};
constexpr Field INITS{4, 1};
constexpr Field RSF{5, 1};
constexpr Field INITF{6, 1};
constexpr Field INIT{7, 1};
constexpr Field ALRAF{8, 1};
constexpr Field ALRBF{9, 1};
constexpr Field WUTF{10, 1};
constexpr Field TSF{11, 1};
constexpr Field TSOVF{12, 1};
constexpr Field TAMP1F{13, 1};
constexpr Field TAMP2F{14, 1};
constexpr Field RECALPF{16, 1};
}  // namespace isr

namespace prer {
constexpr Field PREDIV_S{0, 15};
constexpr Field PREDIV_A{16, 7};
}  // namespace prer

namespace wutr {
constexpr Field WUT{0, 16};
}  // namespace wutr

/* Coarse digital calibration. */
namespace calibr {
constexpr Field DC{0, 5};
constexpr Field DCS{7, 1};
}  // namespace calibr

/* An alarm's sub-second match (ALRMASSR and ALRMBSSR alike). */
namespace alrmssr {
constexpr Field SS{0, 15};
constexpr Field MASKSS{24, 4};
}  // namespace alrmssr

/* Smooth digital calibration. */
namespace calr {
constexpr Field CALM{0, 9};
constexpr Field CALW16{13, 1};
constexpr Field CALW8{14, 1};
constexpr Field CALP{15, 1};
}  // namespace calr

/* The write-protection unlock: KEY1 then KEY2 to WPR. */
namespace wpr {
constexpr Field KEY{0, 8};
constexpr uint32_t KEY1 = 0xCAU;
constexpr uint32_t KEY2 = 0x53U;
}  // namespace wpr

/* TAFCR: the alarm output's type on PC13 (push-pull when set). */
namespace tafcr {
constexpr Field ALARMOUTTYPE{18, 1};
}  // namespace tafcr

}  // namespace rtc
}  // namespace stm32f407

#endif
