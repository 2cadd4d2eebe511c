#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer) of one kind and prints the build
# directory. Every kind keeps libFuzzer's coverage feedback on the firmware,
# the board layer and the tool.
#
#   sanitizers   AddressSanitizer and UBSan, with debug information: what CI
#                runs, for memory errors (build/fuzz)
#   fuzzer-only  libFuzzer's instrumentation only (build/fuzz-fast)
#   fuzzer-pgo   the same, optimised from a profile of the targets over the
#                committed corpus (build/fuzz-pgo): the campaigns' build
#
#   scripts/build-fuzz.sh KIND [--src DIR] [--build DIR] TARGET...   (TARGET: can serial board scenario candump)
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?kind: sanitizers, fuzzer-only or fuzzer-pgo}
shift
src=$PWD
build=""
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --src) src=$(cd "$2" && pwd); shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ "${#targets[@]}" -gt 0 ] || targets=(can serial board scenario candump)
names=()
for t in "${targets[@]}"; do names+=("fuzz_$t"); done

# Function-type and vptr checks put type information in comdat groups that
# the gathering of the firmware's data for reset cannot take apart.
san="-fsanitize=address,undefined -fno-sanitize=function,vptr -fno-sanitize-recover=undefined"
lto=OFF
configure() {  # DIR BUILD_TYPE FLAGS LINK_FLAGS
  CC=clang CXX=clang++ cmake -S "$src" -B "$1" -G Ninja -DBRENLO_FUZZ=ON "-DBRENLO_FUZZ_LTO=$lto" "-DCMAKE_BUILD_TYPE=$2" \
    "-DCMAKE_C_FLAGS=$3" "-DCMAKE_CXX_FLAGS=$3" "-DCMAKE_EXE_LINKER_FLAGS=$4" >/dev/null
  cmake --build "$1" -j "$(nproc)" --target "${names[@]}" >/dev/null
}
case "$kind" in
  sanitizers)
    build=${build:-build/fuzz}
    configure "$build" RelWithDebInfo "$san" "-fsanitize=address,undefined"
    ;;
  fuzzer-only)
    build=${build:-build/fuzz-fast}
    configure "$build" Release "" ""
    ;;
  fuzzer-pgo)
    build=${build:-build/fuzz-pgo}
    lto=${BRENLO_FUZZ_LTO:-ON}
    mkdir -p "$build"
    build=$(cd "$build" && pwd)
    train=$build/train
    profdata=$(command -v llvm-profdata-14 || command -v llvm-profdata)
    configure "$train" Release "-fprofile-generate=$train/raw" "-fprofile-generate=$train/raw"
    # Trained again only when a program changed: the same programs over the
    # same corpus give the same profile, and the build below stays as it is.
    stale=0
    [ -e "$train/all.profdata" ] || stale=1
    for n in "${names[@]}"; do [ "$train/$n" -nt "$train/all.profdata" ] && stale=1; done
    [ -e "$train/targets" ] && [ "$(cat "$train/targets")" = "${targets[*]}" ] || stale=1
    if [ "$stale" = 1 ]; then
      rm -rf "$train/raw"
      for t in "${targets[@]}"; do
        # A finding in the corpus (a planted fault) only costs that profile.
        "$train/fuzz_$t" -runs=0 "$src/fuzz/corpus/$t" >"$train/fuzz_$t.log" 2>&1 ||
          echo "fuzz_$t stopped on its corpus, trained without it: $train/fuzz_$t.log" >&2
      done
      "$profdata" merge -o "$train/all.profdata" "$train"/raw/*.profraw
      echo "${targets[*]}" >"$train/targets"
    fi
    # The profile's path names its content: a new profile is a change of
    # flags, which rebuilds everything from it.
    sum=$(md5sum "$train/all.profdata" | cut -c1-12)
    find "$build" -maxdepth 1 -name 'profile-*.profdata' ! -name "profile-$sum.profdata" -delete
    cp "$train/all.profdata" "$build/profile-$sum.profdata"
    configure "$build" Release "-fprofile-use=$build/profile-$sum.profdata -Wno-profile-instr-unprofiled -Wno-profile-instr-out-of-date -Wno-profile-instr-missing" ""
    ;;
  *)
    echo "unknown kind $kind: sanitizers, fuzzer-only or fuzzer-pgo" >&2
    exit 2
    ;;
esac
echo "$build"
