#!/usr/bin/env bash
# What conceal 1 gains over silence-filling at 2 % and 5 % packet loss, for a sine, a chord and
# speech (espeak-ng): each signal through the receiver's own ring (follow 1, 128-frame float
# packets, 64-frame blocks) with the same random losses once with conceal 0 and once with
# conceal 1; prints the SNR against the sent signal both ways and the loudest fill against the
# audio around it. The losses are drawn in the process (build/bench/conceal_snr), not on a
# network: the numbered signal of scripts/netfaults.sh cannot carry a sound file.
#
#   bench/conceal.sh [build folder] [conceal_snr options: --seconds S --seeds N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
if ! command -v espeak-ng >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y -qq --no-install-recommends espeak-ng
fi
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target conceal_snr >/dev/null
speech=$(mktemp /tmp/vash-speech-XXXXXX.wav)
trap 'rm -f "$speech"' EXIT
espeak-ng -w "$speech" "The quick brown fox jumps over the lazy dog. Audio between machines \
that just works, with low latency and no surprises. Musicians patch in Pure Data, and the \
network carries their sound from one room to another. A lost packet is filled from the audio \
before it, instead of a click of silence."
"$build/bench/conceal_snr" --speech "$speech" "$@"
