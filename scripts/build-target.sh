#!/usr/bin/env bash
# Configures and builds the image for the STM32F407VET in build/stm32f407:
# brenlo.elf, .bin, .hex, .map and ctrllink.o, then the size and stack report.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/stm32f407 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake >/dev/null
cmake --build build/stm32f407
