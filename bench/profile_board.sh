#!/usr/bin/env bash
# Host instructions per converter sequence of the busy board of bench_board
# (every peripheral running, a noisy input), counted by callgrind:
# deterministic, so two trees can be compared on a loaded machine. Two runs
# of 200 and 400 steps of 50 ms; their difference is 10 simulated seconds of
# the steady state (444 444 sequences), without the boot.
#   bench/profile_board.sh [path/to/bench_board] [--functions N | --files]
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${1:-build/host/bench_board}
mode=${2:-}
top=${3:-30}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -n "${KEEP:-}" ] && trap - EXIT && echo "$work"
for n in 200 400; do
  valgrind --tool=callgrind --callgrind-out-file="$work/c$n.out" "$bench" \
    --benchmark_filter="^StepsOfTheWholeBoard/iterations:$n\$" >/dev/null 2>"$work/v$n.log" &
done
wait
total() { grep -E '^summary:|^totals:' "$1" | head -1 | awk '{print $2}'; }
a=$(total "$work/c200.out")
b=$(total "$work/c400.out")
/usr/bin/python3 -c "print(f'{($b-$a)/444444:.0f} instructions per converter sequence ({($b-$a)/10e6:.1f} M per simulated second)')"
[ -z "$mode" ] && exit 0
for n in 200 400; do
  callgrind_annotate --show-percs=no "$work/c$n.out" 2>/dev/null | grep -E '^ *[0-9,]+ +[^ ]+:' | grep -v 'PROGRAM TOTALS' |
    sed 's/,//g' | awk '{c=$1; $1=""; sub(/ \[\/.*/, ""); sub(/^ /, ""); print $0 "\t" c}' | sort >"$work/f$n"
done
root=$PWD/
if [ "$mode" = --files ]; then
  join -t $'\t' "$work/f200" "$work/f400" |
    awk -F'\t' -v root="$root" '{split($1, a, ":"); f = a[1]; sub(root, "", f); s[f] += ($3 - $2) / 444444}
      END {for (k in s) if (s[k] >= 1) printf "%8.0f %s\n", s[k], k}' | sort -rn
else
  join -t $'\t' "$work/f200" "$work/f400" |
    awk -F'\t' -v root="$root" '{f = $1; sub(root, "", f); printf "%8.0f %s\n", ($3 - $2) / 444444, f}' | sort -rn | head -"$top"
fi
