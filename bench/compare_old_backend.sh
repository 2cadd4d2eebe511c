#!/usr/bin/env bash
# The whole board on the one board layer against the last commit that still
# had the simulator's own backend, both built the same way (scripts/build-host.sh
# of each tree, with its profile-guided build) and run side by side, the two
# runs alternating. Prints both figures and their ratio (new / old).
#   bench/compare_old_backend.sh [REVISION] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
deleted=$(git log -1 --format=%H --diff-filter=D -- Drivers/BoardHAL/Sim/hal_can.cpp)
old=${1:-${deleted}^}
rounds=${2:-3}
work=$root/build/bench-old
rm -rf "$work"
mkdir -p "$work"
git archive "$old" | tar -x -C "$work"
(cd "$work" && scripts/build-host.sh bench_board >/dev/null)
scripts/build-host.sh bench_board >/dev/null

figure() {
  "$1" --benchmark_filter='^WholeBoard' --benchmark_format=json 2>/dev/null |
    /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["sim_s_per_wall_s"])'
}
best_old=0
best_new=0
for _ in $(seq "$rounds"); do
  o=$(figure "$work/build/host/bench_board")
  n=$(figure "$root/build/host/bench_board")
  echo "old $o  new $n simulated s per wall s"
  best_old=$(/usr/bin/python3 -c "print(max($best_old, $o))")
  best_new=$(/usr/bin/python3 -c "print(max($best_new, $n))")
done
/usr/bin/python3 -c "print(f'best: old {$best_old:.1f}, new {$best_new:.1f}, ratio new/old {$best_new / $best_old:.3f}')"
