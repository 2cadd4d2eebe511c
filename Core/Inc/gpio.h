/*
 * Shares the GPIO set-up call with the other modules.
 */
#ifndef GPIO_H
#define GPIO_H
#include "main.h"
#ifdef __cplusplus
extern "C" {
#endif
void MX_GPIO_Init(void);
#ifdef __cplusplus
}
#endif
#endif
