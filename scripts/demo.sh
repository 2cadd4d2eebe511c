#!/usr/bin/env bash
# The main job: the firmware runs in the simulator through a bundled charging
# session, and the trace shows what the board did.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --host
BRENLO_PGO=0 scripts/build-host.sh brenlo-sim >/dev/null
scenario=examples/charging-session.scn
echo "== brenlo-sim run $scenario"
build/host/brenlo-sim run --svg build/charging-session.svg "$scenario"
echo "== timing diagram: build/charging-session.svg"
