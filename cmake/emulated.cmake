# The emulated CPU (Unicorn), its tests' small images, and the programs that
# use it: test_emulated_* and bench_emulated*.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(BRENLO_UNICORN QUIET IMPORTED_TARGET unicorn)
endif()
if(NOT BRENLO_UNICORN_FOUND)
  message(STATUS "Unicorn not found: the emulated CPU is left out (scripts/setup.sh installs it)")
  return()
endif()

file(GLOB BRENLO_EMULATED_SOURCES CONFIGURE_DEPENDS ${BRENLO_ROOT}/Sim/cpu/emulated/*.cpp)
add_library(brenlo_emulated STATIC ${BRENLO_EMULATED_SOURCES})
target_include_directories(brenlo_emulated PUBLIC ${BRENLO_ROOT}/Sim ${BRENLO_ROOT}/Sim/cpu/emulated
                                                  ${BRENLO_ROOT}/Drivers/STM32F407)
target_link_libraries(brenlo_emulated PUBLIC PkgConfig::BRENLO_UNICORN brenlo_sim)
target_compile_options(brenlo_emulated PRIVATE -Wall -Wextra -Werror -O3)

# Purpose-built images, when the ARM toolchain is there.
find_program(BRENLO_ARM_GCC arm-none-eabi-gcc)
set(BRENLO_EMU_IMAGE_DIR ${CMAKE_BINARY_DIR}/emu_images)
set(BRENLO_EMU_IMAGES)
if(BRENLO_ARM_GCC)
  file(GLOB BRENLO_EMU_IMAGE_SOURCES CONFIGURE_DEPENDS ${BRENLO_ROOT}/tests/emu_images/*.c)
  foreach(src ${BRENLO_EMU_IMAGE_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    set(elf ${BRENLO_EMU_IMAGE_DIR}/${name}.elf)
    add_custom_command(
      OUTPUT ${elf}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${BRENLO_EMU_IMAGE_DIR}
      COMMAND ${BRENLO_ARM_GCC} -mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard -O1 -g -nostdlib
              -ffreestanding -T ${BRENLO_ROOT}/tests/emu_images/edges.ld ${src} -o ${elf}
      DEPENDS ${src} ${BRENLO_ROOT}/tests/emu_images/edges.ld
      COMMENT "Test image ${name}.elf"
      VERBATIM)
    list(APPEND BRENLO_EMU_IMAGES ${elf})
  endforeach()
endif()
add_custom_target(brenlo_emu_images DEPENDS ${BRENLO_EMU_IMAGES})

foreach(t IN ITEMS ${BRENLO_TESTS} ${BRENLO_BENCHES})
  get_filename_component(name ${t} NAME_WE)
  if(TARGET ${name} AND name MATCHES "^(test|bench)_emulated")
    target_link_libraries(${name} PRIVATE brenlo_emulated)
    target_compile_definitions(${name} PRIVATE BRENLO_EMU_IMAGE_DIR="${BRENLO_EMU_IMAGE_DIR}"
                                               BRENLO_BOARD_IMAGE="${BRENLO_ROOT}/build/stm32f407/brenlo.elf")
    add_dependencies(${name} brenlo_emu_images)
  endif()
endforeach()
