#!/usr/bin/env bash
# The whole board on the one board layer against the last commit that still
# had the simulator's own backend, both built the same way (scripts/build-host.sh
# of each tree, with its profile-guided build) and run side by side: in each
# round both at once, each pinned to a CPU of its own, the CPUs swapped from one
# round to the next, so that what else loads the machine loads both alike.
# Prints each round's figures and ratio (new / old), then the median of the
# rounds' ratios and the ratio of the best figures.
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
  taskset -c "$2" "$1" --benchmark_filter='^WholeBoard' --benchmark_format=json 2>/dev/null |
    /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["sim_s_per_wall_s"])'
}
# Two CPUs this process may run on.
read -r cpu_a cpu_b < <(/usr/bin/python3 -c 'import os; c=sorted(os.sched_getaffinity(0)); print(c[-1], c[-2] if len(c) > 1 else c[-1])')
results=$(mktemp)
trap 'rm -f "$results" "$results.o" "$results.n"' EXIT
for r in $(seq "$rounds"); do
  if [ $((r % 2)) = 1 ]; then co=$cpu_a cn=$cpu_b; else co=$cpu_b cn=$cpu_a; fi
  figure "$work/build/host/bench_board" "$co" >"$results.o" &
  figure "$root/build/host/bench_board" "$cn" >"$results.n" &
  wait
  o=$(cat "$results.o")
  n=$(cat "$results.n")
  echo "$o $n" >>"$results"
  /usr/bin/python3 -c "print(f'old {$o:.1f}  new {$n:.1f} simulated s per wall s, ratio {$n / $o:.3f}')"
done
/usr/bin/python3 - "$results" <<'PY'
import statistics, sys
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1])]
ratios = [n / o for o, n in rows]
best_o = max(o for o, _ in rows)
best_n = max(n for _, n in rows)
print(f"median of the rounds' ratios new/old {statistics.median(ratios):.3f}")
print(f"best: old {best_o:.1f}, new {best_n:.1f}, ratio new/old {best_n / best_o:.3f}")
PY
