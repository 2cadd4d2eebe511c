/* Board constants the board layer builds on. */
#ifndef BOARD_HAL_CONF_H
#define BOARD_HAL_CONF_H

#define HSE_VALUE 12000000U /* external crystal, Hz */
#define HSI_VALUE 16000000U
#define LSI_VALUE 32000U /* nominal; the real RC oscillator drifts */
#define TICK_INT_PRIORITY 15U
#define PREFETCH_ENABLE 1U
#define INSTRUCTION_CACHE_ENABLE 1U
#define DATA_CACHE_ENABLE 1U
#define USE_RTOS 0U
#define VDD_VALUE 3300U /* mV */

#endif
