/* The register seam's contract: what every backend's bhal_seam.h gives the
 * board layer, and what it must mean. The chip's backend (chip/) and the
 * host's (host/) each include this header after their own definitions, so a
 * backend that drifts from it does not compile. The backend is chosen by the
 * build's include path, never by a test in firmware or layer code.
 *
 * Registers
 *   reg32, reg8   the type of every register of stm32f407_regs.h, laid out
 *                 as the chip's word and byte, so that a register block's
 *                 members sit at the reference manual's offsets.
 *   reading       converting a register to its integer reads it, once, at
 *                 every conversion: never a value kept from before.
 *   writing       assigning an integer writes it, once, at every assignment,
 *                 also of the value the register already holds (keys).
 *   |= &= ^=      one read, then one write of the changed value.
 *   A reg8 reaches its own byte only, not the word around it.
 *
 * The core (namespace bhal::core)
 *   dsb(), isb()  every earlier access is done / what follows is fetched
 *                 anew.
 *   cpsid(), cpsie()  mask and unmask interrupts; what was held back while
 *                 masked is taken at cpsie.
 *   nop()         one idle instruction: every busy wait spins on it, so
 *                 time passes over it.
 *   ipsr()        0 in thread mode, else the active exception's number.
 *   primask()     1 while masked by cpsid, else 0.
 *   bus_address(p)  the address a bus master (the DMA) is given for the
 *                 memory at p; a register's is its own address. */
#ifndef BHAL_SEAM_CONTRACT_H
#define BHAL_SEAM_CONTRACT_H

#include <stdint.h>

namespace bhal {
namespace seam_contract {

template <class A, class B>
struct same {
  static constexpr bool value = false;
};
template <class A>
struct same<A, A> {
  static constexpr bool value = true;
};

template <class T>
T &lvalue();

/* Decided by overload: a register that converts to `T` and takes `T`, `|=`,
 * `&=` and `^=`. */
template <class R, class T, class = decltype(static_cast<T>(lvalue<const R>())), class = decltype(lvalue<R>() = T()),
          class = decltype(lvalue<R>() |= T()), class = decltype(lvalue<R>() &= T()),
          class = decltype(lvalue<R>() ^= T())>
constexpr bool is_register(int)
{
  return true;
}
template <class R, class T>
constexpr bool is_register(...)
{
  return false;
}

}  // namespace seam_contract
}  // namespace bhal

static_assert(sizeof(reg32) == 4U && alignof(reg32) == 4U, "reg32 is the chip's word");
static_assert(sizeof(reg8) == 1U, "reg8 is the chip's byte");
static_assert(bhal::seam_contract::is_register<reg32, uint32_t>(0), "reg32 reads, writes and changes bits");
static_assert(bhal::seam_contract::is_register<reg8, uint8_t>(0), "reg8 reads, writes and changes bits");

static_assert(bhal::seam_contract::same<decltype(&bhal::core::dsb), void (*)()>::value, "void dsb()");
static_assert(bhal::seam_contract::same<decltype(&bhal::core::isb), void (*)()>::value, "void isb()");
static_assert(bhal::seam_contract::same<decltype(&bhal::core::cpsid), void (*)()>::value, "void cpsid()");
static_assert(bhal::seam_contract::same<decltype(&bhal::core::cpsie), void (*)()>::value, "void cpsie()");
static_assert(bhal::seam_contract::same<decltype(&bhal::core::nop), void (*)()>::value, "void nop()");
static_assert(bhal::seam_contract::same<decltype(&bhal::core::ipsr), uint32_t (*)()>::value, "uint32_t ipsr()");
static_assert(bhal::seam_contract::same<decltype(&bhal::core::primask), uint32_t (*)()>::value,
              "uint32_t primask()");
static_assert(bhal::seam_contract::same<decltype(&bhal::core::bus_address), uint32_t (*)(const volatile void *)>::value,
              "uint32_t bus_address(const volatile void *)");

#endif
