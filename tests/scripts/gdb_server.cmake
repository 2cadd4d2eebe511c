# The GDB server on the emulated core: a gdb-multiarch session, interrupts
# at any moment, malformed and hostile input, and where it listens. Each
# case runs the image for a second of virtual time; the cases that need the
# image or gdb-multiarch skip without them.
if(TARGET brenlo-sim)
  set(BRENLO_TARGET_IMAGE ${BRENLO_ROOT}/build/stm32f407/brenlo.elf CACHE FILEPATH "The chip image the host checks read")
  foreach(case session interrupts bad-input serve listen)
    add_test(NAME gdb_server_${case}
             COMMAND /usr/bin/python3 ${BRENLO_ROOT}/tests/tool/gdb_server.py --case ${case}
                     --tool $<TARGET_FILE:brenlo-sim> --elf ${BRENLO_TARGET_IMAGE}
                     --tmp ${CMAKE_CURRENT_BINARY_DIR}/gdb_server_${case})
    set_tests_properties(gdb_server_${case} PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77 LABELS "target")
  endforeach()
endif()
