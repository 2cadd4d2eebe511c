/* Board layer contract: common types, peripheral identities, interrupt numbers.
 *
 * Our own interface with the names the firmware calls. Constant values are
 * semantic (a divider is its divisor, a sample time its cycle count); the
 * layer turns them into register bits, on both CPUs alike.
 *
 * Peripheral instances are opaque: the firmware compares and passes them,
 * never dereferences them. Only the board layer completes the types. */
#ifndef BOARD_HAL_DEF_H
#define BOARD_HAL_DEF_H

#include <stddef.h>
#include <stdint.h>

#include "stm32f407.h" /* instances, interrupt numbers */

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  HAL_OK = 0x00U,
  HAL_ERROR = 0x01U,
  HAL_BUSY = 0x02U,
  HAL_TIMEOUT = 0x03U
} HAL_StatusTypeDef;

typedef enum { HAL_UNLOCKED = 0x00U, HAL_LOCKED = 0x01U } HAL_LockTypeDef;

typedef enum { DISABLE = 0U, ENABLE = 1U } FunctionalState;


#define UNUSED(x) ((void)(x))

/* Ties a peripheral handle and its DMA handle both ways. */
#define __HAL_LINKDMA(__HANDLE__, __PPP_DMA_FIELD__, __DMA_HANDLE__) \
  do {                                                               \
    (__HANDLE__)->__PPP_DMA_FIELD__ = &(__DMA_HANDLE__);             \
    (__DMA_HANDLE__).Parent = (__HANDLE__);                          \
  } while (0)

#ifdef __cplusplus
}
#endif

#endif
