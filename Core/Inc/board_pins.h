/* The board's pins, each written once: its port, its pin number, its role,
 * and for a field input the level it rests at while healthy. The firmware's
 * labels (main.h) and set-ups, and the simulator's wiring, all derive from
 * here; nothing else names a pin of the board.
 *
 * Plain macros, no types: the simulator reads this header without the board
 * layer's.
 *   BOARD_PIN_<label>  port letter, pin number, role, rest level
 *   roles: Contactor (active low), PlainOutput, FieldInput, Analog (ADC2
 *   input), Fan (TIM2 PWM), Light (TIM3/TIM4 PWM), Can (a transceiver's
 *   line), Serial (the monitor's USART1 line; main.h's labels name the other
 *   pin's function: uart_rx is PA9, USART1's transmit pin). */
#ifndef BOARD_PINS_H
#define BOARD_PINS_H

#define BOARD_PIN_USER_OUT1 B, 14, Contactor, 0
#define BOARD_PIN_USER_OUT2 B, 15, Contactor, 0
#define BOARD_PIN_USER_OUT3 D, 8, Contactor, 0
#define BOARD_PIN_USER_OUT4 D, 9, Contactor, 0
#define BOARD_PIN_USER_OUT5 D, 10, Contactor, 0
#define BOARD_PIN_USER_OUT6 D, 11, Contactor, 0
#define BOARD_PIN_USER_OUT7 B, 10, Contactor, 0
#define BOARD_PIN_heartbeat E, 15, PlainOutput, 0
#define BOARD_PIN_test B, 11, PlainOutput, 0

#define BOARD_PIN_USER_IN1 A, 15, FieldInput, 0
#define BOARD_PIN_USER_IN2 C, 10, FieldInput, 0
#define BOARD_PIN_USER_IN3 C, 11, FieldInput, 1
#define BOARD_PIN_USER_IN4 C, 12, FieldInput, 0
#define BOARD_PIN_USER_IN5 D, 0, FieldInput, 0
#define BOARD_PIN_USER_IN6 D, 1, FieldInput, 0
#define BOARD_PIN_USER_IN7 D, 2, FieldInput, 1
#define BOARD_PIN_USER_IN8 D, 3, FieldInput, 0
#define BOARD_PIN_USER_IN9 D, 4, FieldInput, 0

#define BOARD_PIN_temp1 C, 0, Analog, 0
#define BOARD_PIN_temp2 C, 1, Analog, 0
#define BOARD_PIN_temp3 C, 2, Analog, 0
#define BOARD_PIN_temp4 C, 3, Analog, 0
#define BOARD_PIN_temp5 C, 4, Analog, 0

#define BOARD_PIN_fan1 A, 1, Fan, 0
#define BOARD_PIN_fan2 A, 2, Fan, 0
#define BOARD_PIN_blue1 A, 6, Light, 0
#define BOARD_PIN_green1 A, 7, Light, 0
#define BOARD_PIN_red1 B, 0, Light, 0
#define BOARD_PIN_blue2 B, 7, Light, 0
#define BOARD_PIN_green2 B, 8, Light, 0
#define BOARD_PIN_red2 B, 9, Light, 0

#define BOARD_PIN_CAN1_RX A, 11, Can, 0
#define BOARD_PIN_CAN1_TX A, 12, Can, 0
#define BOARD_PIN_CAN2_RX B, 12, Can, 0
#define BOARD_PIN_CAN2_TX B, 13, Can, 0
#define BOARD_PIN_uart_rx A, 9, Serial, 0
#define BOARD_PIN_uart_tx A, 10, Serial, 0

/* Every pin above, for tables: X(label). */
#define BOARD_EACH_PIN(X)                                                                                      \
  X(USER_OUT1) X(USER_OUT2) X(USER_OUT3) X(USER_OUT4) X(USER_OUT5) X(USER_OUT6) X(USER_OUT7) X(heartbeat)   \
  X(test) X(USER_IN1) X(USER_IN2) X(USER_IN3) X(USER_IN4) X(USER_IN5) X(USER_IN6) X(USER_IN7) X(USER_IN8)   \
  X(USER_IN9) X(temp1) X(temp2) X(temp3) X(temp4) X(temp5) X(fan1) X(fan2) X(blue1) X(green1) X(red1)       \
  X(blue2) X(green2) X(red2) X(CAN1_RX) X(CAN1_TX) X(CAN2_RX) X(CAN2_TX) X(uart_rx) X(uart_tx)

/* A pin's facts by label. */
#define BOARD_PORT_LETTER(label) BOARD_ARG1_(BOARD_PIN_##label)
#define BOARD_PIN_NUMBER(label) BOARD_ARG2_(BOARD_PIN_##label)
#define BOARD_ROLE(label) BOARD_ARG3_(BOARD_PIN_##label)
#define BOARD_REST_LEVEL(label) BOARD_ARG4_(BOARD_PIN_##label)
/* The port's number, A = 0 ... H = 7. */
#define BOARD_PORT_INDEX(label) BOARD_PORT_INDEX_(BOARD_PORT_LETTER(label))
/* For set-ups that take several pins of one port in one call. */
#define BOARD_SAME_PORT(a, b) (BOARD_PORT_INDEX(a) == BOARD_PORT_INDEX(b))

#define BOARD_ARG1_(...) BOARD_ARG1__(__VA_ARGS__)
#define BOARD_ARG1__(a, b, c, d) a
#define BOARD_ARG2_(...) BOARD_ARG2__(__VA_ARGS__)
#define BOARD_ARG2__(a, b, c, d) b
#define BOARD_ARG3_(...) BOARD_ARG3__(__VA_ARGS__)
#define BOARD_ARG3__(a, b, c, d) c
#define BOARD_ARG4_(...) BOARD_ARG4__(__VA_ARGS__)
#define BOARD_ARG4__(a, b, c, d) d
#define BOARD_PORT_INDEX_(letter) BOARD_PORT_INDEX__(letter)
#define BOARD_PORT_INDEX__(letter) BOARD_PORT_INDEX_##letter
#define BOARD_PORT_INDEX_A 0
#define BOARD_PORT_INDEX_B 1
#define BOARD_PORT_INDEX_C 2
#define BOARD_PORT_INDEX_D 3
#define BOARD_PORT_INDEX_E 4
#define BOARD_PORT_INDEX_H 7

#endif
