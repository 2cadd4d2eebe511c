# Host build: the firmware against the simulator backend, the tests, the
# benchmarks and the brenlo-sim tool.
option(BRENLO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(BRENLO_FUZZ "Build the libFuzzer targets (clang)" OFF)
option(BRENLO_LTO "Link-time optimisation of the simulator in optimised builds" ON)

# Profile-guided optimisation of the simulator (scripts/build-host.sh does
# both steps): `generate` builds a program that records where it spends its
# time, `use` builds the firmware, the models and the backend from what it
# recorded. Object paths are taken relative to the build tree, so that a
# profile recorded in one tree serves another.
set(BRENLO_PGO "" CACHE STRING "Profile-guided optimisation: empty, generate or use")
set(BRENLO_PGO_DIR "" CACHE PATH "Directory of the recorded profile")
set(BRENLO_PGO_USE_FLAGS)
if(BRENLO_PGO STREQUAL "generate")
  add_compile_options(-fprofile-generate=${BRENLO_PGO_DIR} -fprofile-update=single
                      -fprofile-prefix-path=${CMAKE_BINARY_DIR})
  add_link_options(-fprofile-generate=${BRENLO_PGO_DIR})
elseif(BRENLO_PGO STREQUAL "use")
  # Code the recorded run never reached is optimised as without a profile.
  set(BRENLO_PGO_USE_FLAGS -fprofile-use=${BRENLO_PGO_DIR} -fprofile-partial-training
                           -fprofile-prefix-path=${CMAKE_BINARY_DIR} -Wno-missing-profile -Wno-coverage-mismatch)
elseif(NOT BRENLO_PGO STREQUAL "")
  message(FATAL_ERROR "BRENLO_PGO is empty, generate or use, not ${BRENLO_PGO}")
endif()

if(BRENLO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(BRENLO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# --- The firmware, built for the simulator -------------------------------------
add_library(brenlo_fw_objs OBJECT ${BRENLO_FIRMWARE_SOURCES})
target_include_directories(brenlo_fw_objs PRIVATE ${BRENLO_ROOT}/Core/Inc ${BRENLO_ROOT}/Drivers/BoardHAL/Inc
                                                  ${BRENLO_ROOT}/Drivers/BoardHAL/Sim)
# The host program has its own main; the firmware's is entered by the
# simulator on the firmware's own stack.
target_compile_definitions(brenlo_fw_objs PRIVATE main=firmware_main)
target_compile_options(brenlo_fw_objs PRIVATE ${BRENLO_STRICT_WARNINGS} ${BRENLO_SAME_BITS} ${BRENLO_FIRMWARE_LANG}
                                              -fno-common ${BRENLO_PGO_USE_FLAGS})
# Entry into the stop handler is traced: only its module is instrumented.
# The converter's callback, 44 000 calls a second, is left out where the
# compiler can leave it out (GCC).
set(BRENLO_TRACED_ENTRY -finstrument-functions)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND BRENLO_TRACED_ENTRY -finstrument-functions-exclude-function-list=HAL_ADC_ConvCpltCallback)
endif()
set_source_files_properties(${BRENLO_ROOT}/Core/Src/main.cpp PROPERTIES COMPILE_OPTIONS "${BRENLO_TRACED_ENTRY}")

# One relocatable object with the firmware's data gathered for reset.
set(BRENLO_FW_OBJECT ${CMAKE_BINARY_DIR}/firmware_sim.o)
add_custom_command(
  OUTPUT ${BRENLO_FW_OBJECT}
  COMMAND ${CMAKE_LINKER} -r -T ${BRENLO_ROOT}/cmake/firmware_sections.ld $<TARGET_OBJECTS:brenlo_fw_objs> -o
          ${BRENLO_FW_OBJECT}
  COMMAND ${CMAKE_COMMAND} -DOBJ=${BRENLO_FW_OBJECT} -DOBJDUMP=${CMAKE_OBJDUMP} -P
          ${BRENLO_ROOT}/cmake/check_firmware_object.cmake
  DEPENDS brenlo_fw_objs $<TARGET_OBJECTS:brenlo_fw_objs> ${BRENLO_ROOT}/cmake/firmware_sections.ld
  COMMAND_EXPAND_LISTS VERBATIM
  COMMENT "Gathering the firmware's data for reset")
add_custom_target(brenlo_fw_object DEPENDS ${BRENLO_FW_OBJECT})

# --- The simulator: models, world, and the board-layer backend ----------------
file(GLOB BRENLO_SIM_SOURCES CONFIGURE_DEPENDS ${BRENLO_ROOT}/Sim/*/*.cpp)
add_library(brenlo_sim_models OBJECT ${BRENLO_SIM_SOURCES})
target_include_directories(brenlo_sim_models PUBLIC ${BRENLO_ROOT}/Sim ${BRENLO_ROOT}/Drivers/BoardHAL/Inc ${BRENLO_ROOT}/Drivers/BoardHAL/Sim
                                                    ${BRENLO_ROOT}/Core/Inc)
target_compile_options(brenlo_sim_models PRIVATE -Wall -Wextra -Werror ${BRENLO_PGO_USE_FLAGS})

file(GLOB BRENLO_HAL_SIM_SOURCES CONFIGURE_DEPENDS ${BRENLO_ROOT}/Drivers/BoardHAL/Sim/*.cpp)
list(APPEND BRENLO_HAL_SIM_SOURCES ${BRENLO_ROOT}/Drivers/BoardHAL/Common/weak_defaults.cpp)
add_library(brenlo_hal_sim OBJECT ${BRENLO_HAL_SIM_SOURCES})
target_include_directories(brenlo_hal_sim PUBLIC ${BRENLO_ROOT}/Sim ${BRENLO_ROOT}/Drivers/BoardHAL/Inc
                                                 ${BRENLO_ROOT}/Core/Inc ${BRENLO_ROOT}/Drivers/BoardHAL/Sim)
target_compile_options(brenlo_hal_sim PRIVATE ${BRENLO_STRICT_WARNINGS} ${BRENLO_SAME_BITS} ${BRENLO_PGO_USE_FLAGS})
# The models and the backend are the simulator's hot path: optimised harder
# than the default in the optimised builds (the firmware keeps its flags).
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  target_compile_options(brenlo_sim_models PRIVATE -O3)
  target_compile_options(brenlo_hal_sim PRIVATE -O3)
  # Across the models and the backend the hot path is a chain of small calls
  # from one file into the next; link-time optimisation inlines them. The
  # weak defaults stay out of it, so that the firmware's callbacks are the
  # ones called.
  if(BRENLO_LTO AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT BRENLO_SANITIZE AND NOT BRENLO_FUZZ)
    target_compile_options(brenlo_sim_models PRIVATE -flto=auto)
    target_compile_options(brenlo_hal_sim PRIVATE -flto=auto)
    set_source_files_properties(${BRENLO_ROOT}/Drivers/BoardHAL/Common/weak_defaults.cpp PROPERTIES COMPILE_OPTIONS -fno-lto)
    add_link_options(-flto=auto)
  endif()
endif()

# Usage requirements only; brenlo_board_program links the objects themselves,
# so every model's registration is in every program.
add_library(brenlo_sim INTERFACE)
target_include_directories(brenlo_sim INTERFACE ${BRENLO_ROOT}/Sim ${BRENLO_ROOT}/Drivers/BoardHAL/Inc
                                                ${BRENLO_ROOT}/Core/Inc ${BRENLO_ROOT}/Drivers/BoardHAL/Sim)

# A host program that runs the firmware on the simulated board.
function(brenlo_board_program target)
  target_sources(${target} PRIVATE ${BRENLO_FW_OBJECT})
  set_source_files_properties(${BRENLO_FW_OBJECT} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  add_dependencies(${target} brenlo_fw_object)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:brenlo_sim_models> $<TARGET_OBJECTS:brenlo_hal_sim>)
  target_link_libraries(${target} PRIVATE brenlo_sim)
endfunction()

# --- The tool ------------------------------------------------------------------------
file(GLOB BRENLO_TOOL_SOURCES CONFIGURE_DEPENDS ${BRENLO_ROOT}/Tools/brenlo-sim/*.cpp)
list(FILTER BRENLO_TOOL_SOURCES EXCLUDE REGEX "/main\\.cpp$")
if(BRENLO_TOOL_SOURCES)
  add_library(brenlo_tool_lib STATIC ${BRENLO_TOOL_SOURCES})
  target_link_libraries(brenlo_tool_lib PUBLIC brenlo_sim)
  target_include_directories(brenlo_tool_lib PUBLIC ${BRENLO_ROOT}/Tools/brenlo-sim)
  target_compile_options(brenlo_tool_lib PRIVATE -Wall -Wextra -Werror ${BRENLO_PGO_USE_FLAGS})
  # `watch` finds firmware variables through the program's own debug information.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BRENLO_LIBDW REQUIRED IMPORTED_TARGET libdw)
  target_link_libraries(brenlo_tool_lib PRIVATE PkgConfig::BRENLO_LIBDW)
  add_executable(brenlo-sim ${BRENLO_ROOT}/Tools/brenlo-sim/main.cpp)
  target_link_libraries(brenlo-sim PRIVATE brenlo_tool_lib)
  brenlo_board_program(brenlo-sim)
  set_target_properties(brenlo-sim PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()

# --- Tests and benchmarks ------------------------------------------------------------
enable_testing()
include(cmake/tests.cmake)
include(cmake/ctrllink.cmake)
include(cmake/target_checks.cmake)
include(cmake/fuzz.cmake)
include(cmake/python.cmake)
