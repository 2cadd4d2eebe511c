#ifndef CAN_H
#define CAN_H
#include "main.h"
#ifdef __cplusplus
extern "C" {
#endif
extern CAN_HandleTypeDef hcan1;
extern CAN_HandleTypeDef hcan2;
extern uint32_t HAL_RCC_CAN1_CLK_ENABLED;
void MX_CAN1_Init(void);
void MX_CAN2_Init(void);
/* Main-loop duty: brings CAN2 back after bus-off or a failed start. */
void can2_supervise(void);
#ifdef __cplusplus
}
#endif
#endif
