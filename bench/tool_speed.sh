#!/usr/bin/env bash
# brenlo-sim run of the ten-minute charging session, as a user runs it:
# wall time and peak memory from /usr/bin/time, with and without writers.
# Each mode runs RUNS times (default 5): the best run is the program's speed,
# the median what a shared machine made of it.
#   bench/tool_speed.sh [path/to/brenlo-sim]
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/host/brenlo-sim}
runs=${RUNS:-5}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for mode in bare writers; do
  extra=()
  [ "$mode" = writers ] && extra=(--candump "$out/can.log" --vcd "$out/w.vcd" --svg "$out/d.svg")
  : >"$out/all"
  for _ in $(seq "$runs"); do
    /usr/bin/time -f "%e %M" -o "$out/time" "$tool" run --trace "$out/trace" "${extra[@]}" bench/charging-10min.scn
    cat "$out/time" >>"$out/all"
  done
  sort -n "$out/all" | awk -v m="$mode" '
    { s[NR] = $1; if ($2 > k) k = $2 }
    END {
      med = NR % 2 ? s[(NR + 1) / 2] : (s[NR / 2] + s[NR / 2 + 1]) / 2
      printf "%-8s best %5.2f s (%4.0fx real time)  median %5.2f s (%4.0fx)  %5.1f MB peak  [%d runs; targets: < 3 s, >= 200x, < 50 MB]\n",
        m, s[1], 600 / s[1], med, 600 / med, k / 1024, NR
    }'
done
