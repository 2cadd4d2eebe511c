#!/usr/bin/env bash
# Host instructions per simulated second of the busy board, counted by
# callgrind: deterministic, so two trees can be compared on a loaded machine.
# Two runs of the same scenario that differ only in their length; their
# difference is the steady state (the converter, the fan timer, the lights,
# the monitor's blocks, a command frame a second), without start-up.
#   bench/instructions.sh [path/to/brenlo-sim] [--functions N]
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/host/brenlo-sim}
top=0
[ "${2:-}" = --functions ] && top=${3:-25}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for end in 40 50; do
  cat >"$work/s$end.scn" <<SCN
at 0s analog temp4 1.75V
every 100ms from 1s can1 123#0102030405060708
every 500ms from 2s serial A55A081122334400
every 1s from 31s can2 0A105695#23A5A537005A0000
end ${end}s
SCN
done
for end in 40 50; do
  valgrind --tool=callgrind --callgrind-out-file="$work/c$end.out" "$tool" run --trace /dev/null "$work/s$end.scn" \
    >/dev/null 2>"$work/v$end.log" &
done
wait
total() { grep -E '^summary:|^totals:' "$1" | head -1 | awk '{print $2}'; }
a=$(total "$work/c40.out")
b=$(total "$work/c50.out")
/usr/bin/python3 -c "d=($b-$a)/10; print(f'{d/1e6:.1f} M instructions per simulated second, {d/44444.4:.0f} per converter sequence')"
if [ "$top" -gt 0 ]; then
  for end in 40 50; do
    callgrind_annotate "$work/c$end.out" 2>/dev/null | grep -E '^ *[0-9,]+ \(' | grep '/' |
      sed 's/ (.*%)//; s/,//g; s/ \[\/.*//' | awk '{n=$1; $1=""; print $0 "\t" n}' | sort >"$work/f$end"
  done
  join -t $'\t' "$work/f40" "$work/f50" | awk -F'\t' '{printf "%8.0f %s\n", ($3-$2)/444444, $1}' | sort -rn | head -"$top"
fi
