#!/usr/bin/env bash
# Peak memory of `brenlo-sim run` on a 100 MB scenario: 2.35 million frames
# from the main controller, one every 2 ms, written out as `at` lines, plus
# the monitor's blocks. The scenario is read as it runs, so the peak should
# not grow with its size (target: under 100 MB).
#   bench/scenario_memory.sh [path/to/brenlo-sim] [frames]
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/host/brenlo-sim}
frames=${2:-2350000}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
awk -v n="$frames" 'BEGIN {
  print "every 500ms from 2s serial A55A081122334400"
  for (i = 0; i < n; i++) printf "at %.6fs can2 0A105695#23A5A537005A%04X\n", 31 + i * 0.002, i % 65536
  printf "end %.6fs\n", 31 + n * 0.002
}' >"$out/big.scn"
size=$(stat -c %s "$out/big.scn")
/usr/bin/time -f "%e %M" -o "$out/time" "$tool" run --trace /dev/null --svg "$out/d.svg" "$out/big.scn"
read -r wall kb <"$out/time"
printf "scenario %.1f MB (%d frames): %.1f s wall, %.1f MB peak, SVG %.0f kB [target: peak under 100 MB]\n" \
  "$(echo "$size / 1048576" | bc -l)" "$frames" "$wall" "$(echo "$kb / 1024" | bc -l)" \
  "$(echo "$(stat -c %s "$out/d.svg") / 1024" | bc -l)"
