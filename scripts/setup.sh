#!/usr/bin/env bash
# Installs what the build, the tests and the demo need (Debian), then configures and builds.
# (jackd2: the tests' bed with real audio periods runs two JACK servers on the dummy back end.)
# (libspeexdsp-dev, libsoxr-dev: the converters bench/bench_resamplers measures beside libsamplerate.)
# Usage: scripts/setup.sh [build-dir]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}

packages=(build-essential cmake puredata-core puredata-dev googletest libgtest-dev libgmock-dev
          libbenchmark-dev libsamplerate0-dev iproute2 zip unzip pkg-config libsndfile1-dev tshark
          libsodium-dev clang libclang-rt-14-dev jackd2 espeak-ng libspeexdsp-dev libsoxr-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
