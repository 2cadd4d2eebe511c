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
  # GCC warns of values "maybe uninitialized" in the sanitizers' own code paths.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
endif()
if(BRENLO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# --- The firmware, built for the simulator -------------------------------------
add_library(brenlo_fw_objs OBJECT ${BRENLO_FIRMWARE_SOURCES})
# The layer's public headers bring in the register seam, and with it the
# bus's page table (Sim/core/bus.h).
target_include_directories(brenlo_fw_objs PRIVATE ${BRENLO_ROOT}/Core/Inc ${BRENLO_ROOT}/Drivers/BoardHAL/Inc ${BRENLO_ROOT}/Drivers/STM32F407 ${BRENLO_ROOT}/Sim/cpu/native ${BRENLO_ROOT}/Sim)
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
function(brenlo_gathered_object out objs_target comment)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_LINKER} -r -T ${BRENLO_ROOT}/cmake/firmware_sections.ld $<TARGET_OBJECTS:${objs_target}> -o ${out}
    COMMAND ${CMAKE_COMMAND} -DOBJ=${out} -DOBJDUMP=${CMAKE_OBJDUMP} -P ${BRENLO_ROOT}/cmake/check_firmware_object.cmake
    DEPENDS ${objs_target} $<TARGET_OBJECTS:${objs_target}> ${BRENLO_ROOT}/cmake/firmware_sections.ld
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "${comment}")
endfunction()
set(BRENLO_FW_OBJECT ${CMAKE_BINARY_DIR}/firmware_sim.o)
brenlo_gathered_object(${BRENLO_FW_OBJECT} brenlo_fw_objs "Gathering the firmware's data for reset")

# --- The board layer: the chip's own, over the host's register seam ------------
# The very sources of the image. The host seam (Sim/cpu/native/bhal_seam.h)
# comes first on the include path: there a register access reaches the model
# that owns its address. The layer's data is gathered for reset like the
# firmware's: both are the chip's RAM.
file(GLOB BRENLO_LAYER_SOURCES CONFIGURE_DEPENDS ${BRENLO_ROOT}/Drivers/BoardHAL/Src/hal_*.cpp)
list(APPEND BRENLO_LAYER_SOURCES ${BRENLO_ROOT}/Drivers/BoardHAL/Common/weak_defaults.cpp)
add_library(brenlo_layer_objs OBJECT ${BRENLO_LAYER_SOURCES})
target_include_directories(brenlo_layer_objs BEFORE PRIVATE ${BRENLO_ROOT}/Sim/cpu/native ${BRENLO_ROOT}/Sim)
target_include_directories(brenlo_layer_objs PRIVATE ${BRENLO_ROOT}/Drivers/BoardHAL/Src ${BRENLO_ROOT}/Core/Inc
                                                     ${BRENLO_ROOT}/Drivers/BoardHAL/Inc ${BRENLO_ROOT}/Drivers/STM32F407)
target_compile_options(brenlo_layer_objs PRIVATE ${BRENLO_STRICT_WARNINGS} ${BRENLO_SAME_BITS} ${BRENLO_FIRMWARE_LANG}
                                                 -fno-common ${BRENLO_PGO_USE_FLAGS})
set(BRENLO_LAYER_OBJECT ${CMAKE_BINARY_DIR}/layer_sim.o)
brenlo_gathered_object(${BRENLO_LAYER_OBJECT} brenlo_layer_objs "Gathering the board layer's data for reset")
add_custom_target(brenlo_fw_object DEPENDS ${BRENLO_FW_OBJECT} ${BRENLO_LAYER_OBJECT})

# Every call into the layer from outside it is wrapped: logged, and failed on
# request (Sim/cpu/native/ops.cpp). The list is the wrapper table's.
file(READ ${BRENLO_ROOT}/Sim/cpu/native/ops_table.h BRENLO_OP_TABLE)
string(REGEX MATCHALL "\n  (S\\(|P\\([A-Za-z_0-9]+, )[A-Za-z_0-9]+," BRENLO_OP_HEADS "${BRENLO_OP_TABLE}")
set(BRENLO_WRAP_OPTIONS)
foreach(head ${BRENLO_OP_HEADS})
  string(REGEX REPLACE ".*[(, ]([A-Za-z_0-9]+),$" "\\1" name "${head}")
  list(APPEND BRENLO_WRAP_OPTIONS "-Wl,--wrap=${name}")
endforeach()

# --- The simulator: the CPUs, the models and the world --------------------------
file(GLOB BRENLO_SIM_SOURCES CONFIGURE_DEPENDS ${BRENLO_ROOT}/Sim/*/*.cpp ${BRENLO_ROOT}/Sim/cpu/native/*.cpp)
list(FILTER BRENLO_SIM_SOURCES EXCLUDE REGEX "/Sim/session/")  # the session library, below
add_library(brenlo_sim_models OBJECT ${BRENLO_SIM_SOURCES})
target_include_directories(brenlo_sim_models PUBLIC ${BRENLO_ROOT}/Sim/cpu/native ${BRENLO_ROOT}/Sim
                                                    ${BRENLO_ROOT}/Drivers/STM32F407 ${BRENLO_ROOT}/Drivers/BoardHAL/Inc
                                                    ${BRENLO_ROOT}/Core/Inc)
target_compile_options(brenlo_sim_models PRIVATE -Wall -Wextra -Werror ${BRENLO_PGO_USE_FLAGS})
# The models are the simulator's hot path: optimised harder than the default
# in the optimised builds (the firmware and the layer keep their flags).
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  target_compile_options(brenlo_sim_models PRIVATE -O3)
  if(BRENLO_LTO AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT BRENLO_SANITIZE AND NOT BRENLO_FUZZ)
    target_compile_options(brenlo_sim_models PRIVATE -flto=auto)
    add_link_options(-flto=auto)
  endif()
endif()

# Usage requirements only; brenlo_board_program links the objects themselves,
# so every model's registration is in every program.
add_library(brenlo_sim INTERFACE)
target_include_directories(brenlo_sim INTERFACE ${BRENLO_ROOT}/Sim/cpu/native ${BRENLO_ROOT}/Sim
                                                ${BRENLO_ROOT}/Drivers/STM32F407 ${BRENLO_ROOT}/Drivers/BoardHAL/Inc
                                                ${BRENLO_ROOT}/Core/Inc)

# A host program that runs the firmware on the simulated board.
function(brenlo_board_program target)
  target_sources(${target} PRIVATE ${BRENLO_FW_OBJECT} ${BRENLO_LAYER_OBJECT})
  set_source_files_properties(${BRENLO_FW_OBJECT} ${BRENLO_LAYER_OBJECT} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  add_dependencies(${target} brenlo_fw_object)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:brenlo_sim_models>)
  target_link_libraries(${target} PRIVATE brenlo_sim)
  target_link_options(${target} PRIVATE ${BRENLO_WRAP_OPTIONS})
endfunction()

# --- The session library: statements and outputs ------------------------------------
# What the tool and the Python package share: the scenario language, applying
# statements to the board, `watch`, and the writers (trace, candump, VCD, SVG).
file(GLOB BRENLO_SESSION_SOURCES CONFIGURE_DEPENDS ${BRENLO_ROOT}/Sim/session/*.cpp)
add_library(brenlo_session STATIC ${BRENLO_SESSION_SOURCES})
target_link_libraries(brenlo_session PUBLIC brenlo_sim)
target_include_directories(brenlo_session PUBLIC ${BRENLO_ROOT}/Sim/session)
target_compile_options(brenlo_session PRIVATE -Wall -Wextra -Werror ${BRENLO_PGO_USE_FLAGS})
# `watch` finds firmware variables through the program's own debug information.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BRENLO_LIBDW REQUIRED IMPORTED_TARGET libdw)
target_link_libraries(brenlo_session PRIVATE PkgConfig::BRENLO_LIBDW)

# --- The tool ------------------------------------------------------------------------
file(GLOB BRENLO_TOOL_SOURCES CONFIGURE_DEPENDS ${BRENLO_ROOT}/Tools/brenlo-sim/*.cpp)
list(FILTER BRENLO_TOOL_SOURCES EXCLUDE REGEX "/main\\.cpp$")
if(BRENLO_TOOL_SOURCES)
  add_library(brenlo_tool_lib STATIC ${BRENLO_TOOL_SOURCES})
  target_link_libraries(brenlo_tool_lib PUBLIC brenlo_session)
  target_include_directories(brenlo_tool_lib PUBLIC ${BRENLO_ROOT}/Tools/brenlo-sim)
  target_compile_options(brenlo_tool_lib PRIVATE -Wall -Wextra -Werror ${BRENLO_PGO_USE_FLAGS})
  add_executable(brenlo-sim ${BRENLO_ROOT}/Tools/brenlo-sim/main.cpp)
  target_link_libraries(brenlo-sim PRIVATE brenlo_tool_lib)
  brenlo_board_program(brenlo-sim)
  set_target_properties(brenlo-sim PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()

# --- Tests and benchmarks ------------------------------------------------------------
enable_testing()
include(cmake/tests.cmake)
include(cmake/emulated.cmake)
include(cmake/ctrllink.cmake)
include(cmake/target_checks.cmake)
include(cmake/fuzz.cmake)
include(cmake/python.cmake)

# The tool and `watch` run the image when the emulated core is built, and say
# it is not otherwise.
target_include_directories(brenlo_session PRIVATE ${BRENLO_ROOT}/Sim/cpu/emulated)
if(TARGET brenlo_tool_lib)
  target_include_directories(brenlo_tool_lib PRIVATE ${BRENLO_ROOT}/Sim/cpu/emulated)
endif()
if(TARGET brenlo_emulated)
  target_link_libraries(brenlo_session PUBLIC brenlo_emulated)
else()
  target_sources(brenlo_session PRIVATE ${BRENLO_ROOT}/Sim/cpu/emulated/absent/emulated_absent.cpp)
endif()
include(cmake/panel.cmake)
