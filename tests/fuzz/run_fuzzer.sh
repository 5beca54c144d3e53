#!/usr/bin/env bash
# One bounded run of a fuzzer: run_fuzzer.sh <fuzzer> <seconds> <work-dir> <seed-dir>
# The work corpus (<work-dir>/corpus) starts from the seeds and keeps what each run finds;
# a crashing input lands in <work-dir>/artifacts. Prints the executions made and fails when
# the fuzzer found a fault.
set -uo pipefail
bin=$1 secs=$2 work=$3 seeds=$4
if [ ! -x "$bin" ]; then
  echo "fuzz: $bin is not built"
  exit 1
fi
mkdir -p "$work/corpus" "$work/artifacts"
log="$work/last.log"
"$bin" -max_total_time="$secs" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" >"$log" 2>&1
status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
echo "fuzz: $(basename "$bin"): ${runs:-?} inputs in ${secs} s, status $status (log: $log)"
if [ $status -ne 0 ]; then
  grep -m1 -B2 -A40 -E 'ERROR: |INVARIANT BROKEN|runtime error|deadly signal' "$log" || tail -n 60 "$log"
  ls -l "$work/artifacts"
fi
exit $status
