#!/usr/bin/env bash
# Where one receiving Pd gives out: link_bench scale at growing stream counts, one line each
# (underflows, overflows, kernel drops, the receiving Pd's CPU and system calls).
#
#   bench/scale.sh [BUILD] [SECONDS] [COUNT...]     (default: build-bench, 10 s,
#                                                     128 256 384 512 640 768 streams)
#
# VASH_BENCH_SCALE_ARGS gives the receivers' ring and threshold (default
# "--ring 16 --reset 0.5", room for the bursts of a busy machine; "" for the default ring).
# bench/run builds link_bench; this script does not.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
seconds=${2:-10}
shift 2 2>/dev/null || shift $#
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(128 256 384 512 640 768)
args=${VASH_BENCH_SCALE_ARGS---ring 16 --reset 0.5}
lb=$build/bench/link_bench
[ -x "$lb" ] || { echo "bench/scale.sh: no $lb (run bench/run first)" >&2; exit 1; }
echo "load average $(cut -d' ' -f1-3 /proc/loadavg); receivers: link_bench scale $args"
for n in "${counts[@]}"; do
  # shellcheck disable=SC2086
  "$lb" scale --streams "$n" --seconds "$seconds" --profile 2 $args 2>/dev/null |
    awk -v n="$n" '
      /^RESULT scale/ { for (i = 3; i <= NF; i++) { split($i, kv, "="); s[kv[1]] = kv[2] } }
      /^RESULT profile/ { for (i = 3; i <= NF; i++) { split($i, kv, "="); p[kv[1]] = kv[2] } }
      END {
        printf "%4d streams: %7d underflows (%d streams) %6d overflows %7d kernel drops; " \
               "receiving Pd %.3f CPU-s/s (%.2f ms/s per stream), %s selects/s, %s sleeps/s\n",
               n, s["underflows"], s["receivers_hit"], s["overflows"], s["drops"], s["rx_cpu"],
               s["rx_cpu_per_stream_ms"], p["select_per_s"], p["sleeps_per_s"]
      }'
done
