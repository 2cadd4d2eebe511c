# A chip reset restores the firmware's data from a copy and zeroes the rest;
# code that ran at static initialisation would not run again. The firmware
# must therefore have constant initialisation only.
execute_process(COMMAND ${OBJDUMP} -h ${OBJ} OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${OBJ}")
endif()
if(sections MATCHES "\\.init_array|\\.ctors")
  message(FATAL_ERROR "the firmware has dynamic initialisation, which a simulated reset would not repeat")
endif()
if(NOT sections MATCHES "fw_data" OR NOT sections MATCHES "fw_bss")
  message(FATAL_ERROR "the firmware's data sections were not gathered")
endif()
