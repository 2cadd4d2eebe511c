# Cross toolchain for the STM32F407VET image: Debian's gcc-arm-none-eabi with
# newlib (scripts/setup.sh installs it).
#   cmake -S . -B build/stm32f407 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

find_program(ARM_GCC arm-none-eabi-gcc REQUIRED)
get_filename_component(ARM_BIN ${ARM_GCC} DIRECTORY)
set(CMAKE_C_COMPILER ${ARM_BIN}/arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER ${ARM_BIN}/arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER ${ARM_BIN}/arm-none-eabi-gcc)
set(CMAKE_OBJCOPY ${ARM_BIN}/arm-none-eabi-objcopy CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${ARM_BIN}/arm-none-eabi-objdump CACHE FILEPATH "")
set(CMAKE_SIZE ${ARM_BIN}/arm-none-eabi-size CACHE FILEPATH "")
set(CMAKE_NM ${ARM_BIN}/arm-none-eabi-nm CACHE FILEPATH "")
set(CMAKE_LINKER ${ARM_BIN}/arm-none-eabi-ld CACHE FILEPATH "")
set(CMAKE_READELF ${ARM_BIN}/arm-none-eabi-readelf CACHE FILEPATH "")

# No host program can run: try-compiles build a static library instead.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The core: Cortex-M4 in Thumb-2 with its single-precision FPU (fpv4-sp-d16),
# floats passed in FPU registers (hard-float ABI, matching newlib's
# thumb/v7e-m+fp/hard multilib).
set(ARM_CPU_FLAGS "-mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard")

# Code generation, for C and C++ alike:
#  -Os                      size first: the image must fit its 16 KiB budget.
#  -ffunction-sections,
#  -fdata-sections          one section per function and object, so the
#                           linker's --gc-sections drops whatever is unused.
#  -funsigned-char          is the ARM EABI's default already; stated so the
#                           host build (which must pass it) and this one agree.
#  -ffp-contract=off        no fused multiply-add: the chip rounds at every
#                           step exactly as the simulator's host build does.
#  -fno-common              one definition per global, as on the host.
#  -flto                    link-time optimisation: the board layer's general
#                           operations are specialised for the firmware's
#                           actual calls across files, which keeps the image
#                           inside its flash budget (about a fifth smaller).
#                           The stack report reads the link's own -fstack-usage
#                           output, so it sees the code as finally inlined.
#  -g                       debug information in the ELF only, not in flash.
set(ARM_CODE_FLAGS "-Os -ffunction-sections -fdata-sections -funsigned-char -ffp-contract=off -fno-common -flto -g")
set(CMAKE_C_FLAGS_INIT "${ARM_CPU_FLAGS} ${ARM_CODE_FLAGS}")
# C++ without the runtime it cannot afford: no exceptions (no unwind tables or
# personality routines), no RTTI, no guards around function-local statics (one
# thread, constant initialisation only), no registration of static
# destructors (the board never exits).
set(CMAKE_CXX_FLAGS_INIT
    "${ARM_CPU_FLAGS} ${ARM_CODE_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${ARM_CPU_FLAGS}")
# Warnings: the firmware, start-up and board-layer targets add
# BRENLO_STRICT_WARNINGS (top-level CMakeLists.txt), the host firmware build's
# own set, as errors: -Wall -Wextra -Wconversion -Wsign-conversion -Wshadow
# -Werror. With 32-bit int and long here, conversions the host lets pass
# surface in this build.
# Linking: our own reset entry instead of crt0 (-nostartfiles), newlib-nano
# for the few C library routines the compiler calls (memcpy, memset), and
# --gc-sections to drop unreferenced sections. No syscall stubs (nosys):
# anything that needs _sbrk, and so the heap, fails to link.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${ARM_CPU_FLAGS} -nostartfiles --specs=nano.specs -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
