#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test. Fails when one fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
"$here/scripts/setup.sh" "$build"
cd "$build"
ctest --output-on-failure -j"$(( $(nproc) > 8 ? 8 : $(nproc) ))" --timeout 300
