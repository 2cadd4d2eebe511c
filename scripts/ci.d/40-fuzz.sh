#!/usr/bin/env bash
# The fuzz targets (clang, libFuzzer, AddressSanitizer and UBSan), each run
# briefly from its committed corpus: about 60 s in all, each board target's
# boot through its states (a few seconds) included. New inputs go to a
# scratch corpus; a finding fails the step with the input left in build/fuzz.
# Longer campaigns: scripts/fuzz.sh; coverage: scripts/coverage.sh.
set -euo pipefail
scripts/build-fuzz.sh sanitizers can serial scenario board candump >/dev/null
# Leak checking sees the simulator's fiber stacks as unreachable memory.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for run in can:15 serial:12 board:22 scenario:6 candump:4; do
  target=${run%%:*}
  secs=${run##*:}
  # What a run finds stays in its own scratch corpus, begun afresh, so that a
  # run stays as short as the committed corpus allows.
  scratch=build/fuzz/corpus-$target
  rm -rf "$scratch"
  mkdir -p "$scratch"
  echo "-- fuzz_$target, ${secs} s"
  log=build/fuzz/fuzz_$target.log
  if ! (cd build/fuzz && ./fuzz_$target -max_total_time="$secs" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    "corpus-$target" "../../fuzz/corpus/$target" >"fuzz_$target.log" 2>&1); then
    grep -v '^#' "$log" | tail -n 40
    echo "fuzz_$target found a fault; the input is in build/fuzz (crash-*, timeout-*, oom-*)"
    exit 1
  fi
  grep -E '^(stat::number_of_executed_units|#[0-9]+[[:space:]]+DONE)' "$log"
done
