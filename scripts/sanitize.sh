#!/usr/bin/env bash
# Sanitizer runs of the plug-ins inside the real host, each in a build tree of its own:
#   asan: everything built with AddressSanitizer + UndefinedBehaviorSanitizer (-DVASH_ASAN=ON,
#         build-asan/), then the whole test suite (unit tests, fuzz replays and every Pd-level
#         test) with the runtimes preloaded into each pd the tests start, all but the JACK
#         bed's (it holds links to figures of real time, which under the sanitizers' slowdown
#         it would not measure; its streams run through the plug-in code that the other
#         Pd-level tests run);
#   tsan: everything built with ThreadSanitizer (-DVASH_TSAN=ON, build-tsan/), then the tests
#         of every object that starts threads, in their cores and in real Pd: the sender's and
#         the tester's connection workers (vashtx~, vashlat~), all of discovery (vashseek and
#         its dialogue), vashcat's discovery lister, and the churn of every class.
# Every report of a sanitizer (also one from a pd whose test did not notice) is kept in the
# tree's sanitizer-logs/ and fails the run, as does any failing test.
# Usage: scripts/sanitize.sh [asan|tsan]...   (default: both; SANITIZE_JOBS=n for ctest -j)
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(asan tsan)
ncpu=$(nproc)
jobs=${SANITIZE_JOBS:-$(( ncpu > 8 ? 8 : ncpu ))}
runtime() { readlink -f "$(g++ -print-file-name="$1")"; }

# Tests of the objects that start threads (ctest names begin with the test program's).
tsan_tests='^(test_sender_core|test_vashtx_pd|test_vashtx_netns|test_latency_rule|test_vashlat_pd|test_seek_dialogue|test_vashseek_pd|test_vashcat_seek|test_realtime|test_churn)\.'
# Cases that measure a time bound: ThreadSanitizer slows every thread several times over, so
# there they would measure the sanitizer. The plain suite checks their bounds; their threads
# are the ones the other discovery cases run under the sanitizer.
tsan_timed='HostilePeersDoNotDelayAPairing'

summary=()
reports_total=0
status=0

# build <tree> <cmake option>
build() {
  cmake -S "$here" -B "$1" "-D$2=ON" -DVASH_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build "$1" -j"$ncpu" >"$1/build.log" 2>&1 || {
      tail -n 40 "$1/build.log"
      return 1
    }
}

# check_reports <name> <logs>: prints and counts the sanitizer reports left in <logs> (a
# file that only lists the suppressions used is none).
check_reports() {
  local n files
  files=$(grep -lE 'ERROR: (Address|Leak)Sanitizer|runtime error:|WARNING: ThreadSanitizer|ThreadSanitizer: ' \
            "$2"/* 2>/dev/null)
  n=$(printf '%s' "$files" | grep -c . || true)
  if [ "$n" -gt 0 ]; then
    echo "sanitize: $1: $n sanitizer report(s):"
    for f in $files; do
      echo "--- $f"
      head -n 60 "$f"
    done
  fi
  reports_total=$((reports_total + n))
  return "$(( n > 0 ))"
}

# run_ctest <name> <tree> <ctest args>...: the tests, their summary line kept for the end.
run_ctest() {
  local name=$1 tree=$2 out rc
  shift 2
  out="$tree/ctest.log"
  # A test that measures time in a real-time host may miss under the sanitizers' slowdown
  # on a loaded machine; it gets two more tries. Sanitizer reports count whatever the tries.
  (cd "$tree" && ctest --output-on-failure -j"$jobs" --timeout 300 --repeat until-pass:3 "$@") \
    >"$out" 2>&1
  rc=$?
  # Failures in full, then the summary.
  sed -n '/The following tests FAILED/,$p;/\*\*\*Failed\|\*\*\*Exception\|\*\*\*Timeout/p' "$out" | head -n 60
  local line
  line=$(grep -E '^[0-9]+% tests passed' "$out" | tail -n1)
  echo "sanitize: $name: ${line:-no summary (see $out)}"
  summary+=("$name: ${line:-no summary}")
  return $rc
}

for run in "${runs[@]}"; do
  start=$SECONDS
  case $run in
    asan)
      tree=$here/build-asan
      echo "sanitize: asan: building $tree"
      if ! build "$tree" VASH_ASAN; then status=1; summary+=("asan: build failed"); continue; fi
      logs=$tree/sanitizer-logs
      rm -rf "$logs" && mkdir -p "$logs"
      # pd's own leaks (it frees nothing at quit) are not ours to report.
      printf 'leak:resizebytes\n' >"$tree/lsan.supp"
      VASH_PD_PRELOAD="$(runtime libasan.so) $(runtime libubsan.so)" \
      ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1" \
      LSAN_OPTIONS="suppressions=$tree/lsan.supp" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan" \
        run_ctest asan "$tree" -LE "tsan|jackbed" || status=1
      check_reports asan "$logs" || status=1
      ;;
    tsan)
      tree=$here/build-tsan
      echo "sanitize: tsan: building $tree"
      if ! build "$tree" VASH_TSAN; then status=1; summary+=("tsan: build failed"); continue; fi
      logs=$tree/sanitizer-logs
      rm -rf "$logs" && mkdir -p "$logs"
      VASH_PD_PRELOAD="$(runtime libtsan.so)" \
      TSAN_OPTIONS="log_path=$logs/tsan:halt_on_error=1:second_deadlock_stack=1" \
        run_ctest tsan "$tree" -R "$tsan_tests" -E "$tsan_timed" || status=1
      check_reports tsan "$logs" || status=1
      ;;
    *)
      echo "sanitize: unknown run '$run' (asan or tsan)" >&2
      exit 2
      ;;
  esac
  echo "sanitize: $run took $((SECONDS - start)) s"
done

for s in "${summary[@]}"; do echo "sanitize: result: $s"; done
echo "sanitize: $reports_total sanitizer report(s)"
exit $status
