/*
 * Shares the watchdog handle and the call that sets it up.
 */
#ifndef IWDG_H
#define IWDG_H
#include "main.h"
#ifdef __cplusplus
extern "C" {
#endif
extern IWDG_HandleTypeDef hiwdg;
void MX_IWDG_Init(void);
#ifdef __cplusplus
}
#endif
#endif
