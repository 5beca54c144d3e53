#!/usr/bin/env bash
# Runs a vashlat~ pair headless on loopback for a few seconds and prints the latency it
# measures: a measuring tester (argument 1) sends a tone to an echo tester (argument 2) in a
# second Pd process, which sends it straight back.
#
#   scripts/demo_latency.sh [seconds]     (default 4; BUILD_DIR, PORT_A and PORT_B override)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
secs=${1:-4}
# A UDP port nobody is bound to (other than $1).
free_port() {
  for _ in $(seq 1 50); do
    local p=$(( 40000 + RANDOM % 20000 ))
    if [ "$p" != "${1:-}" ] && ! ss -Huan "sport = :$p" 2>/dev/null | grep -q .; then
      echo "$p"; return 0
    fi
  done
  echo "demo: no free UDP port found" >&2
  return 1
}
port_a=${PORT_A:-$(free_port)}           # the measuring tester listens here for the stream back
port_b=${PORT_B:-$(free_port "$port_a")}  # the echo listens here
case $secs in '' | *[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;; esac
if [ "$secs" -lt 2 ] || [ "$secs" -gt 60 ]; then echo "seconds: 2 to 60" >&2; exit 2; fi

# The plug-ins' file extension, as the build's cache names it (none before a first configure).
suffix=$(sed -n 's/^VASH_PLUGIN_SUFFIX:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [ -z "$suffix" ] || [ ! -f "$build/pd/vashlat~$suffix" ]; then
  cmake -S "$here" -B "$build" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target vashlat >/dev/null
fi
command -v pd >/dev/null || { echo "pd not found (install puredata-core)" >&2; exit 1; }

work=$(mktemp -d /tmp/vash-latency-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Echo: listen on B, send back to A.
cat >"$work/echo.pd" <<EOF
#N canvas 0 0 450 300 12;
#X obj 10 10 loadbang;
#X msg 10 40 port $port_b \, connect 127.0.0.1 $port_a;
#X obj 10 70 vashlat~ 2;
#X msg 200 40 \; pd dsp 1;
#X connect 0 0 1 0;
#X connect 0 0 3 0;
#X connect 1 0 2 0;
EOF

# Measuring tester: a 441 Hz tone on both channels; its latency outlet is sampled once a
# second and printed as "vashlat-demo: <seconds>".
cat >"$work/measure.pd" <<EOF
#N canvas 0 0 450 300 12;
#X obj 10 10 loadbang;
#X msg 10 40 port $port_a \, connect 127.0.0.1 $port_b;
#X obj 10 100 vashlat~ 1;
#X msg 200 40 \; pd dsp 1;
#X obj 200 70 osc~ 441;
#X obj 10 160 f;
#X obj 200 130 metro 1000;
#X obj 10 190 print vashlat-demo;
#X obj 200 100 delay 500;
#X connect 0 0 1 0;
#X connect 0 0 3 0;
#X connect 0 0 8 0;
#X connect 1 0 2 0;
#X connect 4 0 2 0;
#X connect 4 0 2 1;
#X connect 2 6 5 1;
#X connect 8 0 6 0;
#X connect 6 0 5 0;
#X connect 5 0 7 0;
EOF

pd_args=(-nogui -nosound -nrt -noprefs -stderr -sleepgrain 1 -path "$build/pd")
timeout -s TERM $((secs + 2)) pd "${pd_args[@]}" -open "$work/echo.pd" 2>"$work/echo.log" &
pids+=($!)
sleep 0.3
timeout -s TERM $((secs + 1)) pd "${pd_args[@]}" -open "$work/measure.pd" 2>"$work/measure.log" &
pids+=($!)
sleep "$secs"
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
wait 2>/dev/null || true

if grep -qE "couldn't create|error:" "$work/measure.log" "$work/echo.log"; then
  echo "vashlat~ demo failed:" >&2
  grep -hE "couldn't create|error:" "$work/measure.log" "$work/echo.log" >&2
  exit 1
fi

echo "vashlat~ latency demo: measuring tester on UDP port $port_a, echo on $port_b (loopback),"
echo "44100 Hz, block 64. The reading is seconds of round trip in whole packets of 256 frames:"
echo "1 packet reads as 256/44100 s = 5.8 ms."
awk '
  # Seconds of round trip in whole packets: a packet is 256 frames, whatever the block size.
  function packets(v) { return int(v * 44100 / 256 + 0.5) }
  /^vashlat-demo: / {
    v = $2 + 0; n++
    if (v > 0) { good[++g] = v; printf "  at %4.1f s  latency %.6f s  (%d packets)\n", n - 0.5, v, packets(v) }
    else if (v == 0) printf "  at %4.1f s  no stream back yet\n", n - 0.5
    else printf "  at %4.1f s  %g (the returned number is not older than the count)\n", n - 0.5, v
  }
  END {
    if (g == 0) { print "no latency measured"; exit 1 }
    for (i = 1; i <= g; i++) for (j = i + 1; j <= g; j++) if (good[j] < good[i]) { t = good[i]; good[i] = good[j]; good[j] = t }
    m = good[int((g + 1) / 2)]
    printf "measured latency: %.1f ms = %d packets (median of %d readings)\n", m * 1000, packets(m), g
  }' "$work/measure.log"
