/* Board pin map and contactor switching operations. */
#ifndef MAIN_H
#define MAIN_H

#include "board_hal.h"
#include "board_pins.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Set-up code has no path for carrying on after a failed call: it relies on this function never
   returning. */
void Error_Handler(void) __attribute__((noreturn));
void HAL_TIM_MspPostInit(TIM_HandleTypeDef *htim);

/* The firmware's pin labels, from the board's pin description
 * (board_pins.h): GPIO_PIN_n and GPIOx as the layer names them. */
#define BOARD_GPIO_PIN(label) BOARD_GPIO_PIN_(BOARD_PIN_NUMBER(label))
/* An operand of ## is pasted unexpanded, so this extra pass is needed to turn
   BOARD_PIN_NUMBER(label) into a plain number first. USER_OUT1 becomes 14 here, and the next macro
   makes GPIO_PIN_14 of it. Pasting directly would glue the macro's name instead of its value. */
#define BOARD_GPIO_PIN_(n) BOARD_GPIO_PIN__(n)
#define BOARD_GPIO_PIN__(n) GPIO_PIN_##n
#define BOARD_GPIO_PORT(label) BOARD_GPIO_PORT_(BOARD_PORT_LETTER(label))
#define BOARD_GPIO_PORT_(letter) BOARD_GPIO_PORT__(letter)
/* Gives the port's register block by the same two-pass route: letter B becomes GPIOB. */
#define BOARD_GPIO_PORT__(letter) GPIO##letter

/* Contactor outputs: active low. */
#define USER_OUT1_Pin BOARD_GPIO_PIN(USER_OUT1)
/* The _Pin and _GPIO_Port endings are fixed: BOARD_OUT_ON and BOARD_OUT_OFF build both names from
   the bare label, so a new output needs both defines spelled this way. */
#define USER_OUT1_GPIO_Port BOARD_GPIO_PORT(USER_OUT1)
#define USER_OUT2_Pin BOARD_GPIO_PIN(USER_OUT2)
#define USER_OUT2_GPIO_Port BOARD_GPIO_PORT(USER_OUT2)
#define USER_OUT3_Pin BOARD_GPIO_PIN(USER_OUT3)
#define USER_OUT3_GPIO_Port BOARD_GPIO_PORT(USER_OUT3)
#define USER_OUT4_Pin BOARD_GPIO_PIN(USER_OUT4)
#define USER_OUT4_GPIO_Port BOARD_GPIO_PORT(USER_OUT4)
#define USER_OUT5_Pin BOARD_GPIO_PIN(USER_OUT5)
#define USER_OUT5_GPIO_Port BOARD_GPIO_PORT(USER_OUT5)
#define USER_OUT6_Pin BOARD_GPIO_PIN(USER_OUT6)
#define USER_OUT6_GPIO_Port BOARD_GPIO_PORT(USER_OUT6)
#define USER_OUT7_Pin BOARD_GPIO_PIN(USER_OUT7)
#define USER_OUT7_GPIO_Port BOARD_GPIO_PORT(USER_OUT7)
#define heartbeat_Pin BOARD_GPIO_PIN(heartbeat)
/* A plain output by its role in board_pins.h. The active-low rule above is for the contactors, and
   ALL_RELAYOFF leaves this pin and the test pin alone. */
#define heartbeat_GPIO_Port BOARD_GPIO_PORT(heartbeat)
#define test_Pin BOARD_GPIO_PIN(test)
#define test_GPIO_Port BOARD_GPIO_PORT(test)

/* Field inputs. */
#define USER_IN1_Pin BOARD_GPIO_PIN(USER_IN1)
#define USER_IN1_GPIO_Port BOARD_GPIO_PORT(USER_IN1)
#define USER_IN2_Pin BOARD_GPIO_PIN(USER_IN2)
#define USER_IN2_GPIO_Port BOARD_GPIO_PORT(USER_IN2)
#define USER_IN3_Pin BOARD_GPIO_PIN(USER_IN3)
#define USER_IN3_GPIO_Port BOARD_GPIO_PORT(USER_IN3)
#define USER_IN4_Pin BOARD_GPIO_PIN(USER_IN4)
#define USER_IN4_GPIO_Port BOARD_GPIO_PORT(USER_IN4)
#define USER_IN5_Pin BOARD_GPIO_PIN(USER_IN5)
#define USER_IN5_GPIO_Port BOARD_GPIO_PORT(USER_IN5)
#define USER_IN6_Pin BOARD_GPIO_PIN(USER_IN6)
#define USER_IN6_GPIO_Port BOARD_GPIO_PORT(USER_IN6)
#define USER_IN7_Pin BOARD_GPIO_PIN(USER_IN7)
#define USER_IN7_GPIO_Port BOARD_GPIO_PORT(USER_IN7)
#define USER_IN8_Pin BOARD_GPIO_PIN(USER_IN8)
#define USER_IN8_GPIO_Port BOARD_GPIO_PORT(USER_IN8)
#define USER_IN9_Pin BOARD_GPIO_PIN(USER_IN9)
#define USER_IN9_GPIO_Port BOARD_GPIO_PORT(USER_IN9)

/* Peripheral pins. */
#define fan1_Pin BOARD_GPIO_PIN(fan1)
#define fan1_GPIO_Port BOARD_GPIO_PORT(fan1)
#define fan2_Pin BOARD_GPIO_PIN(fan2)
#define fan2_GPIO_Port BOARD_GPIO_PORT(fan2)
#define blue1_Pin BOARD_GPIO_PIN(blue1)
/* The light macros in tim.h reach blue, green and red of gun 1 as TIM3 channels 1, 2 and 3, which
   come out on PA6, PA7 and PB0. Moving a light to another pin therefore means checking its timer
   channel too. */
#define blue1_GPIO_Port BOARD_GPIO_PORT(blue1)
#define green1_Pin BOARD_GPIO_PIN(green1)
#define green1_GPIO_Port BOARD_GPIO_PORT(green1)
#define red1_Pin BOARD_GPIO_PIN(red1)
#define red1_GPIO_Port BOARD_GPIO_PORT(red1)
#define blue2_Pin BOARD_GPIO_PIN(blue2)
#define blue2_GPIO_Port BOARD_GPIO_PORT(blue2)
#define green2_Pin BOARD_GPIO_PIN(green2)
#define green2_GPIO_Port BOARD_GPIO_PORT(green2)
#define red2_Pin BOARD_GPIO_PIN(red2)
#define red2_GPIO_Port BOARD_GPIO_PORT(red2)
/* The labels name the other pin's function: PA9 transmits, PA10 receives. */
#define uart_rx_Pin BOARD_GPIO_PIN(uart_rx)
#define uart_rx_GPIO_Port BOARD_GPIO_PORT(uart_rx)
#define uart_tx_Pin BOARD_GPIO_PIN(uart_tx)
#define uart_tx_GPIO_Port BOARD_GPIO_PORT(uart_tx)
#define temp1_Pin BOARD_GPIO_PIN(temp1)
/* HAL_ADC_MspInit sets up all five temperature pins in one call on GPIOC, and MX_ADC2_Init lists
   their ADC channels by hand. Moving one of them in board_pins.h is not enough; both places in
   adc.cpp must follow. */
#define temp1_GPIO_Port BOARD_GPIO_PORT(temp1)
#define temp2_Pin BOARD_GPIO_PIN(temp2)
#define temp2_GPIO_Port BOARD_GPIO_PORT(temp2)
#define temp3_Pin BOARD_GPIO_PIN(temp3)
#define temp3_GPIO_Port BOARD_GPIO_PORT(temp3)
#define temp4_Pin BOARD_GPIO_PIN(temp4)
#define temp4_GPIO_Port BOARD_GPIO_PORT(temp4)
#define temp5_Pin BOARD_GPIO_PIN(temp5)
#define temp5_GPIO_Port BOARD_GPIO_PORT(temp5)
/* The CAN transceivers' lines. */
#define CAN1_RX_Pin BOARD_GPIO_PIN(CAN1_RX)
/* HAL_CAN_MspInit uses the RX line's port for both lines of a bus; a static_assert in can.cpp
   stops the build if RX and TX are ever put on different ports. */
#define CAN1_RX_GPIO_Port BOARD_GPIO_PORT(CAN1_RX)
#define CAN1_TX_Pin BOARD_GPIO_PIN(CAN1_TX)
#define CAN1_TX_GPIO_Port BOARD_GPIO_PORT(CAN1_TX)
#define CAN2_RX_Pin BOARD_GPIO_PIN(CAN2_RX)
#define CAN2_RX_GPIO_Port BOARD_GPIO_PORT(CAN2_RX)
#define CAN2_TX_Pin BOARD_GPIO_PIN(CAN2_TX)
#define CAN2_TX_GPIO_Port BOARD_GPIO_PORT(CAN2_TX)

/* Writing the pin low energises the contactor. The label is pasted, so it must be the literal
   name, such as USER_OUT4, and not a variable or an index. */
#define BOARD_OUT_ON(label) HAL_GPIO_WritePin(label##_GPIO_Port, label##_Pin, GPIO_PIN_RESET)
#define BOARD_OUT_OFF(label) HAL_GPIO_WritePin(label##_GPIO_Port, label##_Pin, GPIO_PIN_SET)

#define USER_OUT1_ON() BOARD_OUT_ON(USER_OUT1)
#define USER_OUT1_OFF() BOARD_OUT_OFF(USER_OUT1)
#define USER_OUT2_ON() BOARD_OUT_ON(USER_OUT2)
#define USER_OUT2_OFF() BOARD_OUT_OFF(USER_OUT2)
#define USER_OUT3_ON() BOARD_OUT_ON(USER_OUT3)
#define USER_OUT3_OFF() BOARD_OUT_OFF(USER_OUT3)
#define USER_OUT4_ON() BOARD_OUT_ON(USER_OUT4)
#define USER_OUT4_OFF() BOARD_OUT_OFF(USER_OUT4)
#define USER_OUT5_ON() BOARD_OUT_ON(USER_OUT5)
#define USER_OUT5_OFF() BOARD_OUT_OFF(USER_OUT5)
#define USER_OUT6_ON() BOARD_OUT_ON(USER_OUT6)
#define USER_OUT6_OFF() BOARD_OUT_OFF(USER_OUT6)
#define USER_OUT7_ON() BOARD_OUT_ON(USER_OUT7)
#define USER_OUT7_OFF() BOARD_OUT_OFF(USER_OUT7)

/* Fan pins: low runs a fan. Never used while the pins serve TIM2. */
#define fan1_ON() HAL_GPIO_WritePin(fan1_GPIO_Port, fan1_Pin, GPIO_PIN_RESET)
#define fan1_OFF() HAL_GPIO_WritePin(fan1_GPIO_Port, fan1_Pin, GPIO_PIN_SET)
#define fan2_ON() HAL_GPIO_WritePin(fan2_GPIO_Port, fan2_Pin, GPIO_PIN_RESET)
#define fan2_OFF() HAL_GPIO_WritePin(fan2_GPIO_Port, fan2_Pin, GPIO_PIN_SET)

/* The READ macros give the raw pin level, not healthy or faulty. By board_pins.h, USER_IN3 and
   USER_IN7 rest at 1 and the other seven at 0, so the same reading means opposite things on
   different inputs. */
#define USER_IN1_READ() HAL_GPIO_ReadPin(USER_IN1_GPIO_Port, USER_IN1_Pin)
#define USER_IN2_READ() HAL_GPIO_ReadPin(USER_IN2_GPIO_Port, USER_IN2_Pin)
#define USER_IN3_READ() HAL_GPIO_ReadPin(USER_IN3_GPIO_Port, USER_IN3_Pin)
#define USER_IN4_READ() HAL_GPIO_ReadPin(USER_IN4_GPIO_Port, USER_IN4_Pin)
#define USER_IN5_READ() HAL_GPIO_ReadPin(USER_IN5_GPIO_Port, USER_IN5_Pin)
#define USER_IN6_READ() HAL_GPIO_ReadPin(USER_IN6_GPIO_Port, USER_IN6_Pin)
#define USER_IN7_READ() HAL_GPIO_ReadPin(USER_IN7_GPIO_Port, USER_IN7_Pin)
#define USER_IN8_READ() HAL_GPIO_ReadPin(USER_IN8_GPIO_Port, USER_IN8_Pin)
#define USER_IN9_READ() HAL_GPIO_ReadPin(USER_IN9_GPIO_Port, USER_IN9_Pin)

/* Paired contactors switch in a fixed order. */
#define DC_MAIN_GUN_1_ON() \
  do {                     \
    USER_OUT7_ON();        \
    USER_OUT1_ON();        \
  } while (0)
/* USER_OUT7 switches before USER_OUT1 here as well as in the ON macro, so opening is not the
   reverse of closing. The do-while wrapper keeps the pair one statement, so an unbraced if governs
   both contactors and not just the first. */
#define DC_MAIN_GUN_1_OFF() \
  do {                      \
    USER_OUT7_OFF();        \
    USER_OUT1_OFF();        \
  } while (0)
#define DC_MAIN_GUN_2_ON() \
  do {                     \
    USER_OUT2_ON();        \
    USER_OUT3_ON();        \
  } while (0)
#define DC_MAIN_GUN_2_OFF() \
  do {                      \
    USER_OUT2_OFF();        \
    USER_OUT3_OFF();        \
  } while (0)
/* Switches at once. The waiting for repeated orders is done by apply_ac_main in ctrllink.cpp, so a
   direct use of this macro bypasses both that count and the emergency stop check. */
#define AC_MAIN_ON() USER_OUT4_ON()
#define AC_MAIN_OFF() USER_OUT4_OFF()
#define LOAD_SHARING_ON() \
  do {                    \
    USER_OUT5_ON();       \
    USER_OUT6_ON();       \
  } while (0)
#define LOAD_SHARING_OFF() \
  do {                     \
    USER_OUT5_OFF();       \
    USER_OUT6_OFF();       \
  } while (0)
/* Opens the seven contactors in number order, so here USER_OUT1 goes before USER_OUT7, unlike in
   DC_MAIN_GUN_1_OFF. Only the pins change: chrgsts and fanstart keep their values, and a caller
   that needs them to match must set them itself. */
#define ALL_RELAYOFF()  \
  do {                  \
    USER_OUT1_OFF();    \
    USER_OUT2_OFF();    \
    USER_OUT3_OFF();    \
    USER_OUT4_OFF();    \
    USER_OUT5_OFF();    \
    USER_OUT6_OFF();    \
    USER_OUT7_OFF();    \
  } while (0)

/* Shared state owned by the main module. Every one is read fresh. */
#define ADC_BUFFER_SIZE 5U
extern volatile uint8_t change;
extern volatile uint8_t redsts, greensts, bluests;
extern volatile uint8_t redsts1, greensts1, bluests1;
extern volatile uint8_t tempsen[5];
/* Five entries, like the five ranks MX_ADC2_Init scans; change both together. A 12-bit
   right-aligned result runs from 0 to 4095 and fits each one. */
extern volatile uint16_t adcValues[ADC_BUFFER_SIZE];
extern volatile float tempvolt[5];
extern volatile uint16_t Dutycycle;
extern volatile uint8_t stop_fanpwm;
/* The command handler stores 0 to 99 here. A larger byte is replaced by 35, or by 55 for temp_max:
   a received 100 gives 35, a received 99 stays 99. */
extern volatile uint8_t temp_min;
extern volatile uint8_t temp_max;

#ifdef __cplusplus
}
#endif

#endif
