#!/usr/bin/env bash
# The simulator, the tool and every host test.
set -euo pipefail
scripts/build-host.sh
ctest --test-dir build/host --output-on-failure -j "$(nproc)"
