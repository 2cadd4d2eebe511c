#!/usr/bin/env bash
# The firmware, the simulator and the tests again, under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENLO_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$(nproc)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$(nproc)" -LE no-sanitize
