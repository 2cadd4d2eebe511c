# Deliverable `ctrllink`: the controller-link module (filters, frame senders,
# command handling and the variables it defines) as one relocatable object,
# and a test that it takes from the rest of the image exactly what it should.
#
# Included by the host build; run with -P it is the check itself:
#   cmake -DOBJ=ctrllink.o -DNM=nm -P cmake/ctrllink.cmake

# What the module takes from the rest of the firmware and from the board layer.
set(CTRLLINK_TAKES
    Emergency_stop Error_Handler hcan1 hcan2 startCAN starttimeouttick temp_max temp_min
    HAL_CAN_AddTxMessage HAL_CAN_ConfigFilter HAL_CAN_GetRxMessage HAL_GPIO_WritePin)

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

# The check reads the very object the image links (the chip build makes it
# with the image's own flags, see cmake/image.cmake);
# the README's test command builds the image first.
find_program(BRENLO_ARM_NM arm-none-eabi-nm)
if(NOT BRENLO_ARM_NM)
  set(BRENLO_ARM_NM arm-none-eabi-nm)
endif()
set(BRENLO_CTRLLINK_OBJECT ${BRENLO_ROOT}/build/stm32f407/ctrllink.o CACHE FILEPATH "The image's controller-link object")
add_test(NAME ctrllink.ChipObjectTakesExactlyItsImports
         COMMAND ${CMAKE_COMMAND} -DOBJ=${BRENLO_CTRLLINK_OBJECT} -DNM=${BRENLO_ARM_NM} -P ${BRENLO_ROOT}/cmake/ctrllink.cmake)
set_tests_properties(ctrllink.ChipObjectTakesExactlyItsImports PROPERTIES LABELS "target;no-sanitize")
