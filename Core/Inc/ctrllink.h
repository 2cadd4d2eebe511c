/* Controller CAN link: frame layouts, command codes, shared link state. */
#ifndef CTRLLINK_H
#define CTRLLINK_H

#include "board_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* All three are 29-bit extended identifiers. The command frame is received on CAN2; the other two
   are sent there. */
#define CMD_FRAME_ID 0x0A105695UL
#define STATUS_FRAME_ID 0x0A100100UL
#define INSULATION_FRAME_ID 0x0A100102UL

/* Complements of each other. A command byte that is neither leaves its contactor as it was. */
#define C_ON 0xA5U
#define C_OFF 0x5AU
/* For the gun fault byte only. Naming one gun also clears the other gun's fault. */
#define C1_ON 0xA0U
#define C2_ON 0xB0U
#define C12_ON 0xFAU

/* Status frame bytes. */
#define can2TX_SWstatus 0U
#define can2TX_exhaustfan 1U
#define can2TX_dcpostemp 2U
#define can2TX_dcnegtemp 3U
#define can2TX_dcpostemp_2 4U
#define can2TX_dcnegtemp_2 5U
#define can2TX_SWstatus_2 6U

/* Insulation frame bytes. */
#define can2TX_stsbits 0U
#define can2TX_errorFlag 1U
#define can2TX_ele_isolationMSB 2U
#define can2TX_ele_isolationLSB 3U
#define can2TX_stsbits_IMD2 4U
#define can2TX_errorFlag_IMD2 5U
#define can2TX_ele_isolationMSB_IMD2 6U
#define can2TX_ele_isolationLSB_IMD2 7U

/* Command frame bytes. */
#define CMD_TEMP_MIN 0U
#define CMD_AC_MAIN 1U
#define CMD_GUN1 2U
#define CMD_TEMP_MAX 3U
#define CMD_GUN_FAULT 4U
#define CMD_LOAD_SHARING 5U
/* Acted on before the gun 2 byte, so a restart frame never switches gun 2. */
#define CMD_RESTART 6U
#define CMD_GUN2 7U

typedef struct {
  uint8_t charging_G1;
  uint8_t charging_G2;
  uint8_t empress;
  uint8_t resetactive;
  uint8_t doorlock;
  uint8_t G1_fault;
  uint8_t G2_fault;
  uint8_t G_fault;
} chargersts;

extern volatile chargersts chrgsts;
/* Sent under STATUS_FRAME_ID, while can2TX_msg goes under INSULATION_FRAME_ID. */
extern volatile uint8_t can2TX_msg_2[8];
extern volatile uint8_t can2TX_msg[8];
extern volatile uint8_t tx_can2flag;
extern volatile uint8_t fanstart;
/* Counts AC main on orders and is cleared by an off order. From 0, orders one to five only count;
   the sixth closes the contactor and the count is held at 5. */
extern volatile uint8_t onstarttimeouttick;
extern CAN_RxHeaderTypeDef rx_header;
extern uint8_t rx_msg[20];
extern CAN_RxHeaderTypeDef rx_header2;
extern uint8_t can2_rx_msg[10];

/* Taken from the rest of the firmware. */
extern CAN_HandleTypeDef hcan1;
extern CAN_HandleTypeDef hcan2;
extern volatile uint8_t Emergency_stop;
extern volatile uint8_t startCAN;
extern volatile uint8_t starttimeouttick;
extern volatile uint8_t temp_min;
extern volatile uint8_t temp_max;
void Error_Handler(void) __attribute__((noreturn));

void can_filterconfig(void);
void can2_filterconfig(void);
void can2_tx_frame(void);
void can2_tx_frame_2(void);

#ifdef __cplusplus
}
#endif

#endif
