#!/usr/bin/env bash
# Ten simulated hours of random but valid traffic, inputs and faults, with the
# board's invariants checked throughout (a short one runs in CTest).
#   scripts/soak.sh [HOURS] [SEED]       BUILD_DIR=build/host by default
set -euo pipefail
cd "$(dirname "$0")/.."
hours=${1:-10}
seed=${2:-20261218}
build=${BUILD_DIR:-build/host}
if [ "$build" = build/host ]; then scripts/build-host.sh; else cmake --build "$build" --target test_soak; fi
start=$(date +%s)
BRENLO_SOAK_SECONDS=$((hours * 3600)) BRENLO_SOAK_SEED=$seed "$build/test_soak" --gtest_brief=1
echo "soak: wall time $(($(date +%s) - start)) s"
