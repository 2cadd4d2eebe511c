#!/usr/bin/env bash
# The ARM image, before the host tests: they read it back (tests/ check its
# vector table, stack pointer and reset vector).
set -euo pipefail
scripts/build-target.sh
