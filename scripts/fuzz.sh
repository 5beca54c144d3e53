#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) in a tree of their own and runs
# every one of them for the given time, several at once. Each keeps its work corpus in the
# tree (seeded from tests/fuzz/corpus/<name>), so a later run goes on from what earlier ones
# found; an input that breaks something is saved under <tree>/work/<name>/artifacts.
# Usage: scripts/fuzz.sh [seconds-each] [build-dir] [name...]
#        (default: 60 s, build-fuzz, every target; FUZZ_JOBS=n runs n at once, default: cores)
# Exits non-zero when a fuzzer found a fault.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
build=${2:-$here/build-fuzz}
shift $(( $# > 2 ? 2 : $# )) || true
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(ring tester announce sockgets nego_client nego_server sender)

cxx=$(command -v clang++ || true)
if [ -z "$cxx" ]; then
  echo "fuzz: no clang++ (Debian: apt-get install clang libclang-rt-14-dev)" >&2
  exit 2
fi
cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DVASH_FUZZ=ON -DVASH_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vash_fuzzers -j"$(nproc)" >/dev/null

jobs=${FUZZ_JOBS:-$(nproc)}
echo "fuzz: ${#names[@]} targets, ${secs} s each, ${jobs} at once"
status=0
pids=()
run() {
  "$here/tests/fuzz/run_fuzzer.sh" "$build/tests/fuzz/fuzz_$1" "$secs" "$build/work/$1" \
    "$here/tests/fuzz/corpus/$1" >"$build/work/$1.out" 2>&1
}
mkdir -p "$build/work"
for n in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.5; done
  run "$n" &
  pids+=($!)
done
i=0
for n in "${names[@]}"; do
  if ! wait "${pids[$i]}"; then status=1; fi
  cat "$build/work/$n.out"
  i=$((i + 1))
done
if [ $status -eq 0 ]; then echo "fuzz: no fault found"; else echo "fuzz: FAULT FOUND"; fi
exit $status
