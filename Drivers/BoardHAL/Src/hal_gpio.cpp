/* General-purpose I/O on the port registers. */
#include "target_hal.h"

namespace {
uint32_t two_bits(uint32_t value, uint32_t pin) { return (value & 3U) << (2U * pin); }
}  // namespace

/* Each pin's alternate function, type, speed and pull are set before its
 * mode, so a pin never drives with a half-made configuration. */
extern "C" void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init)
{
  if (GPIOx == nullptr || GPIO_Init == nullptr) {
    return;
  }
  const uint32_t function = GPIO_Init->Mode & 0x3U;
  const bool open_drain = (GPIO_Init->Mode & 0x10U) != 0U;
  for (uint32_t pin = 0; pin < 16U; pin++) {
    if ((GPIO_Init->Pin & (1U << pin)) == 0U) {
      continue;
    }
    if (function == 2U) {
      reg32 &afr = GPIOx->AFR[pin >> 3];
      const uint32_t shift = 4U * (pin & 7U);
      afr = (afr & ~(0xFU << shift)) | ((GPIO_Init->Alternate & 0xFU) << shift);
    }
    if (function == 1U || function == 2U) {
      GPIOx->OSPEEDR = (GPIOx->OSPEEDR & ~two_bits(3U, pin)) | two_bits(GPIO_Init->Speed, pin);
      GPIOx->OTYPER = (GPIOx->OTYPER & ~(1U << pin)) | (open_drain ? (1U << pin) : 0U);
    }
    /* An analogue pin has its pulls off. */
    const uint32_t pull = function == 3U ? 0U : GPIO_Init->Pull;
    GPIOx->PUPDR = (GPIOx->PUPDR & ~two_bits(3U, pin)) | two_bits(pull, pin);
    GPIOx->MODER = (GPIOx->MODER & ~two_bits(3U, pin)) | two_bits(function, pin);
  }
}

extern "C" GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin)
{
  return (GPIOx->IDR & GPIO_Pin) != 0U ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

extern "C" void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState)
{
  GPIOx->BSRR = PinState != GPIO_PIN_RESET ? static_cast<uint32_t>(GPIO_Pin)
                                           : static_cast<uint32_t>(GPIO_Pin) << 16;
}

/* One write of BSRR, set and reset halves together: no other pin of the
 * port is touched even if a handler writes the port meanwhile. */
extern "C" void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin)
{
  const uint32_t odr = GPIOx->ODR;
  const uint32_t pins = GPIO_Pin;
  GPIOx->BSRR = ((odr & pins) << 16) | (~odr & pins);
}
