# GDB commands for the board's image, the same against OpenOCD on the real
# board and against the simulated board's GDB server:
#   gdb-multiarch -x Tools/gdb/brenlo.gdb build/stm32f407/brenlo.elf
#   (gdb) target extended-remote :3333
#
#   brenlo-status [PAYLOAD]      status frame (0x0A100100), can2TX_msg_2
#   brenlo-insulation [PAYLOAD]  insulation frame (0x0A100102), can2TX_msg
#   brenlo-chrgsts               the charger state flags, chrgsts
#   brenlo-inputs                the field inputs' filtered flags and SWstatus bytes
#   brenlo-breaks [all]          breakpoints at the CAN receive callback,
#                                Error_Handler and HardFault_Handler; "all"
#                                adds MemManage, BusFault and UsageFault
#
# PAYLOAD is any 8-byte expression, e.g. {0x81,25,26,27,28,29,5,0}, a value
# from GDB's history or a frame captured elsewhere; without it the command
# reads the firmware's buffer once, so the decoded bytes are one snapshot.

# A flag's name, printed when its bit is set in the value: VALUE MASK NAME.
define _brenlo-bit
  if (($arg0) & ($arg1)) != 0
    echo \ $arg2
  end
end
document _brenlo-bit
Prints NAME when (VALUE & MASK) is non-zero. Used by the brenlo-* commands.
end

# The 8 payload bytes of EXPR into $brenlo_b0..$brenlo_b7, printed; $brenlo_ok
# says whether EXPR held 8 bytes. A buffer on the target is read byte by
# byte: halt the core first for bytes of one moment.
define _brenlo-payload
  set $brenlo_ok = sizeof($arg0) == 8 * sizeof(($arg0)[0])
  if $brenlo_ok
    set $brenlo_b0 = ($arg0)[0] & 0xff
    set $brenlo_b1 = ($arg0)[1] & 0xff
    set $brenlo_b2 = ($arg0)[2] & 0xff
    set $brenlo_b3 = ($arg0)[3] & 0xff
    set $brenlo_b4 = ($arg0)[4] & 0xff
    set $brenlo_b5 = ($arg0)[5] & 0xff
    set $brenlo_b6 = ($arg0)[6] & 0xff
    set $brenlo_b7 = ($arg0)[7] & 0xff
    printf "%02x %02x %02x %02x %02x %02x %02x %02x\n", $brenlo_b0, $brenlo_b1, $brenlo_b2, \
      $brenlo_b3, $brenlo_b4, $brenlo_b5, $brenlo_b6, $brenlo_b7
  else
    printf "not an 8-byte payload: %u elements\n", sizeof($arg0) / sizeof(($arg0)[0])
  end
end
document _brenlo-payload
Copies and prints an 8-byte payload. Used by the brenlo-* commands.
end

define _brenlo-swstatus
  set $brenlo_b = ($arg0) & 0xff
  printf "  [0] SWstatus   0x%02x:", $brenlo_b
  if $brenlo_b == 0
    echo \ none
  end
  _brenlo-bit $brenlo_b 0x01 emergency-stop
  _brenlo-bit $brenlo_b 0x02 door-lock-1
  _brenlo-bit $brenlo_b 0x04 insulation-monitor-silent
  _brenlo-bit $brenlo_b 0x08 UNEXPECTED-bit3
  _brenlo-bit $brenlo_b 0x10 ac-mains
  _brenlo-bit $brenlo_b 0x20 ground-fault
  _brenlo-bit $brenlo_b 0x40 rcd-1
  _brenlo-bit $brenlo_b 0x80 spd
  echo \n
end
document _brenlo-swstatus
Decodes one SWstatus byte. Used by brenlo-status and brenlo-inputs.
end

define _brenlo-swstatus2
  set $brenlo_b = ($arg0) & 0xff
  printf "  [6] SWstatus_2 0x%02x:", $brenlo_b
  if $brenlo_b == 0
    echo \ none
  end
  _brenlo-bit $brenlo_b 0x01 rcd-2
  _brenlo-bit $brenlo_b 0x02 load-share-1
  _brenlo-bit $brenlo_b 0x04 load-share-2
  _brenlo-bit $brenlo_b 0xf8 UNEXPECTED-bits3-7
  echo \n
end
document _brenlo-swstatus2
Decodes one SWstatus_2 byte. Used by brenlo-status and brenlo-inputs.
end

define brenlo-status
  printf "status frame 0x0A100100: "
  if $argc > 0
    _brenlo-payload $arg0
  else
    _brenlo-payload can2TX_msg_2
  end
  if $brenlo_ok
    _brenlo-swstatus $brenlo_b0
    printf "  [1] exhaust fan temperature    %u C\n", $brenlo_b1
    printf "  [2] DC positive temperature    %u C\n", $brenlo_b2
    printf "  [3] DC negative temperature    %u C\n", $brenlo_b3
    printf "  [4] DC positive temperature 2  %u C\n", $brenlo_b4
    printf "  [5] DC negative temperature 2  %u C\n", $brenlo_b5
    _brenlo-swstatus2 $brenlo_b6
    printf "  [7] reserved   0x%02x", $brenlo_b7
    if $brenlo_b7 != 0
      echo \ UNEXPECTED
    end
    echo \n
  end
end
document brenlo-status
brenlo-status [PAYLOAD]: the status frame's payload (can2TX_msg_2, or PAYLOAD) decoded.
Byte 0 SWstatus and byte 6 SWstatus_2 by bit, bytes 1-5 temperatures in degrees Celsius.
end

# One insulation monitor's four bytes: INDEX STATUS ERROR ISO_LOW ISO_HIGH NAME.
define _brenlo-imd
  set $brenlo_iso = (($arg3) & 0xff) | ((($arg4) & 0xff) << 8)
  printf "  [%u] ", $arg0
  echo $arg5
  printf " status bits 0x%02x, error flag 0x%02x, isolation %u", ($arg1) & 0xff, ($arg2) & 0xff, $brenlo_iso
  if $brenlo_iso == 1000
    echo \ (reading valid)\n
  else
    if $brenlo_iso == 0
      echo \ (reading marked invalid)\n
    else
      echo \ UNEXPECTED\n
    end
  end
end
document _brenlo-imd
Decodes one insulation monitor's bytes. Used by brenlo-insulation.
end

define brenlo-insulation
  printf "insulation frame 0x0A100102: "
  if $argc > 0
    _brenlo-payload $arg0
  else
    _brenlo-payload can2TX_msg
  end
  if $brenlo_ok
    _brenlo-imd 0 $brenlo_b0 $brenlo_b1 $brenlo_b2 $brenlo_b3 IMD1
    _brenlo-imd 4 $brenlo_b4 $brenlo_b5 $brenlo_b6 $brenlo_b7 IMD2
  end
end
document brenlo-insulation
brenlo-insulation [PAYLOAD]: the insulation frame's payload (can2TX_msg, or PAYLOAD) decoded.
Per monitor: status bits and error flag as passed on, the isolation word (low byte first):
1000 when the reading is valid, 0 when the monitor marks it invalid.
end

define brenlo-chrgsts
  set $brenlo_c = chrgsts
  printf "chrgsts: charging_G1 %u  charging_G2 %u  empress %u  doorlock %u  G1_fault %u  G2_fault %u  resetactive %u  G_fault %u\n", \
    $brenlo_c.charging_G1, $brenlo_c.charging_G2, $brenlo_c.empress, $brenlo_c.doorlock, \
    $brenlo_c.G1_fault, $brenlo_c.G2_fault, $brenlo_c.resetactive, $brenlo_c.G_fault
end
document brenlo-chrgsts
brenlo-chrgsts: the charger state flags (1 = true). resetactive and G_fault are reserved, always 0.
end

define brenlo-inputs
  printf "inputs: Emergency_stop %u  doorlock1_stop %u  GndFaultDetected %u  ACMAIN_stop %u\n", \
    Emergency_stop, doorlock1_stop, GndFaultDetected, ACMAIN_stop
  printf "        RCD1_detect %u  RCD2_detect %u  loadshare_stop %u  SPD_detect %u  imd1_errorFlag %u\n", \
    RCD1_detect, RCD2_detect, loadshare_stop, SPD_detect, imd1_errorFlag
  _brenlo-swstatus SWstatus
  _brenlo-swstatus2 SWstatus_2
end
document brenlo-inputs
brenlo-inputs: the field inputs' filtered flags (1 = tripped) and the status bytes they drive.
end

# The Cortex-M4's flash patch unit has 6 breakpoint comparators, and a
# debugger stepping in flash needs some of them: the configurable faults are
# left to "all", since the firmware does not enable them and they arrive as
# HardFault.
define brenlo-breaks
  break HAL_CAN_RxFifo0MsgPendingCallback
  break Error_Handler
  break HardFault_Handler
  if $argc > 0
    break MemManage_Handler
    break BusFault_Handler
    break UsageFault_Handler
  end
end
document brenlo-breaks
brenlo-breaks [all]: breakpoints at the CAN receive callback, Error_Handler and HardFault_Handler;
with "all" also at MemManage_Handler, BusFault_Handler and UsageFault_Handler.
end
