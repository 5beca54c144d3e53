#!/usr/bin/env bash
# Headless demo: one Pd process sends a two-channel tone with vashtx~ over loopback UDP to a
# vashrx~ in a second Pd process; both capture what they sent or played, and the script
# reports what arrived and how it compares with what was sent. Then a vashlat~ pair measures
# the latency of a loopback link, and (as root) two vashseek objects on two namespaced hosts
# find each other by tag and link up.
#
# Usage: scripts/demo.sh [float|16bit|8bit]   (default 16bit)
# Installs and builds first (scripts/setup.sh; its output goes to build/demo-setup.log). After
# the build it takes about 17 seconds as root, about 10 without (no discovery scene).
# The Pd processes run at real-time priority (SCHED_FIFO through chrt) where the system allows
# it, at normal priority otherwise. Every scene runs even when one before it failed; the end of
# the report names the scenes that failed and why, and the script then exits 1.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
format=${1:-16bit}
case "$format" in
  float) step=0 ;;
  16bit) step=0.0000305185 ;;
  8bit) step=0.0078125 ;;
  *) echo "usage: $0 [float|16bit|8bit]" >&2; exit 2 ;;
esac

# Installing and building print a lot: keep it in a log and show one progress line.
mkdir -p "$build"
setup_log="$build/demo-setup.log"
echo "vash demo: installing what is missing and building (log: $setup_log) ..."
if ! "$here/scripts/setup.sh" "$build" >"$setup_log" 2>&1; then
  echo "vash demo: setup failed; the end of $setup_log:" >&2
  tail -n 30 "$setup_log" >&2
  exit 1
fi

work=$(mktemp -d /tmp/vash-demo-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# A UDP port nobody is bound to.
port=0
for _ in $(seq 1 50); do
  p=$(( 40000 + RANDOM % 20000 ))
  if ! ss -Huan "sport = :$p" 2>/dev/null | grep -q .; then port=$p; break; fi
done
[ "$port" -ne 0 ] || { echo "demo: no free UDP port found" >&2; exit 1; }

# Real-time priority where the system allows it (as root, or with an rtprio limit): a Pd that
# the machine preempts for a few milliseconds sends or plays its packets in a burst. Pd's own
# -rt is not used: it would also start its watchdog.
rt=()
if chrt -f 10 true >/dev/null 2>&1; then rt=(chrt -f 10); fi
failed=()  # "scene: why" of every scene that failed

# Receiver: a start-up threshold of two packets (reset 0.5) and its port at load, captures 2 s of both outlets from 1.5 s on, reports, quits.
cat > "$work/rx.pd" <<EOF
#N canvas 0 0 700 500 12;
#X obj 10 10 loadbang;
#X msg 10 40 \; pd dsp 1;
#X msg 10 70 reset 0.5 \, port $port;
#X obj 10 100 vashrx~ 2;
#X obj 300 10 table rx0 88200;
#X obj 300 40 table rx1 88200;
#X obj 10 200 tabwrite~ rx0;
#X obj 150 200 tabwrite~ rx1;
#X obj 150 40 delay 1500;
#X obj 150 70 delay 3700;
#X msg 10 300 write -wave -bytes 4 $work/rx.wav rx0 rx1;
#X obj 10 330 soundfiler;
#X obj 10 360 print saved;
#X obj 150 130 print info;
#X obj 300 300 delay 300;
#X msg 300 330 \; pd quit;
#X obj 150 100 t b b;
#X connect 0 0 1 0;
#X connect 0 0 2 0;
#X connect 2 0 3 0;
#X connect 0 0 8 0;
#X connect 0 0 9 0;
#X connect 3 0 6 0;
#X connect 3 1 7 0;
#X connect 8 0 6 0;
#X connect 8 0 7 0;
#X connect 8 0 3 0;
#X connect 9 0 16 0;
#X connect 16 1 3 0;
#X connect 16 0 10 0;
#X connect 10 0 11 0;
#X connect 11 0 12 0;
#X connect 3 3 13 0;
#X connect 16 0 14 0;
#X connect 14 0 15 0;
EOF

# Sender: 440 Hz with a vibrato of 20 Hz at 2 Hz (so that no stretch of it repeats) and
# 660 Hz; connects after 0.3 s, captures its inputs from 1.2 s to 3.7 s.
cat > "$work/tx.pd" <<EOF
#N canvas 0 0 700 500 12;
#X obj 10 10 loadbang;
#X msg 10 40 \; pd dsp 1;
#X obj 10 70 delay 300;
#X msg 10 100 format $format \, connect localhost $port;
#X obj 10 250 vashtx~ 2;
#X obj 200 100 osc~ 440;
#X obj 300 100 osc~ 660;
#X obj 200 130 *~ 0.5;
#X obj 300 130 *~ 0.25;
#X obj 450 10 table tx0 110250;
#X obj 450 40 table tx1 110250;
#X obj 200 200 tabwrite~ tx0;
#X obj 330 200 tabwrite~ tx1;
#X obj 450 70 delay 1200;
#X obj 450 100 delay 3900;
#X msg 10 330 write -wave -bytes 4 $work/tx.wav tx0 tx1;
#X obj 10 360 soundfiler;
#X obj 10 390 print saved;
#X obj 450 130 delay 200;
#X msg 450 160 \; pd quit;
#X obj 10 280 print state;
#X obj 200 10 osc~ 2;
#X obj 200 40 *~ 20;
#X obj 200 70 +~ 440;
#X connect 0 0 1 0;
#X connect 0 0 2 0;
#X connect 2 0 3 0;
#X connect 3 0 4 0;
#X connect 5 0 7 0;
#X connect 6 0 8 0;
#X connect 7 0 4 0;
#X connect 8 0 4 1;
#X connect 7 0 11 0;
#X connect 8 0 12 0;
#X connect 0 0 13 0;
#X connect 13 0 11 0;
#X connect 13 0 12 0;
#X connect 0 0 14 0;
#X connect 14 0 15 0;
#X connect 15 0 16 0;
#X connect 16 0 17 0;
#X connect 14 0 18 0;
#X connect 18 0 19 0;
#X connect 4 0 20 0;
#X connect 21 0 22 0;
#X connect 22 0 23 0;
#X connect 23 0 5 0;
EOF

pd_args=(-nogui -nosound -nrt -noprefs -stderr -sleepgrain 1 -path "$build/pd")

# Scene 1: the tones from one Pd process to the other. Returns 1 with $why set on failure.
audio_scene() {
if ! g++ -O2 -std=c++17 -o "$work/compare" "$here/scripts/demo_compare.cpp"; then
  why="scripts/demo_compare.cpp did not compile"
  return 1
fi
timeout 20 "${rt[@]}" pd "${pd_args[@]}" -open "$work/rx.pd" 2> "$work/rx.log" &
pids+=($!)
# Wait (bounded) until the receiver holds its port, then start the sender.
for _ in $(seq 1 100); do
  ss -Huan "sport = :$port" 2>/dev/null | grep -q . && break
  sleep 0.05
done
timeout 20 "${rt[@]}" pd "${pd_args[@]}" -open "$work/tx.pd" 2> "$work/tx.log" &
pids+=($!)
status=0
wait "${pids[0]}" || status=$?
wait "${pids[1]}" || status=$?
pids=()
if [ "$status" -ne 0 ] || ! grep -q '^saved:' "$work/rx.log" || ! grep -q '^saved:' "$work/tx.log"; then
  echo "demo: a Pd process failed (status $status)" >&2
  echo "--- receiver ---" >&2; cat "$work/rx.log" >&2
  echo "--- sender ---" >&2; cat "$work/tx.log" >&2
  why="a Pd process failed (status $status)"
  return 1
fi

value() {  # value SELECTOR first|last
  grep "^info: $1 " "$work/rx.log" | { if [ "$2" = first ]; then head -1; else tail -1; fi; } |
    cut -d' ' -f3
}
num() { local v; v=$(value "$@"); echo "${v:-0}"; }  # a count, 0 when the report lacks it
echo
echo "vash demo: 440 Hz (with vibrato) and 660 Hz sent as '$format' from one Pd process to another (UDP port $port)${rt[*]:+, at real-time priority}"
echo "  sender:   $(grep -m1 '^vashtx~: connected' "$work/tx.log" || echo 'not connected')"
echo "  received: $(value channels last) channels, format $(value format last)," \
  "$(value framesize last) bytes per packet, bitrate $(value bitrate last) kbit/s"
echo "  underflows: $(value underflow first) during start-up, $(( $(num underflow last) - $(num underflow first) )) while capturing;" \
  "overflows: $(value overflow last); average queue $(value average last) packets"
echo "  errors on the receiver's console: $(grep -c '^error' "$work/rx.log" || true)"
echo "  received against sent (2 s of each channel):"
# Every break in what was played must be one the receiver counted while the capture ran.
local under=$(( $(num underflow last) - $(num underflow first) ))
local over=$(( $(num overflow last) - $(num overflow first) ))
if "$work/compare" "$work/tx.wav" "$work/rx.wav" "$step" "$under" "$over"; then
  echo "vash demo: audio OK"
else
  echo "vash demo: the received audio differs from what was sent" >&2
  why="the received audio differs from what was sent (see the lines above)"
  return 1
fi
}
why=""
audio_scene || failed+=("audio: $why")

# The other scenes are scripts of their own: each runs (at real-time priority where allowed)
# whatever happened before, and its last line says why when it fails.
run_scene() {  # run_scene NAME SCRIPT ARGS...
  local name=$1 status=0
  shift
  BUILD_DIR="$build" "${rt[@]}" "$@" 2>&1 | tee "$work/$name.out" || status=$?
  if [ "$status" -ne 0 ]; then
    failed+=("$name: $(tail -n 1 "$work/$name.out") (exit status $status)")
  fi
}

# The latency of a link, measured by a vashlat~ pair.
echo
run_scene latency "$here/scripts/demo_latency.sh" 4

# Discovery needs network namespaces, so root.
echo
if [ "$(id -u)" -eq 0 ]; then
  run_scene discovery "$here/scripts/demo_discovery.sh"
else
  echo "vash demo: discovery part skipped (it makes network namespaces: run as root to see it)"
fi

echo
if [ ${#failed[@]} -eq 0 ]; then
  echo "vash demo: every scene OK"
else
  echo "vash demo: ${#failed[@]} scene(s) FAILED:" >&2
  for f in "${failed[@]}"; do echo "  $f" >&2; done
  exit 1
fi
