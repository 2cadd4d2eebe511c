// GPIO operations over the port model.
#include "models/gpio.h"
#include "sim_hal.h"
#include "world/wiring.h"

// Turns HAL pin calls into operations on the simulated ports. Each call looks up the port index
// first; an unknown port is ignored, or reads as low.
BHAL_SITE(HAL_GPIO_Init);
BHAL_SITE(HAL_GPIO_ReadPin);
BHAL_SITE(HAL_GPIO_WritePin);
BHAL_SITE(HAL_GPIO_TogglePin);

extern "C" void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *init) {
  BHAL_ENTER(HAL_GPIO_Init);
  const int port = sim::port_index(GPIOx);
  if (port < 0 || init == nullptr) return;
  // One call may configure several pins, as Pin is a mask and they share the same settings.
  sim::gpio().configure(port, static_cast<uint16_t>(init->Pin), init->Mode, init->Pull, init->Speed,
                        init->Alternate);
}

extern "C" GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t pin) {
  BHAL_QUERY(HAL_GPIO_ReadPin);
  const int port = sim::port_index(GPIOx);
  if (port < 0 || pin == 0) return GPIO_PIN_RESET;
  // As the HAL does: set if any of the pins reads high.
  return (sim::gpio().idr(port) & pin) != 0U ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

extern "C" void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t pin, GPIO_PinState state) {
  BHAL_ENTER(HAL_GPIO_WritePin);
  const int port = sim::port_index(GPIOx);
  if (port < 0) return;
  if (state != GPIO_PIN_RESET) {
    // The model takes a set mask and a reset mask, so pins outside the mask keep their level:
    // 0x0020 touches pin 5 only.
    sim::gpio().write(port, pin, 0);
  } else {
    sim::gpio().write(port, 0, pin);
  }
}

extern "C" void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t pin) {
  BHAL_ENTER(HAL_GPIO_TogglePin);
  const int port = sim::port_index(GPIOx);
  if (port < 0) return;
  sim::gpio().toggle(port, pin);
}
