#!/usr/bin/env bash
# Linux ARM64, built and tested on a Debian x86-64 machine:
#   1. installs what is missing (as root: the aarch64 cross compiler, qemu's user-mode
#      emulation, the arm64 multiarch development packages);
#   2. unpacks Debian's arm64 Pd, with the arm64 libraries it needs that the machine does not
#      have, into a cache outside the clone (never installed: that would replace the amd64 pd);
#   3. cross-builds the four plug-ins and the Pd-free tests (cmake/toolchain-aarch64.cmake);
#   4. runs the Pd-free tests under qemu;
#   5. runs the Pd-level tests of a native build against the emulated arm64 Pd with the arm64
#      plug-ins (the harness's VASH_PD, VASH_PD_PLUGINS, VASH_PD_PLUGIN_SUFFIX).
# Exits non-zero when a stage fails; prints each stage's time.
#
# Usage: scripts/cross/arm64.sh [native-build-dir]
#   native-build-dir: the native tree whose Pd-level test programs drive the emulated Pd
#                     (default $VASH_NATIVE_BUILD, else build/); built when it is missing.
# Environment: VASH_ARM64_BUILD (the cross tree, default build-arm64/), VASH_HOST_CACHE (the
#   host cache, default ~/.cache/vash-hosts), VASH_JOBS (default: the processor count).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
native=${1:-${VASH_NATIVE_BUILD:-$here/build}}
cross=${VASH_ARM64_BUILD:-$here/build-arm64}
cache=${VASH_HOST_CACHE:-$HOME/.cache/vash-hosts}
jobs=${VASH_JOBS:-$(nproc)}
start=$SECONDS

say() { echo "arm64: $*"; }
die() { echo "arm64: $*" >&2; exit 1; }
stage() {
  local name=$1 t=$SECONDS
  shift
  say "$name ..."
  "$@"
  say "$name: $((SECONDS - t)) s"
}

# ---- 1. packages ----

# The cross build's own needs. The emulated Pd's runtime libraries are unpacked beside it
# (stage 2), so that nothing of the host's is replaced.
packages=(g++-aarch64-linux-gnu qemu-user-static cmake ninja-build googletest
          libsamplerate0-dev:arm64 libsodium-dev:arm64 libc6:arm64)
install_missing() {
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || die "missing ${missing[*]}: run as root to install them"
  say "installing ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# ---- 2. the arm64 Pd ----

host=""
libs=""
fetch_host() {
  local version
  version=$(apt-cache policy puredata-core:arm64 | awk '/Candidate:/ {print $2}')
  [ -n "$version" ] && [ "$version" != "(none)" ] || die "no puredata-core:arm64 in the package lists"
  host=$cache/pd-arm64-$version
  libs=$host/usr/lib/aarch64-linux-gnu
  if [ ! -x "$host/usr/bin/puredata" ]; then
    mkdir -p "$cache"
    local tmp debs
    tmp=$(mktemp -d "$cache/.pd-arm64.XXXXXX")
    # What installing it would bring: Pd and each arm64 library the machine lacks, as apt's
    # resolver picks them (a simulation: nothing is locked or installed).
    debs=$(apt-get -s -o Debug::NoLocking=1 install --no-install-recommends puredata-core:arm64 |
           awk '/^Inst [^ ]+:arm64 / {print $2}')
    say "unpacking $(echo $debs) into $host"
    (cd "$tmp" && apt-get download $debs 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
    for d in "$tmp"/*.deb; do dpkg -x "$d" "$tmp/root"; done
    rm -rf "$host"
    mv "$tmp/root" "$host"
    rm -rf "$tmp"
  fi
  # puredata is the real program (/usr/bin/pd is an alternatives link on an installed system).
  qemu-aarch64-static -E LD_LIBRARY_PATH="$libs" "$host/usr/bin/puredata" -version 2>&1 | grep -q '^Pd-' ||
    die "the arm64 Pd in $host does not start under qemu"
  say "host: $("qemu-aarch64-static" -E LD_LIBRARY_PATH="$libs" "$host/usr/bin/puredata" -version 2>&1 | head -n1)"
}

# ---- 3. the cross build ----

# The Pd-free test programs (the fuzzers' replays among them); the Pd-level ones run from the
# native tree (stage 5).
unit_targets=(test_stream_format test_realtime test_repeat_limiter test_socklib test_sender_core
              test_jitter_ring test_link_meter test_seek_texts test_seek_dialogue test_seek_hostile
              test_seek_crossing test_clock_follower test_latency_rule test_netfaults_units
              replay_ring replay_tester replay_announce replay_sockgets replay_nego_client
              replay_nego_server replay_sender)
build_cross() {
  local gtest=$cross/googletest
  if [ ! -f "$gtest/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$gtest" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
      -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-aarch64.cmake" \
      -DCMAKE_INSTALL_PREFIX="$gtest/install" >/dev/null
    cmake --build "$gtest" -j"$jobs" >/dev/null
    cmake --install "$gtest" >/dev/null
  fi
  local generator=(-G Ninja)
  [ -f "$cross/CMakeCache.txt" ] && generator=()
  cmake -S "$here" -B "$cross" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-aarch64.cmake" -DVASH_ARM64_LIBS="$libs" \
    -DCMAKE_PREFIX_PATH="$gtest/install" -DVASH_BENCH=OFF >/dev/null
  cmake --build "$cross" -j"$jobs" --target vash_plugins "${unit_targets[@]}"
  local f stripped
  stripped=$(mktemp)
  for f in "$cross"/pd/*; do
    aarch64-linux-gnu-strip -o "$stripped" "$f"
    say "$(basename "$f"): $(stat -c %s "$f") bytes, $(stat -c %s "$stripped") stripped"
  done
  rm -f "$stripped"
}

# ---- 4. the Pd-free tests under qemu ----

unit_regex="^PluginExports\$|^fuzz_replay\."
for t in "${unit_targets[@]}"; do
  [[ $t == replay_* ]] || unit_regex+="|^$t\."
done
# Left out under emulation, each with its reason:
unit_relaxed=(
  # qemu's socket() answers an unknown socket type with EINVAL where the kernel says
  # ESOCKTNOSUPPORT: the case checks the kernel's error text.
  'test_socklib\.GetConnection\.FailuresReturnMinusOneAndTheProcessGoesOn'
  # The follower's simulations run 30-40 times slower under emulation: its runs of 30 s to
  # 5 min of stream (2-5 s natively, 70-200 s here) run natively only, and of each table of
  # links and block sizes two rows run here.
  'test_clock_follower\.Follower/Smooth\.'
  'test_clock_follower\.Follower/Drift\.FiveMinutes'
  'test_clock_follower\.Follower/Drift\.ThePlainRingOnTheSameLinkRunsOutOrOver/[a-z_]*_(four_slots|card_periods)( |$)'
  'test_clock_follower\.Follower/Quality\.[A-Za-z]*/jittery_path( |$)'
  'test_clock_follower\.Follower/BlockSize\.[A-Za-z]*/(32|64|256|300|1024)( |$)'
)
unit_tests() {
  ctest --test-dir "$cross" -j"$jobs" --timeout 300 --repeat until-pass:2 --output-on-failure \
    -R "$unit_regex" -E "$(IFS='|'; echo "${unit_relaxed[*]}")"
}

# ---- 5. the Pd-level tests against the emulated Pd ----

# The rate change (two emulated Pds at 48 kHz, then 44.1 kHz) is left out: the emulated
# follower takes longer to settle at the new rate than the case waits on a busy machine, and
# has no ratio to show when the case reads it (it runs natively).
follower_more=":ResampleRate.*"
# <program under the native tree's tests/> <gtest filter>; a filter's negative part is what
# is left out under emulation, with the reason above it.
pd_level=(
  "sender/test_vashtx_pd *"
  "sender/test_vashtx_netns *"
  "receiver/test_vashrx_pd *"
  "receiver/test_vashrx_auto *"
  "receiver/test_vashrx_e2e *"
  "receiver/test_vashrx_latency *"
  "latency/test_vashlat_pd *"
  # A native flood of hostile connections outruns the emulated negotiation server: the pairing
  # bound (12 s) is counted at native speed.
  "discovery/test_vashseek_pd *-VashseekPd.HostilePeersDoNotDelayAPairing"
  # qemu keeps about 280 kB of every thread a program starts (300 empty threads: 84 MB under
  # qemu, 0.1 MB natively), so the cycles of the classes with workers grow the resident size.
  "churn/test_churn *-Churn.SenderConnectsAndStreams:Churn.TesterMeasuresItself:Churn.DiscoverySearchesAndNegotiates"
  # The second ring of the two-clock run under load: the emulated Pd misses ticks when the
  # machine is busy (the default ring's run and the rate change stay).
  "follower/test_follower_pd *-*TwoClocksUnderLoad*/eight_slots_threshold_3$follower_more"
  "netfaults/test_netfaults_pd *"
  # The install and package cases install and pack the native tree (x86-64 plug-ins); the help
  # patches open with the arm64 plug-ins.
  "help/test_help_install Vash/HelpPatch.*"
  "tools/test_vashcat_pd *"
  "tools/test_vashcat_seek *"
  "tools/test_vash_dissector *"
)
# Not run here: test_ship_samplerate checks the native tree's probe plug-in and package;
# the JACK bed counts stalls of real audio periods over 45 s a case (timing).

ensure_native() {
  if [ ! -f "$native/CMakeCache.txt" ]; then
    "$here/scripts/setup.sh" "$native"
  fi
  local targets=() entry
  for entry in "${pd_level[@]}"; do
    entry=${entry%% *}
    # vashcat and its tests are built only where libsndfile is.
    [[ $entry == tools/* ]] && ! grep -q '^SNDFILE_FOUND:INTERNAL=1' "$native/CMakeCache.txt" && continue
    targets+=("$(basename "$entry")")
  done
  cmake --build "$native" -j"$jobs" --target "${targets[@]}" >/dev/null
}

# One program of the selection, its output in <logs>/<program>.log.
run_program() {
  local prog=$1 filter=$2 logs=$3
  "$prog" --gtest_filter="$filter" > "$logs/$(basename "$prog").log" 2>&1 || true
}

# The names of the failed cases in a gtest log, joined for --gtest_filter.
failed_cases() {
  awk '/^\[  FAILED  \] / {n = $4; sub(/,$/, "", n); if (n !~ /^[0-9]+$/) print n}' "$1" |
    sort -u | paste -sd: -
}

pd_level_tests() {
  export VASH_PD="qemu-aarch64-static -E LD_LIBRARY_PATH=$libs $host/usr/bin/puredata"
  export VASH_PD_PLUGINS=$cross/pd
  export VASH_PD_PLUGIN_SUFFIX=.pd_linux
  local logs=$cross/pd-level
  rm -rf "$logs"
  mkdir -p "$logs"
  # Each program runs its cases one after another; a few programs at a time, since every
  # emulated Pd keeps a core busy.
  local slots=$(( jobs / 3 > 1 ? jobs / 3 : 1 )) running=0 entry prog
  for entry in "${pd_level[@]}"; do
    prog=$native/tests/${entry%% *}
    [ -x "$prog" ] || { say "not built, left out: ${entry%% *}"; continue; }
    if [ "$running" -ge "$slots" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    run_program "$prog" "${entry#* }" "$logs" &
    running=$((running + 1))
  done
  wait
  # A case that failed runs once more, alone: the emulated Pds of the programs beside it can
  # make a real-time case miss; a fault that is there fails both times.
  local status=0 log failed passed=0 skipped=0 lost=0 name
  for entry in "${pd_level[@]}"; do
    prog=$native/tests/${entry%% *}
    log=$logs/$(basename "$prog").log
    [ -f "$log" ] || continue
    if ! grep -q '^\[  PASSED  \]' "$log" && ! grep -q '^\[  FAILED  \]' "$log"; then
      say "FAILED $(basename "$prog"): no result (see $log); its end:"
      tail -n 40 "$log" | sed 's/^/  | /'
      status=1
      lost=$((lost + 1))
      continue
    fi
    passed=$((passed + $(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?.*/\1/p' "$log" | head -n1)))
    skipped=$((skipped + $(grep -c '^\[  SKIPPED \] .* (' "$log" || true)))
    failed=$(failed_cases "$log")
    [ -z "$failed" ] && continue
    say "$(basename "$prog"): once more, alone: $failed"
    if "$prog" --gtest_filter="$failed" > "$log.again" 2>&1; then
      passed=$((passed + $(tr ':' '\n' <<< "$failed" | wc -l)))
    else
      status=1
      [ -n "$(failed_cases "$log.again")" ] || { say "FAILED $(basename "$prog"): no result the second time (see $log.again)"; lost=$((lost + 1)); }
      for name in $(failed_cases "$log.again" | tr ':' ' '); do
        say "FAILED $(basename "$prog"): $name (see $log.again)"
        lost=$((lost + 1))
      done
      # What a second failure printed, so that a CI log shows it.
      sed -n '/^\[ RUN      \]/,$p' "$log.again" | tail -n 60 | sed 's/^/  | /'
    fi
  done
  say "Pd-level tests: $passed passed, $lost failed, $skipped skipped"
  return $status
}

stage "packages" install_missing
stage "arm64 Pd" fetch_host
stage "cross build" build_cross
stage "Pd-free tests under qemu" unit_tests
stage "native test programs" ensure_native
stage "Pd-level tests against the arm64 Pd" pd_level_tests
say "all stages: $((SECONDS - start)) s"
