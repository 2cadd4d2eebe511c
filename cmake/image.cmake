# The image for the STM32F407VET: the firmware of Core/ on the register-level
# board layer, with our start-up code and linker script.
#   build/stm32f407/brenlo.elf, .bin, .hex, .map and ctrllink.o
# After the link the build prints flash and RAM use and the worst-case stack
# depths (Tools/image/stack_report.py), and fails if a budget is exceeded.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The toolchain file's flags are the image's flags, whatever the build type:
# no configuration may add -O2 or -DNDEBUG behind them.
foreach(lang C CXX ASM)
  foreach(cfg DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_${lang}_FLAGS_${cfg} "")
  endforeach()
endforeach()

set(TARGET_DIR ${BRENLO_ROOT}/Drivers/BoardHAL/Src)
set(LINKER_SCRIPT ${BRENLO_ROOT}/Core/Startup/stm32f407vet.ld)
set(CTRLLINK_SOURCE ${BRENLO_ROOT}/Core/Src/ctrllink.cpp)
set(FW_INCLUDES ${BRENLO_ROOT}/Core/Inc ${BRENLO_ROOT}/Drivers/BoardHAL/Inc ${BRENLO_ROOT}/Drivers/STM32F407
                ${BRENLO_ROOT}/Drivers/BoardHAL/Seam)
# Per-function stack use (.su) and the call graph with it (.ci) feed the
# stack report.
set(STACK_INFO -fstack-usage -fcallgraph-info=su)

set(FW_SOURCES ${BRENLO_FIRMWARE_SOURCES})
list(REMOVE_ITEM FW_SOURCES ${CTRLLINK_SOURCE})
file(GLOB STARTUP_SOURCES CONFIGURE_DEPENDS ${BRENLO_ROOT}/Core/Startup/*.cpp)
file(GLOB HAL_TARGET_SOURCES CONFIGURE_DEPENDS ${TARGET_DIR}/*.cpp)
set(WEAK_DEFAULTS ${BRENLO_ROOT}/Drivers/BoardHAL/Common/weak_defaults.cpp)
list(APPEND HAL_TARGET_SOURCES ${WEAK_DEFAULTS})

# Plain code, outside link-time optimisation: the routines the compiler itself
# calls (memcpy, memset), which it may only ask for after optimising; the weak
# default callbacks (weak_defaults.cpp says why); and the controller link
# module, delivered as a relocatable object of real code.
set_source_files_properties(${TARGET_DIR}/libc_min.cpp ${WEAK_DEFAULTS} ${CTRLLINK_SOURCE}
                            PROPERTIES COMPILE_OPTIONS -fno-lto)

add_library(brenlo_fw_target OBJECT ${FW_SOURCES} ${STARTUP_SOURCES})
target_include_directories(brenlo_fw_target PRIVATE ${FW_INCLUDES})
target_compile_options(brenlo_fw_target PRIVATE ${BRENLO_STRICT_WARNINGS} ${BRENLO_SAME_BITS}
                                                ${BRENLO_FIRMWARE_LANG} ${STACK_INFO})

add_library(brenlo_hal_target OBJECT ${HAL_TARGET_SOURCES})
target_include_directories(brenlo_hal_target PRIVATE ${FW_INCLUDES} ${TARGET_DIR})
target_compile_options(brenlo_hal_target PRIVATE ${BRENLO_STRICT_WARNINGS} ${BRENLO_SAME_BITS}
                                                 ${BRENLO_FIRMWARE_LANG} ${STACK_INFO})

# The controller link module as one relocatable object, as the host build
# also delivers it.
add_library(brenlo_ctrllink_target OBJECT ${CTRLLINK_SOURCE})
target_include_directories(brenlo_ctrllink_target PRIVATE ${FW_INCLUDES})
target_compile_options(brenlo_ctrllink_target PRIVATE ${BRENLO_STRICT_WARNINGS} ${BRENLO_SAME_BITS}
                                                      ${BRENLO_FIRMWARE_LANG} ${STACK_INFO})
set(CTRLLINK_OBJECT ${CMAKE_BINARY_DIR}/ctrllink.o)
add_custom_command(
  OUTPUT ${CTRLLINK_OBJECT}
  COMMAND ${CMAKE_LINKER} -r $<TARGET_OBJECTS:brenlo_ctrllink_target> -o ${CTRLLINK_OBJECT}
  DEPENDS brenlo_ctrllink_target $<TARGET_OBJECTS:brenlo_ctrllink_target>
  COMMAND_EXPAND_LISTS VERBATIM
  COMMENT "Relocatable ctrllink.o for the chip")
add_custom_target(brenlo_ctrllink_object DEPENDS ${CTRLLINK_OBJECT})
set_source_files_properties(${CTRLLINK_OBJECT} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)

add_executable(brenlo $<TARGET_OBJECTS:brenlo_fw_target> $<TARGET_OBJECTS:brenlo_hal_target> ${CTRLLINK_OBJECT})
add_dependencies(brenlo brenlo_ctrllink_object)
set_target_properties(brenlo PROPERTIES SUFFIX ".elf" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
                                        LINK_DEPENDS ${LINKER_SCRIPT})
# The code is generated at the link: its stack use and call graph come from
# there (brenlo.elf.ltrans*.su, .ci), the plain objects' from their own.
target_link_options(brenlo PRIVATE -T${LINKER_SCRIPT} -Wl,-Map=${CMAKE_BINARY_DIR}/brenlo.map
                    -Wl,--print-memory-usage ${STACK_INFO})

set(ELF ${CMAKE_BINARY_DIR}/brenlo.elf)
add_custom_command(
  TARGET brenlo POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary ${ELF} ${CMAKE_BINARY_DIR}/brenlo.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex ${ELF} ${CMAKE_BINARY_DIR}/brenlo.hex
  COMMAND ${CMAKE_SIZE} -A -x ${ELF}
  COMMAND ${Python3_EXECUTABLE} ${BRENLO_ROOT}/Tools/image/stack_report.py --elf ${ELF} --objdump ${CMAKE_OBJDUMP}
          --nm ${CMAKE_NM} ${CMAKE_BINARY_DIR}
  VERBATIM
  COMMENT "brenlo.bin, brenlo.hex; size and stack report")
