#!/usr/bin/env bash
# Time and peak memory of `brenlo-sim run` on a scenario of N `every` lines,
# all running from power-on and all ending at the scenario's end, with
# SIGTERM's delay at the busiest instant. The repeats are held in a heap:
# the cost should grow as N log N, not N^2 (target for 1 000 000 lines:
# under 15 s, SIGTERM acted on within 1 s).
#   bench/every_lines.sh [path/to/brenlo-sim] [lines]
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/host/brenlo-sim}
lines=${2:-1000000}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
awk -v n="$lines" 'BEGIN {
  for (i = 0; i < n; i++) print "every 1s from 0s input USER_IN1 high"
  print "end 3s"
}' >"$out/every.scn"
/usr/bin/time -f "%e %M" -o "$out/time" "$tool" run --trace /dev/null "$out/every.scn"
read -r wall kb <"$out/time"
# SIGTERM half-way through the run: how long until the tool has stopped.
"$tool" run --trace /dev/null "$out/every.scn" 2>/dev/null &
pid=$!
sleep "$(echo "$wall / 2" | bc -l)"
t0=$(date +%s.%N)
kill -TERM "$pid"
wait "$pid" || true
t1=$(date +%s.%N)
printf "%d every lines: %.2f s wall, %.1f MB peak, SIGTERM acted on in %.2f s\n" "$lines" "$wall" \
  "$(echo "$kb / 1024" | bc -l)" "$(echo "$t1 - $t0" | bc -l)"
