#!/usr/bin/env bash
# Inputs a second of each board fuzz target on one core, every peripheral
# running (the converter included): over the committed corpus, then over a
# short run from it. Each target boots through its states once per process;
# that time is measured apart (one one-byte input, the best of three) and
# taken off, so the figures are what a long campaign gets. Each kind of build of
# scripts/build-fuzz.sh: with AddressSanitizer and UBSan (sanitizers, as CI
# runs it), with libFuzzer's instrumentation only (fuzzer-only), and the
# same optimised from a profile of the corpus (fuzzer-pgo, the campaigns').
#
#   bench/fuzz_speed.sh [SECONDS of each short run, default 20] [TARGETS] [KINDS]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
targets=${2:-"can serial board"}
kinds=${3:-"sanitizers fuzzer-only fuzzer-pgo"}
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf '\003' >"$scratch/one"

now() { date +%s.%N; }
for kind in $kinds; do
  # shellcheck disable=SC2086
  build=$(scripts/build-fuzz.sh "$kind" $targets)
  for t in $targets; do
    bin=$build/fuzz_$t
    # The best of three boots: one slowed by the machine's other load would
    # make the corpus figure meaningless.
    boot=
    for _ in 1 2 3; do
      a=$(now)
      $bin -runs=0 "$scratch/one" >/dev/null 2>&1
      b=$(echo "$(now) - $a" | bc)
      if [ -z "$boot" ] || [ "$(echo "$b < $boot" | bc)" = 1 ]; then boot=$b; fi
    done
    n=$(ls fuzz/corpus/$t | wc -l)
    a=$(now)
    $bin -runs=0 fuzz/corpus/$t >/dev/null 2>&1
    corpus=$(echo "$(now) - $a - $boot" | bc)
    rm -rf "$scratch/run"
    mkdir "$scratch/run"
    a=$(now)
    units=$($bin -max_total_time="$secs" -seed=1 -print_final_stats=1 "$scratch/run" fuzz/corpus/$t 2>&1 |
      awk '/stat::number_of_executed_units/ {print $2}')
    run=$(echo "$(now) - $a - $boot" | bc)
    printf '%-12s fuzz_%-7s boot %5.2f s | corpus %3d inputs, %6.1f /s | %ss run %6d inputs, %6.1f /s\n' \
      "$kind" "$t" "$boot" "$n" "$(echo "$n / $corpus" | bc -l)" "$secs" "$units" "$(echo "$units / $run" | bc -l)"
  done
done
