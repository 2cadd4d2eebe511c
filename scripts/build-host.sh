#!/usr/bin/env bash
# Configures and builds the host tree (simulator, tool, tests) in build/host;
# arguments name targets to build instead of all (e.g. brenlo-sim).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/host -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build build/host -j "$(nproc)" "${targets[@]}"
