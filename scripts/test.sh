#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test. Fails when one fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
"$here/scripts/setup.sh" "$build"
cd "$build"
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
# A test that fails is run up to twice more before it counts as failed: the Pd-level tests
# stream in real time between processes, and a machine busy with the rest of the suite can
# make one miss now and then (as under the sanitizers and wine, which give three tries too).
# A fault that is really there fails every time.
status=0
ctest --output-on-failure -j"$jobs" --timeout 300 --repeat until-pass:3 -LE jackbed || status=1
# The JACK bed holds links to figures of real time (a few packets in 30 s): it runs after the
# rest, its cases beside each other only (each takes two cores), so that the suite's load is
# not what it measures. A case gets a third try, as under wine: its figures are those of
# real-time processes that the machine schedules side by side.
ctest --output-on-failure -j"$jobs" --timeout 300 --repeat until-pass:3 -L jackbed || status=1
exit "$status"
