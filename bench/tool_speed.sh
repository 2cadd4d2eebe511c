#!/usr/bin/env bash
# brenlo-sim run of the ten-minute charging session, as a user runs it:
# wall time and peak memory from /usr/bin/time, with and without writers.
#   bench/tool_speed.sh [path/to/brenlo-sim]
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/host/brenlo-sim}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for mode in bare writers; do
  extra=()
  [ "$mode" = writers ] && extra=(--candump "$out/can.log" --vcd "$out/w.vcd" --svg "$out/d.svg")
  /usr/bin/time -f "%e %M" -o "$out/time" "$tool" run --trace "$out/trace" "${extra[@]}" bench/charging-10min.scn
  read -r secs kb <"$out/time"
  awk -v m="$mode" -v s="$secs" -v k="$kb" \
    'BEGIN { printf "%-8s %6.2f s wall  %6.0fx real time  %5.1f MB peak (targets: < 3 s, >= 200x, < 50 MB)\n", m, s, 600 / s, k / 1024 }'
done
