/*
 * Shares the clock handle and the call that sets it up.
 */
#ifndef RTC_H
#define RTC_H
#include "main.h"
#ifdef __cplusplus
extern "C" {
#endif
extern RTC_HandleTypeDef hrtc;
void MX_RTC_Init(void);
#ifdef __cplusplus
}
#endif
#endif
