#!/usr/bin/env bash
# A fuzzing campaign: every target for N minutes on J cores, each from its
# committed corpus; what they find that adds coverage is merged into
# fuzz/corpus. A finding (crash-*, timeout-*, oom-*) stops nothing else and
# is listed at the end, with the time it took.
#
#   scripts/fuzz.sh --minutes N [--jobs J] [--targets "can serial board scenario"]
#                   [--fast] [--planted [--case NAME]] [--minimise]
#
#   --fast      libFuzzer's instrumentation only, no AddressSanitizer or
#               UBSan, optimised from a profile of the corpus (build/fuzz-pgo,
#               scripts/build-fuzz.sh fuzzer-pgo): several times the inputs a
#               second
#   --planted   each fault of fuzz/planted/*.patch in turn (or only --case
#               NAME), planted in a scratch copy of the tree
#               (build/planted/NAME), for N minutes each; the corpus is left
#               alone, each target runs in fork mode (the time to the first
#               finding is what counts), and a case that no target finds
#               fails the script
#   --minimise  afterwards, each corpus cut down to the seeds of
#               fuzz/make_corpus.py and the inputs that add coverage to them
#               (libFuzzer -merge=1)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
minutes=5
jobs=$(nproc)
targets="can serial board scenario"
fast=0
planted=0
case=""
minimise=0
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --targets) targets=$2; shift 2 ;;
    --fast) fast=1; shift ;;
    --planted) planted=1; shift ;;
    --case) case=$2; shift 2 ;;
    --minimise) minimise=1; shift ;;
    *) echo "usage: $0 --minutes N [--jobs J] [--targets LIST] [--fast] [--planted [--case NAME]] [--minimise]" >&2; exit 2 ;;
  esac
done

kind=sanitizers
build=build/fuzz
[ "$fast" = 1 ] && { kind=fuzzer-pgo; build=build/fuzz-pgo; }
src=$root
# One campaign over the tree in $1, built in $2; sets found=1 on a finding.
campaign() {
local src=$1
build=$2
# shellcheck disable=SC2086
build=$(scripts/build-fuzz.sh "$kind" --src "$src" --build "$root/$build" $targets)

# Leak checking sees the simulator's fiber stacks as unreachable memory.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ntargets=$(echo $targets | wc -w)
camp=$build/campaign
rm -rf "$camp"
mkdir -p "$camp"
# The cores are shared out among the targets; with fewer cores than targets
# they run in turn, each for its share of the time.
per=$((jobs / ntargets))
[ "$per" -lt 1 ] && per=1
rounds=$(((ntargets + jobs - 1) / jobs))
secs=$((minutes * 60 / rounds))
echo "-- $ntargets targets, $per worker(s) each, $rounds round(s) of ${secs} s ($build)"
start=$(date +%s)
pids=()
running=0
for t in $targets; do
  mkdir -p "$camp/$t" "$camp/$t-artifacts" "$camp/$t-run"
  cp "$root/fuzz/corpus/$t"/* "$camp/$t/" 2>/dev/null || true
  [ -d "$root/fuzz/corpus/$t/found" ] && cp "$root/fuzz/corpus/$t/found"/* "$camp/$t/" 2>/dev/null
  (
    cd "$camp/$t-run"  # where the jobs of -jobs leave their logs
    # Workers that live the whole campaign: each boots its states once,
    # and one that stops at a finding is not replaced (a job that followed
    # would have the whole time again).
    mode=(-jobs="$per" -workers="$per")
    # A planted fault: fork mode, whose jobs are short, so that the first
    # finding comes early and is timed.
    [ "$planted" = 1 ] && mode=(-fork="$per")
    # Value profiling rewards a compared byte for coming closer to what it
    # is compared with: the way into the conditions a command's bytes meet.
    "$build/fuzz_$t" "${mode[@]}" -use_value_profile=1 -max_total_time="$secs" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$camp/$t-artifacts/" "$camp/$t" >"$camp/$t.log" 2>&1 || true
  ) &
  pids+=($!)
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait "${pids[@]}"
    pids=()
    running=0
  fi
done
[ "${#pids[@]}" -gt 0 ] && wait "${pids[@]}"
end=$(date +%s)

found=0
for t in $targets; do
  # The last progress line of each process: inputs run.
  runs=0
  for l in "$camp/$t.log" "$camp/$t-run"/fuzz-*.log; do
    [ -e "$l" ] || continue
    n=$(grep -oE '^#[0-9]+' "$l" | tail -n1 | tr -d '#')
    runs=$((runs + ${n:-0}))
  done
  echo "fuzz_$t: ${runs:-0} inputs"
  # Each artifact's age against the campaign's start: how long it took.
  for a in $(ls -tr "$camp/$t-artifacts"); do
    found=1
    echo "  finding after $(($(stat -c %Y "$camp/$t-artifacts/$a") - start)) s: $camp/$t-artifacts/$a"
  done
  grep -h 'invariant violated' "$camp/$t.log" "$camp/$t-run"/fuzz-*.log 2>/dev/null | sort | uniq -c | sort -rn | head -n 4 |
    sed 's/^/   /' || true
done
echo "-- campaign took $((end - start)) s"
}
found=0
if [ "$planted" = 1 ]; then
  cases=$case
  [ -n "$cases" ] || cases=$(cd fuzz/planted && ls *.patch | sed 's/\.patch$//')
  missed=""
  for c in $cases; do
    # A scratch copy of the committed tree with the fault planted in it.
    psrc=$root/build/planted/$c/src
    rm -rf "$psrc"
    mkdir -p "$psrc"
    git archive HEAD | tar -x -C "$psrc"
    (cd "$psrc" && patch -p1 --quiet <"$root/fuzz/planted/$c.patch")
    echo "== planted: $c: $(head -n1 "fuzz/planted/$c.patch")"
    found=0
    campaign "$psrc" "build/planted/$c/$(basename "$build")"
    [ "$found" = 1 ] || missed="$missed $c"
  done
  if [ -n "$missed" ]; then
    echo "planted faults not found:$missed"
    exit 1
  fi
  exit 0
fi
campaign "$src" "$build"
if [ "$planted" = 0 ]; then
  for t in $targets; do
    before=$(ls "$root/fuzz/corpus/$t" | wc -l)
    # Edges only, not their hit counts: CI runs this corpus, it stays small.
    "$build/fuzz_$t" -merge=1 -use_counters=0 "$root/fuzz/corpus/$t" "$camp/$t" >"$camp/$t-merge.log" 2>&1
    if [ "$minimise" = 1 ]; then
      # The seeds stay, by name; of the rest only what adds to them.
      rm -rf "$camp/$t-min" "$camp/seeds"
      /usr/bin/python3 "$root/fuzz/make_corpus.py" "$camp/seeds"
      cp -r "$camp/seeds/$t" "$camp/$t-min"
      "$build/fuzz_$t" -merge=1 -use_counters=0 "$camp/$t-min" "$root/fuzz/corpus/$t" >"$camp/$t-min.log" 2>&1
      rm -rf "$root/fuzz/corpus/$t"
      cp -r "$camp/$t-min" "$root/fuzz/corpus/$t"
    fi
    echo "fuzz/corpus/$t: $before -> $(ls "$root/fuzz/corpus/$t" | wc -l) inputs"
  done
fi
[ "$found" = 0 ]
