/* Board pin map and contactor switching operations. */
#ifndef MAIN_H
#define MAIN_H

#include "board_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

void Error_Handler(void) __attribute__((noreturn));
void HAL_TIM_MspPostInit(TIM_HandleTypeDef *htim);

/* Contactor outputs: active low. */
#define USER_OUT1_Pin GPIO_PIN_14
#define USER_OUT1_GPIO_Port GPIOB
#define USER_OUT2_Pin GPIO_PIN_15
#define USER_OUT2_GPIO_Port GPIOB
#define USER_OUT3_Pin GPIO_PIN_8
#define USER_OUT3_GPIO_Port GPIOD
#define USER_OUT4_Pin GPIO_PIN_9
#define USER_OUT4_GPIO_Port GPIOD
#define USER_OUT5_Pin GPIO_PIN_10
#define USER_OUT5_GPIO_Port GPIOD
#define USER_OUT6_Pin GPIO_PIN_11
#define USER_OUT6_GPIO_Port GPIOD
#define USER_OUT7_Pin GPIO_PIN_10
#define USER_OUT7_GPIO_Port GPIOB
#define heartbeat_Pin GPIO_PIN_15
#define heartbeat_GPIO_Port GPIOE
#define test_Pin GPIO_PIN_11
#define test_GPIO_Port GPIOB

/* Field inputs. */
#define USER_IN1_Pin GPIO_PIN_15
#define USER_IN1_GPIO_Port GPIOA
#define USER_IN2_Pin GPIO_PIN_10
#define USER_IN2_GPIO_Port GPIOC
#define USER_IN3_Pin GPIO_PIN_11
#define USER_IN3_GPIO_Port GPIOC
#define USER_IN4_Pin GPIO_PIN_12
#define USER_IN4_GPIO_Port GPIOC
#define USER_IN5_Pin GPIO_PIN_0
#define USER_IN5_GPIO_Port GPIOD
#define USER_IN6_Pin GPIO_PIN_1
#define USER_IN6_GPIO_Port GPIOD
#define USER_IN7_Pin GPIO_PIN_2
#define USER_IN7_GPIO_Port GPIOD
#define USER_IN8_Pin GPIO_PIN_3
#define USER_IN8_GPIO_Port GPIOD
#define USER_IN9_Pin GPIO_PIN_4
#define USER_IN9_GPIO_Port GPIOD

/* Peripheral pins. */
#define fan1_Pin GPIO_PIN_1
#define fan1_GPIO_Port GPIOA
#define fan2_Pin GPIO_PIN_2
#define fan2_GPIO_Port GPIOA
#define blue1_Pin GPIO_PIN_6
#define blue1_GPIO_Port GPIOA
#define green1_Pin GPIO_PIN_7
#define green1_GPIO_Port GPIOA
#define red1_Pin GPIO_PIN_0
#define red1_GPIO_Port GPIOB
#define blue2_Pin GPIO_PIN_7
#define blue2_GPIO_Port GPIOB
#define green2_Pin GPIO_PIN_8
#define green2_GPIO_Port GPIOB
#define red2_Pin GPIO_PIN_9
#define red2_GPIO_Port GPIOB
/* The labels name the other pin's function: PA9 transmits, PA10 receives. */
#define uart_rx_Pin GPIO_PIN_9
#define uart_rx_GPIO_Port GPIOA
#define uart_tx_Pin GPIO_PIN_10
#define uart_tx_GPIO_Port GPIOA
#define temp1_Pin GPIO_PIN_0
#define temp1_GPIO_Port GPIOC
#define temp2_Pin GPIO_PIN_1
#define temp2_GPIO_Port GPIOC
#define temp3_Pin GPIO_PIN_2
#define temp3_GPIO_Port GPIOC
#define temp4_Pin GPIO_PIN_3
#define temp4_GPIO_Port GPIOC
#define temp5_Pin GPIO_PIN_4
#define temp5_GPIO_Port GPIOC
/* The CAN transceivers' lines. */
#define CAN1_RX_Pin GPIO_PIN_11
#define CAN1_RX_GPIO_Port GPIOA
#define CAN1_TX_Pin GPIO_PIN_12
#define CAN1_TX_GPIO_Port GPIOA
#define CAN2_RX_Pin GPIO_PIN_12
#define CAN2_RX_GPIO_Port GPIOB
#define CAN2_TX_Pin GPIO_PIN_13
#define CAN2_TX_GPIO_Port GPIOB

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
extern volatile uint16_t adcValues[ADC_BUFFER_SIZE];
extern volatile float tempvolt[5];
extern volatile uint16_t Dutycycle;
extern volatile uint8_t stop_fanpwm;
extern volatile uint8_t temp_min;
extern volatile uint8_t temp_max;

#ifdef __cplusplus
}
#endif

#endif
