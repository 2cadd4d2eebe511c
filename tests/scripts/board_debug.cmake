# The real board's debugging, as far as it goes without a board: the GDB
# commands on the image (no target), OpenOCD's configuration, and flash.sh
# and debug.sh refusing when no probe answers. Each case skips when its tool
# (gdb-multiarch, openocd) is missing.
set(BRENLO_TARGET_IMAGE ${BRENLO_ROOT}/build/stm32f407/brenlo.elf CACHE FILEPATH "The chip image the host checks read")
foreach(case gdb-commands openocd-config flash-no-probe debug-no-probe flash-no-elf
                 openocd-answers)
  add_test(NAME board_debug_${case}
           COMMAND /usr/bin/python3 ${BRENLO_ROOT}/tests/scripts/board_debug.py --case ${case}
                   --root ${BRENLO_ROOT} --elf ${BRENLO_TARGET_IMAGE}
                   --tmp ${CMAKE_CURRENT_BINARY_DIR}/board_debug_${case})
  set_tests_properties(board_debug_${case} PROPERTIES TIMEOUT 90 SKIP_RETURN_CODE 77 LABELS "target;no-sanitize")
endforeach()
