/* A register field as the reference manual gives it: the bit it starts at
 * and how many bits it spans. Per-block headers beside this one list every
 * field the layer or the models touch, once, in a namespace per register
 * (stm32f407::adc::cr2::ADON). The layer and the models both read them, so
 * a value is never written twice; tests/test_chip_fields*.cpp hold the
 * headers against the manual's own figures so that a slip shared by the
 * layer and the models still shows. */
#ifndef STM32F407_FIELDS_FIELD_H
#define STM32F407_FIELDS_FIELD_H

#include <stdint.h>

namespace stm32f407 {

/* Always inlined: at -Os the compiler would otherwise keep a call to them,
 * where inlined they fold to the constant bits. */
#define STM32F407_FIELD_FN __attribute__((always_inline)) constexpr

struct Field {
  uint8_t shift;
  uint8_t width;

  /* The field's bits in place. */
  STM32F407_FIELD_FN uint32_t mask() const
  {
    return (width >= 32U ? 0xFFFFFFFFU : ((1U << width) - 1U)) << shift;
  }
  /* A value placed in the field; bits beyond its width are dropped, so a
   * caller that may hold a wider value checks fits() first. */
  STM32F407_FIELD_FN uint32_t of(uint32_t value) const { return (value << shift) & mask(); }
  STM32F407_FIELD_FN bool fits(uint32_t value) const { return (value & ~(mask() >> shift)) == 0U; }
  /* The field's value in a register's value. */
  STM32F407_FIELD_FN uint32_t in(uint32_t reg) const { return (reg & mask()) >> shift; }
  STM32F407_FIELD_FN bool set_in(uint32_t reg) const { return (reg & mask()) != 0U; }
};

/* The bits of several fields: a register's writable set, say. */
STM32F407_FIELD_FN uint32_t mask_of(Field f) { return f.mask(); }
template <typename... Rest>
STM32F407_FIELD_FN uint32_t mask_of(Field f, Rest... rest)
{
  return f.mask() | mask_of(rest...);
}

} // namespace stm32f407

#endif
