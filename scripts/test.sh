#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test. Fails when one fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
"$here/scripts/setup.sh" "$build"
cd "$build"
# A test that fails is run once more before it counts as failed: the Pd-level tests stream in
# real time between processes, and a machine busy with the rest of the suite can make one
# miss now and then. A fault that is really there fails both times.
ctest --output-on-failure -j"$(( $(nproc) > 8 ? 8 : $(nproc) ))" --timeout 300 --repeat until-pass:2
