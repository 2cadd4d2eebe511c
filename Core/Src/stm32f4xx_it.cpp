/* Interrupt handlers. The 1 ms tick carries the field input supervision and
 * the light colour selection; every other handler hands over to the board
 * layer's service routine. */
#include "stm32f4xx_it.h"

#include "adc.h"
#include "can.h"
#include "ctrllink.h"
#include "tim.h"
#include "usart.h"

volatile uint8_t SWstatus = 0;
volatile uint8_t SWstatus_2 = 0;

volatile uint8_t Emergency_stop = 0;
volatile uint8_t doorlock1_stop = 0;
volatile uint8_t GndFaultDetected = 0;
volatile uint8_t ACMAIN_stop = 0;
volatile uint8_t RCD1_detect = 0;
volatile uint8_t RCD2_detect = 0;
volatile uint8_t loadshare_stop = 0;
volatile uint8_t SPD_detect = 0;
volatile uint8_t starttimeouttick = 0;

volatile uint8_t Emergency_stop_count = 0, Emergency_start_count = 0;
volatile uint8_t Emergency_released_count = 0;
volatile uint8_t doorlock1_stop_count = 0, doorlock1_start_count = 0;
volatile uint8_t GFD_stop_count = 0, GFD_start_count = 0;
volatile uint8_t ACMain_stop_count = 0, ACMain_start_count = 0;
volatile uint8_t PRECharge_stop_count_2 = 0, PRECharge_start_count_2 = 0;
volatile uint8_t PRECharge_stop_count_1 = 0, PRECharge_start_count_1 = 0;
volatile uint8_t loadshare_stop_count = 0, loadshare_start_count = 0;
volatile uint8_t loadshare2_stop_count = 0, loadshare2_start_count = 0;
volatile uint8_t SPD_stop_count = 0, SPD_start_count = 0;

/* Status bits. */
#define SW_EMERGENCY 0x01U
#define SW_DOORLOCK 0x02U
#define SW_IMD_SILENT 0x04U
#define SW_ACMAIN 0x10U
#define SW_GROUND_FAULT 0x20U
#define SW_RCD1 0x40U
#define SW_SPD 0x80U
#define SW2_RCD2 0x01U
#define SW2_LOADSHARE1 0x02U
#define SW2_LOADSHARE2 0x04U

#define TRIP_SAMPLES 49U    /* trips on the 50th active sample */
#define RELEASE_SAMPLES 50U /* releases on the 51st normal sample */
static_assert(EMERGENCY_RELEASED_SAMPLES == RELEASE_SAMPLES + 1U, "a whole release is the filter's");

/* One counting filter step. Samples are counted, not consecutive: a sample of
 * the other level only advances the other counter. Returns +1 on a trip,
 * -1 on a release, 0 otherwise. */
static int filter_step(GPIO_PinState level, GPIO_PinState active, volatile uint8_t *active_count,
                       volatile uint8_t *normal_count)
{
  if (level == active) {
    *active_count = static_cast<uint8_t>(*active_count + 1U);
    return *active_count > TRIP_SAMPLES ? 1 : 0;
  }
  *normal_count = static_cast<uint8_t>(*normal_count + 1U);
  return *normal_count > RELEASE_SAMPLES ? -1 : 0;
}

static void set_bit(volatile uint8_t *status, uint8_t mask)
{
  *status = static_cast<uint8_t>(*status | mask);
}

static void clear_bit(volatile uint8_t *status, uint8_t mask)
{
  *status = static_cast<uint8_t>(*status & static_cast<uint8_t>(~mask));
}

/* A plain input: flag and status bit follow the filter. */
static void supervise(GPIO_PinState level, GPIO_PinState active, volatile uint8_t *active_count,
                      volatile uint8_t *normal_count, volatile uint8_t *flag, volatile uint8_t *status, uint8_t mask)
{
  const int step = filter_step(level, active, active_count, normal_count);
  if (step > 0) {
    *flag = 1;
    set_bit(status, mask);
    *active_count = 0;
  } else if (step < 0) {
    clear_bit(status, mask);
    *flag = 0;
    *normal_count = 0;
    *active_count = 0;
  }
}

static void supervise_emergency_stop(void)
{
  const GPIO_PinState level = USER_IN3_READ();
  /* Unlike the filter's counts, one pressed sample restarts this one: the
   * end-of-start-up check wants a whole release, not a bounce. */
  if (level == GPIO_PIN_RESET) {
    Emergency_released_count = 0;
  } else if (Emergency_released_count < EMERGENCY_RELEASED_SAMPLES) {
    Emergency_released_count = static_cast<uint8_t>(Emergency_released_count + 1U);
  }
  const int step = filter_step(level, GPIO_PIN_RESET, &Emergency_stop_count, &Emergency_start_count);
  if (step > 0) {
    /* The flag first: a command arriving from here on is vetoed, and one that
     * slipped in before is undone by the AC_MAIN_OFF below. */
    Emergency_stop = 1;
    chrgsts.empress = 1;
    set_bit(&SWstatus, SW_EMERGENCY);
    starttimeouttick = 30;
    AC_MAIN_OFF();
    Emergency_stop_count = 0;
  } else if (step < 0) {
    if (Emergency_stop == 1U) {
      chrgsts.empress = 0;
      starttimeouttick = 30;
    }
    clear_bit(&SWstatus, SW_EMERGENCY);
    Emergency_start_count = 0;
    Emergency_stop_count = 0;
    Emergency_stop = 0;
  }
}

static void supervise_door_lock(void)
{
  const int step = filter_step(USER_IN2_READ(), GPIO_PIN_SET, &doorlock1_stop_count, &doorlock1_start_count);
  if (step > 0) {
    doorlock1_stop = 1;
    chrgsts.doorlock = 1;
    set_bit(&SWstatus, SW_DOORLOCK);
    doorlock1_stop_count = 0;
  } else if (step < 0) {
    clear_bit(&SWstatus, SW_DOORLOCK);
    doorlock1_stop = 0;
    chrgsts.doorlock = 0;
    doorlock1_start_count = 0;
    doorlock1_stop_count = 0;
  }
}

static void supervise_inputs(void)
{
  supervise_emergency_stop();
  supervise_door_lock();
  supervise(USER_IN4_READ(), GPIO_PIN_SET, &GFD_stop_count, &GFD_start_count, &GndFaultDetected, &SWstatus,
            SW_GROUND_FAULT);
  supervise(USER_IN5_READ(), GPIO_PIN_SET, &ACMain_stop_count, &ACMain_start_count, &ACMAIN_stop, &SWstatus,
            SW_ACMAIN);
  supervise(USER_IN6_READ(), GPIO_PIN_SET, &PRECharge_stop_count_2, &PRECharge_start_count_2, &RCD1_detect,
            &SWstatus, SW_RCD1);
  supervise(USER_IN1_READ(), GPIO_PIN_SET, &PRECharge_stop_count_1, &PRECharge_start_count_1, &RCD2_detect,
            &SWstatus_2, SW2_RCD2);
  /* Both load-sharing inputs drive the one flag; the last event wins. */
  supervise(USER_IN8_READ(), GPIO_PIN_SET, &loadshare_stop_count, &loadshare_start_count, &loadshare_stop,
            &SWstatus_2, SW2_LOADSHARE1);
  supervise(USER_IN9_READ(), GPIO_PIN_SET, &loadshare2_stop_count, &loadshare2_start_count, &loadshare_stop,
            &SWstatus_2, SW2_LOADSHARE2);
  supervise(USER_IN7_READ(), GPIO_PIN_RESET, &SPD_stop_count, &SPD_start_count, &SPD_detect, &SWstatus, SW_SPD);
}

/* Red is re-requested on every tick it holds; green and blue only when they
 * newly apply. */
static void select_gun_colour(uint8_t in_fault, uint8_t charging, volatile uint8_t *red, volatile uint8_t *green,
                              volatile uint8_t *blue)
{
  if (in_fault != 0U) {
    *red = 1;
    *green = 0;
    *blue = 0;
    change = 1;
    return;
  }
  *red = 0;
  if (charging == 1U) {
    if (*green == 0U) {
      *green = 1;
      change = 1;
    }
    *blue = 0;
  } else {
    if (*blue == 0U) {
      *blue = 1;
      change = 1;
    }
    *green = 0;
  }
}

static void select_colours(void)
{
  const uint8_t gun1_fault = (RCD1_detect == 1U || chrgsts.G1_fault == 1U) ? 1U : 0U;
  const uint8_t gun2_fault = (RCD2_detect == 1U || chrgsts.G2_fault == 1U) ? 1U : 0U;
  if (chrgsts.empress == 1U || (gun1_fault != 0U && gun2_fault != 0U) || SPD_detect == 1U ||
      GndFaultDetected == 1U) {
    redsts = 1;
    redsts1 = 1;
    greensts = 0;
    bluests = 0;
    greensts1 = 0;
    bluests1 = 0;
    change = 1;
    return;
  }
  select_gun_colour(gun1_fault, chrgsts.charging_G1, &redsts, &greensts, &bluests);
  select_gun_colour(gun2_fault, chrgsts.charging_G2, &redsts1, &greensts1, &bluests1);
}

extern "C" void SysTick_Handler(void)
{
  supervise_inputs();
  if (imd1_errorFlag == 1U) {
    set_bit(&SWstatus, SW_IMD_SILENT);
  } else {
    clear_bit(&SWstatus, SW_IMD_SILENT);
  }
  select_colours();
  /* Only now: a status frame never carries a half-decided tick. */
  can2TX_msg_2[can2TX_SWstatus] = SWstatus;
  can2TX_msg_2[can2TX_SWstatus_2] = SWstatus_2;
  HAL_IncTick();
}

/* Core faults: spin until the watchdog restarts the board. */
extern "C" void NMI_Handler(void)
{
  while (1) {
    __NOP();
  }
}

extern "C" void HardFault_Handler(void)
{
  while (1) {
    __NOP();
  }
}

extern "C" void MemManage_Handler(void)
{
  while (1) {
    __NOP();
  }
}

extern "C" void BusFault_Handler(void)
{
  while (1) {
    __NOP();
  }
}

extern "C" void UsageFault_Handler(void)
{
  while (1) {
    __NOP();
  }
}

extern "C" void SVC_Handler(void) {}
extern "C" void DebugMon_Handler(void) {}
extern "C" void PendSV_Handler(void) {}

extern "C" void Default_Handler(void)
{
  while (1) {
    __NOP();
  }
}

extern "C" void ADC_IRQHandler(void) { HAL_ADC_IRQHandler(&hadc2); }
extern "C" void CAN1_TX_IRQHandler(void) { HAL_CAN_IRQHandler(&hcan1); }
extern "C" void CAN1_RX0_IRQHandler(void) { HAL_CAN_IRQHandler(&hcan1); }
extern "C" void CAN1_RX1_IRQHandler(void) { HAL_CAN_IRQHandler(&hcan1); }
extern "C" void CAN1_SCE_IRQHandler(void) { HAL_CAN_IRQHandler(&hcan1); }
extern "C" void TIM2_IRQHandler(void) { HAL_TIM_IRQHandler(&htim2); }
extern "C" void TIM3_IRQHandler(void) { HAL_TIM_IRQHandler(&htim3); }
extern "C" void TIM4_IRQHandler(void) { HAL_TIM_IRQHandler(&htim4); }
extern "C" void TIM5_IRQHandler(void) { HAL_TIM_IRQHandler(&htim5); }
extern "C" void DMA2_Stream2_IRQHandler(void) { HAL_DMA_IRQHandler(&hdma_usart1_rx); }
extern "C" void DMA2_Stream3_IRQHandler(void) { HAL_DMA_IRQHandler(&hdma_adc2); }
extern "C" void DMA2_Stream7_IRQHandler(void) { HAL_DMA_IRQHandler(&hdma_usart1_tx); }
extern "C" void CAN2_TX_IRQHandler(void) { HAL_CAN_IRQHandler(&hcan2); }
extern "C" void CAN2_RX0_IRQHandler(void) { HAL_CAN_IRQHandler(&hcan2); }
extern "C" void CAN2_RX1_IRQHandler(void) { HAL_CAN_IRQHandler(&hcan2); }
extern "C" void CAN2_SCE_IRQHandler(void) { HAL_CAN_IRQHandler(&hcan2); }

/* Only receive errors and the idle line are enabled while the DMA reception
 * is armed. The restart request here is refused while armed; on an error the
 * board layer then ends the reception and the error callback starts it
 * again. The read of DR takes nothing from the stream: with RXNE clear it
 * gives the last character again. */
extern "C" void USART1_IRQHandler(void)
{
  __HAL_UART_FLUSH_DRREGISTER(&huart1);
  (void)HAL_UART_Receive_DMA(&huart1, ImdRx, IMD_BLOCK_SIZE);
  HAL_UART_IRQHandler(&huart1);
}
