# Deliverable `ctrllink`: the controller-link module (filters, frame senders,
# command handling and the variables it defines) as one relocatable object,
# and a test that it takes from the rest of the image exactly what it should.
#
# Included by the host build; run with -P it is the check itself:
#   cmake -DOBJ=ctrllink.o -DNM=nm -P cmake/ctrllink.cmake

# What the module takes from the rest of the firmware and from the board layer.
set(CTRLLINK_TAKES
    Emergency_stop Error_Handler hcan1 hcan2 startCAN starttimeouttick temp_max temp_min
    HAL_CAN_AddTxMessage HAL_CAN_ConfigFilter HAL_CAN_GetRxMessage HAL_GPIO_WritePin NVIC_SystemReset)

if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${NM} -u ${OBJ} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${OBJ}")
  endif()
  string(REGEX MATCHALL "U [^\n]+" lines "${out}")
  set(found)
  foreach(l ${lines})
    string(REGEX REPLACE "^U " "" name "${l}")
    list(APPEND found ${name})
  endforeach()
  list(SORT found)
  set(expected ${CTRLLINK_TAKES})
  list(SORT expected)
  if(NOT found STREQUAL expected)
    set(extra ${found})
    list(REMOVE_ITEM extra ${expected})
    set(missing ${expected})
    if(found)
      list(REMOVE_ITEM missing ${found})
    endif()
    message(FATAL_ERROR "${OBJ}: undefined symbols differ\n  not expected: ${extra}\n  not taken: ${missing}")
  endif()
  message(STATUS "${OBJ}: takes exactly ${found}")
  return()
endif()

# Firmware flags, without what the host adds on its own behind the source's
# back (stack protector calls, sanitizer hooks): the object is what the
# module itself needs.
set(CTRLLINK_FLAGS -std=c++17 -O2 ${BRENLO_STRICT_WARNINGS} ${BRENLO_SAME_BITS} ${BRENLO_FIRMWARE_LANG} -fno-common
                   -ffunction-sections -fdata-sections -I${BRENLO_ROOT}/Core/Inc -I${BRENLO_ROOT}/Drivers/BoardHAL/Inc -I${BRENLO_ROOT}/Drivers/STM32F407)

# One relocatable object for one compiler: compile, then `ld -r`.
function(brenlo_ctrllink_object out compiler linker)
  set(part ${out}.part.o)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${compiler} ${CTRLLINK_FLAGS} ${ARGN} -c ${BRENLO_ROOT}/Core/Src/ctrllink.cpp -o ${part}
    COMMAND ${linker} -r ${part} -o ${out}
    DEPENDS ${BRENLO_ROOT}/Core/Src/ctrllink.cpp ${BRENLO_ROOT}/Core/Inc/ctrllink.h ${BRENLO_ROOT}/Core/Inc/main.h
            ${BRENLO_ROOT}/cmake/ctrllink.cmake
    IMPLICIT_DEPENDS CXX ${BRENLO_ROOT}/Core/Src/ctrllink.cpp
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Relocatable controller-link object ${out}")
endfunction()

set(CTRLLINK_OBJECT ${CMAKE_BINARY_DIR}/ctrllink.o)
brenlo_ctrllink_object(${CTRLLINK_OBJECT} ${CMAKE_CXX_COMPILER} ${CMAKE_LINKER} -fno-stack-protector)
add_custom_target(ctrllink ALL DEPENDS ${CTRLLINK_OBJECT})
add_test(NAME ctrllink.TakesExactlyItsImports
         COMMAND ${CMAKE_COMMAND} -DOBJ=${CTRLLINK_OBJECT} -DNM=${CMAKE_NM} -P ${BRENLO_ROOT}/cmake/ctrllink.cmake)

# The chip's object by the same recipe, checked the same way, when the
# cross compiler is at hand.
find_program(BRENLO_ARM_CXX arm-none-eabi-g++)
find_program(BRENLO_ARM_LD arm-none-eabi-ld)
find_program(BRENLO_ARM_NM arm-none-eabi-nm)
if(BRENLO_ARM_CXX AND BRENLO_ARM_LD AND BRENLO_ARM_NM)
  set(CTRLLINK_ARM_OBJECT ${CMAKE_BINARY_DIR}/ctrllink_stm32f407.o)
  brenlo_ctrllink_object(${CTRLLINK_ARM_OBJECT} ${BRENLO_ARM_CXX} ${BRENLO_ARM_LD} -mcpu=cortex-m4 -mthumb
                         -mfpu=fpv4-sp-d16 -mfloat-abi=hard)
  add_custom_target(ctrllink_stm32f407 ALL DEPENDS ${CTRLLINK_ARM_OBJECT})
  add_test(NAME ctrllink.ChipObjectTakesExactlyItsImports
           COMMAND ${CMAKE_COMMAND} -DOBJ=${CTRLLINK_ARM_OBJECT} -DNM=${BRENLO_ARM_NM} -P
                   ${BRENLO_ROOT}/cmake/ctrllink.cmake)
endif()
