# A chip reset restores the firmware's data from a copy and zeroes the rest;
# code that ran at static initialisation would not run again. The firmware
# must therefore have constant initialisation only. (Sanitizer builds add
# constructors of their own, so the compilers' dynamic-initialisation
# functions are what is looked for, not the constructor table.)
execute_process(COMMAND ${OBJDUMP} -h -t ${OBJ} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${OBJ}")
endif()
if(dump MATCHES "__static_initialization_and_destruction|__cxx_global_var_init")
  message(FATAL_ERROR "the firmware has dynamic initialisation, which a simulated reset would not repeat")
endif()
if(NOT dump MATCHES "fw_data" OR NOT dump MATCHES "fw_bss")
  message(FATAL_ERROR "the firmware's data sections were not gathered")
endif()
