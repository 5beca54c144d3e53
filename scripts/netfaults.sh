#!/usr/bin/env bash
# The figures of links over faulty networks: vashtx~ 8 -> a faulty path -> vashrx~ 8 in two
# Pd processes, each 64-frame block the receiver plays classed clean, silent or wrong against
# a numbered test signal, with follow 0 and follow 1 side by side; then two clocks 208 ppm
# apart with resample 0 and 1. Columns for messages the receiver does not take yet show n/a.
#
# Usage: scripts/netfaults.sh [options]
#   --build DIR          build folder (default: build)
#   --seconds S          seconds classed per run (default 10)
#   --drift-seconds S    length of each drift run (default 60; 300 for the five-minute goal)
#   --packets            faults hit whole packets instead of single datagrams
#   --both               the table for single datagrams, then for whole packets
#   --seed N             the proxy's seed (default 1)
#   --table-only | --drift-only
#   --plugins DIR        load these plug-ins instead of the build's
#   --kernel             (root) the same faults made by the kernel between two network
#                        namespaces instead of the proxy: nftables drops, vde_switch with
#                        wirefilter delays and duplicates
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build
seconds=10
drift_seconds=60
seed=1
kernel=0
both=0
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --drift-seconds) drift_seconds=$2; shift ;;
    --seed) seed=$2; shift ;;
    --packets) args+=(--packets) ;;
    --both) both=1 ;;
    --table-only|--drift-only) args+=("$1") ;;
    --plugins) args+=(--plugins "$2"); shift ;;
    --kernel) kernel=1 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "netfaults: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target vash_plugins netfaults_table >/dev/null
table=$build/tests/netfaults/netfaults_table

echo "netfaults: $(nproc) cores, $(id -un)$(chrt -f 10 true 2>/dev/null && echo ', Pd under SCHED_FIFO' || echo ', normal scheduling')"
echo

if [ "$kernel" = 0 ]; then
  common=(--seconds "$seconds" --seed "$seed" --drift-seconds "$drift_seconds" "${args[@]}")
  if [ "$both" = 1 ]; then
    "$table" "${common[@]}" --table-only
    echo
    "$table" "${common[@]}" --table-only --packets
    case " ${args[*]} " in *" --table-only "*) ;; *) echo; "$table" "${common[@]}" --drift-only ;; esac
  else
    "$table" "${common[@]}"
  fi
  exit 0
fi

# ---- --kernel: two namespaces, the sender's tap nfk0 and the receiver's tap nfk1, joined
# by a vde_switch (sender side) and a wirefilter (receiver side) that delays, reorders and
# duplicates frames; nftables in the receiver's namespace drops datagrams.
[ "$(id -u)" -eq 0 ] || { echo "netfaults: --kernel needs root (network namespaces)" >&2; exit 1; }
need=()
command -v nft >/dev/null || need+=(nftables)
command -v vde_switch >/dev/null && command -v wirefilter >/dev/null || need+=(vde2)
if [ ${#need[@]} -gt 0 ]; then
  echo "netfaults: installing ${need[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

tag=$$
nss=nfs$tag
nsr=nfr$tag
work=$(mktemp -d /tmp/vash-netfaults-XXXXXX)
tx_addr=10.79.0.1
rx_addr=10.79.0.2

stop_pidfile() {  # the process group whose leader's pid is in $1
  if [ -s "$1" ]; then kill -- "-$(cat "$1")" 2>/dev/null || kill "$(cat "$1")" 2>/dev/null || true; fi
  rm -f "$1"
}
cleanup() {
  stop_pidfile "$work/wirefilter.pid"
  stop_pidfile "$work/switch.pid"
  ip netns del "$nss" 2>/dev/null || true
  ip netns del "$nsr" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$nss"
ip netns add "$nsr"
for ns in "$nss" "$nsr"; do ip -n "$ns" link set lo up; done
ip -n "$nss" tuntap add nfk0 mode tap
ip -n "$nsr" tuntap add nfk1 mode tap
ip -n "$nss" addr add $tx_addr/24 dev nfk0
ip -n "$nsr" addr add $rx_addr/24 dev nfk1
ip -n "$nss" link set nfk0 up
ip -n "$nsr" link set nfk1 up
ip netns exec "$nss" vde_switch --daemon --hub --tap nfk0 --sock "$work/switch" \
  --pidfile "$work/switch.pid" </dev/null >"$work/switch.log" 2>&1

# wirefilter reads commands on its standard input and ends when it closes: feed it a sleep.
start_wire() {
  stop_pidfile "$work/wirefilter.pid"
  ip netns exec "$nsr" setsid -f sh -c \
    'echo $$ >"$0"; sw=$1; shift; sleep infinity | exec wirefilter -v "$sw:tap://nfk1" "$@"' \
    "$work/wirefilter.pid" "$work/switch" "$@" </dev/null >"$work/wirefilter.log" 2>&1
  # The path works once a TCP connection to a closed port is refused (rather than unanswered).
  local answer
  for _ in $(seq 20); do
    answer=$(ip netns exec "$nss" timeout 1 bash -c "exec 3<>/dev/tcp/$rx_addr/9" 2>&1 || true)
    case $answer in *refused*) return 0 ;; esac
    sleep 0.2
  done
  echo "netfaults: no path between the namespaces" >&2
  cat "$work/wirefilter.log" "$work/switch.log" >&2
  exit 1
}
loss_rule() {  # percent of the stream's datagrams the receiver's namespace drops
  ip netns exec "$nsr" nft delete table inet netfaults 2>/dev/null || true
  [ "$1" = 0 ] && return 0
  ip netns exec "$nsr" nft add table inet netfaults
  ip netns exec "$nsr" nft add chain inet netfaults input '{ type filter hook input priority 0 ; }'
  ip netns exec "$nsr" nft add rule inet netfaults input iifname nfk1 meta l4proto udp numgen random mod 100 lt "$1" drop
}

notes=$work/notes
: >"$notes"
row() {  # label, loss percent, ring slots, wirefilter options...
  local label=$1 loss=$2 slots=$3
  shift 3
  start_wire "$@"
  loss_rule "$loss"
  local cells=() f out first
  for f in 0 1; do
    # The run's first line on standard output is its three cells; what it or a tool under it
    # says on standard error goes to the notes, never into the table.
    out=$(timeout 120 "$table" --direct $rx_addr --tx-netns "$nss" --rx-netns "$nsr" --label "$label" \
            --seconds "$seconds" --slots "$slots" --reset 0.5 --follow $f "${args[@]}" 2>"$work/stderr") || true
    first=$(printf '%s\n' "$out" | head -n 1)
    case $first in
      *" | "*" | "*) cells+=("$first") ;;
      *) cells+=("failed | | ") ;;
    esac
    printf '%s\n' "$out" | tail -n +2 >>"$notes"
    if [ -s "$work/stderr" ]; then sed 's/^/    /' "$work/stderr" >>"$notes"; fi
  done
  echo "| $label | ${cells[0]} | ${cells[1]} |"
}

echo "Faults made by the kernel between two namespaces ($tx_addr -> $rx_addr, 1500-byte frames, so each"
echo "4 KiB payload travels as three fragments): vashtx~ 8 -> vashrx~ 8, float, 48000 Hz, $seconds s per run"
echo
echo "| fault | follow 0: clean | silent | wrong | follow 1: clean | silent | wrong |"
echo "|---|---|---|---|---|---|---|"
row "none" 0 0
row "loss 1 % (nftables)" 1 0
row "loss 5 % (nftables)" 5 0
row "duplicate 5 % (wirefilter, frames)" 0 0 -D 5
row "delay 20 ± 5 ms with reordering (wirefilter -N)" 0 16 -d 20+5 -N
echo
echo "Per run:"
cat "$notes"
