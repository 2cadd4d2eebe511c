# Host-side checks of the chip's image and its register encodings.
#  - test_target_registers (tests/test_target_registers.cpp, built by the test
#    glob above) compiles the register field functions of the chip's board
#    layer for the host.
#  - target_image reads build/stm32f407/brenlo.elf back: vector table, initial
#    stack pointer, reset vector, no heap, the firmware's callbacks in place.
#    The README's test command builds the image first (scripts/ci.d/10-target).
if(TARGET test_target_registers)
  target_include_directories(test_target_registers PRIVATE ${BRENLO_ROOT}/Drivers/BoardHAL/Src)
  # The pure functions must also be clean under the firmware's warning set.
  target_compile_options(test_target_registers PRIVATE -Wconversion -Wshadow)
endif()

set(BRENLO_TARGET_IMAGE ${BRENLO_ROOT}/build/stm32f407/brenlo.elf CACHE FILEPATH "The chip image the host checks read")
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# Missing cross binutils leave the bare names: the check then fails saying so.
find_program(BRENLO_ARM_OBJDUMP arm-none-eabi-objdump)
find_program(BRENLO_ARM_NM arm-none-eabi-nm)
find_program(BRENLO_ARM_READELF arm-none-eabi-readelf)
foreach(tool OBJDUMP NM READELF)
  if(NOT BRENLO_ARM_${tool})
    string(TOLOWER ${tool} lower)
    set(BRENLO_ARM_${tool} arm-none-eabi-${lower})
  endif()
endforeach()
add_test(NAME target_image
         COMMAND ${Python3_EXECUTABLE} ${BRENLO_ROOT}/Tools/image/check_image.py --elf ${BRENLO_TARGET_IMAGE}
                 --root ${BRENLO_ROOT} --objdump ${BRENLO_ARM_OBJDUMP} --nm ${BRENLO_ARM_NM}
                 --readelf ${BRENLO_ARM_READELF})
set_tests_properties(target_image PROPERTIES LABELS "target;no-sanitize")

# The image check itself must refuse broken copies of the image.
add_test(NAME target_image_check_catches_faults
         COMMAND ${Python3_EXECUTABLE} ${BRENLO_ROOT}/Tools/image/test_check_image.py ${BRENLO_TARGET_IMAGE}
                 ${BRENLO_ROOT})
set_tests_properties(target_image_check_catches_faults PROPERTIES LABELS "target;no-sanitize")
