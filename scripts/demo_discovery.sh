#!/usr/bin/env bash
# Discovery demo: two Pd processes, each on its own host of a small private LAN (network
# namespaces on a bridge), find each other by tag with vashseek and wire their own vashrx~
# and vashtx~ from its outlets: audio then flows both ways with no address typed anywhere.
#
# alpha (tag keys) sends a 440 Hz sine at 0.2, beta (tag bass) a 660 Hz sine at 0.5; after
# 3 s alpha sends "search bass". The script prints the outlet messages of both and the level
# each side receives, and fails when a link or the audio is missing.
#
# Usage: scripts/demo_discovery.sh   (root: it creates and removes network namespaces).
# Builds first when the plug-ins are missing (scripts/setup.sh). Takes about ten seconds.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
[ "$(id -u)" -eq 0 ] || { echo "demo_discovery: needs root (ip netns)" >&2; exit 2; }
# The plug-ins' file extension, as the build's cache names it (none before a first configure).
suffix=$(sed -n 's/^VASH_PLUGIN_SUFFIX:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
for c in vashseek vashrx~ vashtx~; do
  [ -n "$suffix" ] && [ -f "$build/pd/$c$suffix" ] || { "$here/scripts/setup.sh" "$build"; break; }
done

tag=$$
sw=vdsw$tag
hosts=(vdh${tag}_a vdh${tag}_b)
addrs=(10.77.99.1 10.77.99.2)
names=(alpha beta)
work=$(mktemp -d /tmp/vash-demo-discovery-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for h in "${hosts[@]}"; do ip netns del "$h" 2>/dev/null || true; done
  ip netns del "$sw" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$sw"
ip -n "$sw" link add br0 type bridge
ip -n "$sw" link set br0 type bridge mcast_snooping 0
ip -n "$sw" link set br0 up
for i in 0 1; do
  h=${hosts[$i]}
  ip netns add "$h"
  ip -n "$sw" link add "p$i" type veth peer name eth0 netns "$h"
  ip -n "$sw" link set "p$i" master br0 up
  ip -n "$h" link set lo up
  ip -n "$h" addr add "${addrs[$i]}/24" dev eth0
  ip -n "$h" link set eth0 up
  ip -n "$h" route add 224.0.0.0/4 dev eth0   # the discovery group goes out on the LAN
done

# One host's patch: vashseek -> [vashrx~ 1] (port) and [vashtx~ 1] (connect); a sine into
# the sender; the receiver's level (env~, dB) is printed at 7 s, then Pd quits.
# $1 name, $2 tag, $3 frequency, $4 amplitude, $5 message to the vashseek at 3 s.
patch() {
  cat <<EOF
#N canvas 0 0 700 500 12;
#X obj 10 10 vashseek $1;
#X obj 10 200 vashrx~ 1;
#X obj 200 200 vashtx~ 1;
#X obj 10 40 print portout;
#X obj 200 40 print connout;
#X obj 400 10 loadbang;
#X msg 400 40 list $2;
#X msg 400 70 \; pd dsp 1;
#X obj 300 100 osc~ $3;
#X obj 300 130 *~ $4;
#X obj 10 250 env~ 16384;
#X obj 10 280 f;
#X obj 400 100 delay 3000;
#X msg 400 130 $5;
#X obj 400 160 delay 7000;
#X obj 10 310 print heard;
#X obj 400 190 delay 200;
#X msg 400 220 \; pd quit;
#X connect 0 0 1 0;
#X connect 0 1 2 0;
#X connect 0 0 3 0;
#X connect 0 1 4 0;
#X connect 5 0 6 0;
#X connect 5 0 7 0;
#X connect 6 0 0 0;
#X connect 8 0 9 0;
#X connect 9 0 2 0;
#X connect 1 0 10 0;
#X connect 10 0 11 1;
#X connect 5 0 12 0;
#X connect 12 0 13 0;
#X connect 13 0 0 0;
#X connect 5 0 14 0;
#X connect 14 0 11 0;
#X connect 11 0 15 0;
#X connect 14 0 16 0;
#X connect 16 0 17 0;
EOF
}
patch alpha keys 440 0.2 "search bass" > "$work/alpha.pd"
patch beta bass 660 0.5 "list bass" > "$work/beta.pd"

echo "demo_discovery: alpha ${addrs[0]} (tag keys) and beta ${addrs[1]} (tag bass), each in its own network namespace on one bridge"
echo "demo_discovery: alpha sends a 440 Hz sine at 0.2 (83.0 dB), beta a 660 Hz sine at 0.5 (91.0 dB); at 3 s alpha sends \"search bass\""
for i in 0 1; do
  timeout 15 ip netns exec "${hosts[$i]}" pd -nogui -nosound -nrt -noprefs -stderr \
    -sleepgrain 1 -path "$build/pd" -open "$work/${names[$i]}.pd" 2>"$work/${names[$i]}.log" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done
pids=()

ok=1
for i in 0 1; do
  n=${names[$i]}
  log="$work/$n.log"
  if grep -q "couldn't create" "$log"; then
    echo "$n: an object could not be created:"; grep "couldn't create" "$log"; ok=0
  fi
  grep -E '^(portout|connout): ' "$log" | sed -e "s/^portout: /$n: left outlet:  /" \
                                              -e "s/^connout: /$n: right outlet: /"
  grep -E '^vashseek: peer data' "$log" | sed "s/^/$n: /" || true
  heard=$(sed -n 's/^heard: //p' "$log" | tail -n 1)
  echo "$n: receives ${heard:-nothing} dB"
  grep -q '^portout: port ' "$log" && grep -q '^connout: connect ' "$log" || ok=0
  # A sine that arrived lies well above the silence Pd's env~ reports as 0.
  awk -v h="${heard:-0}" 'BEGIN { exit !(h > 70) }' || ok=0
done
if [ "$ok" -eq 1 ]; then
  echo "demo_discovery: ok: both sides linked by discovery, audio flows both ways"
else
  echo "demo_discovery: FAILED (logs kept in $work)"; KEEP=1; exit 1
fi
