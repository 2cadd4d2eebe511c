/* The board layer contract: everything the firmware may call.
 * One implementation (Src/), over either register seam: the chip's registers
 * or the simulator's models, chosen by the build's include path. */
#ifndef BOARD_HAL_H
#define BOARD_HAL_H

#include "board_hal_conf.h" /* the firmware's board constants */
#include "board_hal_def.h"
#include "board_hal_cortex.h"
#include "board_hal_rcc.h"
#include "board_hal_gpio.h"
#include "board_hal_dma.h"
#include "board_hal_can.h"
#include "board_hal_tim.h"
#include "board_hal_uart.h"
#include "board_hal_adc.h"
#include "board_hal_iwdg.h"
#include "board_hal_rtc.h"

#endif
