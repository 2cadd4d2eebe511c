#!/usr/bin/env bash
# Coverage of the firmware (Core/) by the committed fuzz corpus: the targets
# built with clang's source-based coverage (build/coverage), each run over its
# corpus, then line and branch coverage per file and every line never
# reached, with the reason fuzz/unreached.txt gives for it. Lines unreached
# without a reason are flagged, and make the script fail.
#
#   scripts/coverage.sh [--html DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
html=""
[ "${1:-}" = "--html" ] && html=$2
build=build/coverage
flags="-fprofile-instr-generate -fcoverage-mapping"
CC=clang CXX=clang++ cmake -S . -B $build -G Ninja -DBRENLO_FUZZ=ON -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=$flags" >/dev/null
targets="can serial board"
# shellcheck disable=SC2046
cmake --build $build -j "$(nproc)" --target $(for t in $targets; do printf 'fuzz_%s ' "$t"; done) >/dev/null
rm -rf $build/profiles
mkdir -p $build/profiles
objects=()
for t in $targets; do
  # The corpus once, no fuzzing.
  LLVM_PROFILE_FILE="$PWD/$build/profiles/$t-%p.profraw" $build/fuzz_$t -runs=0 "fuzz/corpus/$t" >$build/profiles/$t.log 2>&1
  objects+=(-object "$build/fuzz_$t")
done
llvm-profdata-14 merge -sparse $build/profiles/*.profraw -o $build/profiles/all.profdata
# The first program by itself, the others as -object.
cov=("${objects[1]}" "${objects[@]:2}" -instr-profile=$build/profiles/all.profdata)
echo "-- Core/ by the committed corpus ($targets)"
llvm-cov-14 report "${cov[@]}" "$PWD/Core" | sed "s|$PWD/||"
if [ -n "$html" ]; then
  llvm-cov-14 show "${cov[@]}" -format=html -output-dir="$html" "$PWD/Core" >/dev/null
  echo "html report in $html"
fi
llvm-cov-14 export -format=lcov "${cov[@]}" "$PWD/Core" >$build/profiles/core.lcov
# Unreached lines, as ranges, against the reasons on record.
/usr/bin/python3 - "$build/profiles/core.lcov" fuzz/unreached.txt "$PWD/" <<'EOF'
import re, sys
lcov, reasons_file, root = sys.argv[1:4]
reasons = []  # (file, first, last, reason)
for line in open(reasons_file):
    line = line.strip()
    if not line or line.startswith('#'):
        continue
    m = re.match(r'(\S+):(\d+)(?:-(\d+))?\s+(.*)', line)
    if not m:
        sys.exit(f'{reasons_file}: cannot read "{line}"')
    reasons.append((m.group(1), int(m.group(2)), int(m.group(3) or m.group(2)), m.group(4)))
unreached = {}
f = None
for line in open(lcov):
    if line.startswith('SF:'):
        f = line[3:].strip().replace(root, '')
    elif line.startswith('DA:') and f and f.startswith('Core/'):
        n, count = line[3:].split(',')[:2]
        if int(count) == 0:
            unreached.setdefault(f, []).append(int(n))
missing = 0
used = set()
for f in sorted(unreached):
    lines = sorted(unreached[f])
    ranges = []
    for n in lines:
        if ranges and n <= ranges[-1][1] + 1:
            ranges[-1][1] = n
        else:
            ranges.append([n, n])
    for a, b in ranges:
        why = [r for r in reasons if r[0] == f and r[1] <= a and b <= r[2]]
        where = f'{f}:{a}' + (f'-{b}' if b != a else '')
        if why:
            used.add(why[0][:3])
            print(f'  {where:34} {why[0][3]}')
        else:
            missing += 1
            print(f'  {where:34} NO REASON: reachable from outside? add an input or a reason to {reasons_file}')
for r in reasons:
    if r[:3] not in used:
        print(f'  {r[0]}:{r[1]}-{r[2]} now reached or gone: its reason in {reasons_file} can go')
print(f'-- {sum(len(v) for v in unreached.values())} lines of Core/ unreached, {missing} range(s) without a reason')
sys.exit(1 if missing else 0)
EOF
