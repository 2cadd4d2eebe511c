/* Relocatable link of the firmware for the simulator: its initialised and
 * zeroed data in one section each, so a chip reset can restore them whole
 * (the final link defines __start_ and __stop_ symbols for both). */
SECTIONS
{
  fw_data : { *(.data .data.* .gnu.linkonce.d.*) }
  fw_bss : { *(.bss .bss.* .gnu.linkonce.b.* COMMON) }
}
