#!/usr/bin/env bash
# Configures and builds the host tree (simulator, tool, tests) in build/host;
# arguments name targets to build instead of all (e.g. brenlo-sim).
#
# The simulator is built from a profile of its own hot path: a training build
# in build/pgo-train runs the bundled charging session and records where the
# time goes (build/pgo-profile), and build/host is optimised from it.
# BRENLO_PGO=0 builds without the profile.
set -euo pipefail
cd "$(dirname "$0")/.."
pgo=()
if [ "${BRENLO_PGO:-1}" != 0 ]; then
  profile=$PWD/build/pgo-profile
  cmake -S . -B build/pgo-train -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENLO_PGO=generate \
    -DBRENLO_PGO_DIR="$profile" >/dev/null
  cmake --build build/pgo-train -j "$(nproc)" --target brenlo-sim >/dev/null
  # Counts add up over runs: each build records one fresh run.
  rm -rf "$profile"
  build/pgo-train/brenlo-sim run examples/charging-session.scn >/dev/null
  # The Python module's position-independent copies record their own run:
  # the programs' counts do not fit them.
  if grep -q '^build brenlo_python:' build/pgo-train/build.ninja; then
    cmake --build build/pgo-train -j "$(nproc)" --target brenlo_python >/dev/null
    PYTHONPATH=build/pgo-train/python /usr/bin/python3 bench/python_session.py 1 120 >/dev/null
  fi
  pgo=(-DBRENLO_PGO=use -DBRENLO_PGO_DIR="$profile")
else
  pgo=(-DBRENLO_PGO=)
fi
cmake -S . -B build/host -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${pgo[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build build/host -j "$(nproc)" "${targets[@]}"
