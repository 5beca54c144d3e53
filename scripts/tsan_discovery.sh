#!/usr/bin/env bash
# Builds the discovery core and its tests with the thread sanitizer and runs the cases that
# drive every worker: the create / search / free cycle, stopping in each blocking state and
# replacing a waiting search, and the hostile peers and the pairing secret (every case of
# test_seek_hostile: the server's waiting room, the back-offs, both sides proving the
# secret), and two or three objects on hosts of a namespaced LAN that want each other at
# the same time (test_seek_crossing: one negotiation or link at a time). Any report of the
# sanitizer fails the run.
# Usage: scripts/tsan_discovery.sh [build-dir]   (default: build-tsan; needs root)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-tsan}

cmake -S "$here" -B "$build" -DVASH_TSAN=ON -DVASH_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  >/dev/null
cmake --build "$build" --target test_seek_dialogue test_seek_hostile test_seek_crossing \
  -j"$(nproc)" >/dev/null

dir="$build/tests/discovery"
cases=()
for t in CreateSearchFreeCycle StopReturnsPromptlyInEveryBlockingState NewSearchReplacesAWaitingOne \
         EveryNegotiationReadGivesUpOnASilentPeer SearchSkipsItsOwnReplyAndFindsThePeer \
         ClientHappyPathAndHeartbeat ServerHappyPathAndHeartbeat SearchFindsPeerAndNegotiates \
         ClientRefusedAtTheStartWithdrawsWithoutBackOff; do
  cases+=("test_seek_dialogue:SeekDialogue.$t")
done
for t in SeekBounds.ALongLineEndsTheNegotiationAtOnce SeekBounds.AtMostFourConnectionsWaitAndEachGivesUp \
         SeekBounds.ConnectsGiveUpAfterTheirTimeOut SeekBounds.EndlessNegotiationsEnd \
         SeekBounds.AFailedPeerCostsAShortBackOff SeekSecret.AnnouncementsCarryAProofAndNeverTheSecret \
         SeekSecret.StrangersNeverGetAConnect SeekSecret.StrangersAnnouncementsAreIgnoredWithOneLine \
         SeekSecret.TheSameSecretPairsAsBefore SeekSecret.WithoutASecretTheWireIsUnchanged; do
  cases+=("test_seek_hostile:$t")
done
for t in SeekCrossing.TheServerAdmitsByTheRule SeekCrossing.ALinkedObjectRefusesNewcomers \
         SeekCrossing/SeekCrossingRounds.ObjectsStartedTogetherPairOnce/BothWant \
         SeekCrossing/SeekCrossingRounds.ObjectsStartedTogetherPairOnce/BothWantWithASecret; do
  cases+=("test_seek_crossing:$t")
done
status=0
# One process per case, as ctest runs them: each moves into a private network of its own.
for c in "${cases[@]}"; do
  bin="$dir/${c%%:*}"
  t="${c#*:}"
  log="$build/tsan-${t//\//_}.log"
  if TSAN_OPTIONS="halt_on_error=1 exitcode=66" timeout 120 "$bin" \
       --gtest_filter="$t" >"$log" 2>&1; then
    echo "tsan ok   $t"
  else
    echo "tsan FAIL $t (log: $log)"
    grep -m1 -A20 'WARNING: ThreadSanitizer' "$log" || tail -n 20 "$log"
    status=1
  fi
done
exit $status
