/* Memory layout of the STM32F407VET for brenlo.
 *
 * Stack: the whole 64 KB core-coupled RAM, with the initial stack pointer at
 * its top (0x10010000). The CCM is reachable by the core only, never by DMA,
 * and nothing else lives there, so the stack cannot grow into the firmware's
 * data: an overflow runs off the bottom of the CCM into unmapped addresses
 * and ends in a fault (and a watchdog restart) instead of silently
 * overwriting the contactor and link state in SRAM. The DMA buffers stay in
 * SRAM, where DMA2 can reach them.
 *
 * Heap: none. The firmware allocates nothing; a library function that would
 * (malloc and friends need _sbrk, which nobody provides) fails the link, and
 * the assertions at the end say why. */

ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 512K
  RAM (rwx)   : ORIGIN = 0x20000000, LENGTH = 128K
  CCMRAM (rw) : ORIGIN = 0x10000000, LENGTH = 64K
}

_estack = ORIGIN(CCMRAM) + LENGTH(CCMRAM);
_sstack = ORIGIN(CCMRAM);

SECTIONS
{
  /* The core reads the initial stack pointer and the reset vector here. */
  .isr_vector ORIGIN(FLASH) :
  {
    KEEP(*(.isr_vector))
  } > FLASH

  .text :
  {
    . = ALIGN(4);
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > FLASH

  .preinit_array :
  {
    . = ALIGN(4);
    __preinit_array_start = .;
    KEEP(*(.preinit_array*))
    __preinit_array_end = .;
  } > FLASH
  .init_array :
  {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    __init_array_end = .;
  } > FLASH

  /* Initialised data: stored after the code, copied to SRAM at reset. */
  _sidata = LOADADDR(.data);
  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data .data.*)
    . = ALIGN(4);
    _edata = .;
  } > RAM AT> FLASH

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    _sbss = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
  } > RAM

  /* Nothing may claim the stack's memory. */
  .stack (NOLOAD) :
  {
    *(.ccmram .ccmram.*)
  } > CCMRAM

  /* Destructors of statics never run on a board that never stops. */
  /DISCARD/ :
  {
    *(.fini_array*)
    *(.comment)
  }

  .ARM.attributes 0 : { *(.ARM.attributes) }
}

ASSERT(SIZEOF(.stack) == 0, "the core-coupled RAM is the stack's alone")
ASSERT(_estack % 8 == 0, "the stack pointer must be 8-byte aligned at every call")
ASSERT(!DEFINED(malloc) && !DEFINED(_malloc_r) && !DEFINED(_sbrk) && !DEFINED(_sbrk_r),
       "the firmware must not use the heap")
