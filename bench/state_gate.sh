#!/usr/bin/env bash
# The state gate beside the trace gate: a change meant to leave the board's
# behaviour alone (a faster path in the simulator) must leave everything
# equal to REVISION's, built here from a scratch tree:
#   - the firmware's whole data and the models' registers at every
#     millisecond of the gate's busy board (bench_state_gate, the same hasher
#     built into both trees: bench/state_gate.h);
#   - the trace, CAN log and VCD of every bundled example and of the
#     10-minute session, byte for byte.
# Prints the first difference of each kind and exits 1 if any; 0 when all
# are equal. REVISION defaults to where this branch left main.
#   bench/state_gate.sh [REVISION] [SECONDS of the hashed board, default 90]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
rev=${1:-$(git merge-base HEAD main 2>/dev/null || echo main)}
seconds=${2:-90}
jobs=${JOBS:-$(nproc)}
old=$root/build/state-gate-old
new=$root/build/state-gate-new
out=$root/build/state-gate-out

# Both trees alike: without the profile-guided build, which changes the
# speed and nothing else.
build() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENLO_PGO= >/dev/null
  cmake --build "$2" -j "$jobs" --target brenlo-sim bench_state_gate >/dev/null
}

echo "state gate: $(git rev-parse --short "$rev") ($rev) against the working tree"
rm -rf "$old/src" "$out"
mkdir -p "$old/src" "$out"
git archive "$rev" | tar -x -C "$old/src"
cp bench/state_gate.h bench/busy_board.h bench/bench_state_gate.cpp "$old/src/bench/"
build "$old/src" "$old/build"
build "$root" "$new/build"

status=0

# Firmware data and registers, millisecond by millisecond.
"$old/build/bench_state_gate" --until "$seconds" >"$out/old.hashes" &
a=$!
"$new/build/bench_state_gate" --until "$seconds" >"$out/new.hashes" &
b=$!
wait $a
wait $b
if cmp -s "$out/old.hashes" "$out/new.hashes"; then
  echo "state: equal at all $(wc -l <"$out/new.hashes") milliseconds (0 to ${seconds} s)"
else
  status=1
  read -r ms old_fw old_regs new_fw new_regs < <(paste -d' ' "$out/old.hashes" "$out/new.hashes" |
    awk '$1 != $4 || $2 != $5 || $3 != $6 { print $1, $2, $3, $5, $6; exit }') || true
  if [ -z "${ms:-}" ]; then
    echo "state: DIFFERENT lengths: $(wc -l <"$out/old.hashes") against $(wc -l <"$out/new.hashes") lines"
  else
    echo "state: DIFFERENT from ${ms} ms on (firmware $old_fw -> $new_fw, registers $old_regs -> $new_regs)"
    "$old/build/bench_state_gate" --dump "$ms" >"$out/old.dump"
    "$new/build/bench_state_gate" --dump "$ms" >"$out/new.dump"
    echo "  what differs at ${ms} ms (old -, new +):"
    diff "$out/old.dump" "$out/new.dump" | grep '^[<>]' | sed 's/^</  -/; s/^>/  +/' | head -40 || true
  fi
fi

# The tool's outputs of every bundled scenario.
for scn in examples/*.scn bench/charging-10min.scn; do
  name=$(basename "$scn" .scn)
  for side in old new; do
    if [ $side = old ]; then tool=$old/build/brenlo-sim; else tool=$new/build/brenlo-sim; fi
    "$tool" run --trace "$out/$name.$side.trace" --candump "$out/$name.$side.candump" \
      --vcd "$out/$name.$side.vcd" "$scn" 2>"$out/$name.$side.err" &
  done
  wait
  same=1
  for kind in trace candump vcd; do
    if ! cmp -s "$out/$name.old.$kind" "$out/$name.new.$kind"; then
      same=0
      status=1
      echo "$scn: $kind DIFFERENT from $(cmp "$out/$name.old.$kind" "$out/$name.new.$kind" 2>&1 | sed 's/.*differ: //'); old -, new +:"
      diff "$out/$name.old.$kind" "$out/$name.new.$kind" | grep '^[<>]' | head -6 | sed 's/^</  -/; s/^>/  +/' || true
    fi
  done
  [ $same = 1 ] && echo "$scn: trace, CAN log and VCD equal"
done

[ $status = 0 ] && echo "state gate: all equal" || echo "state gate: DIFFERENT (outputs in ${out#$root/})"
exit $status
