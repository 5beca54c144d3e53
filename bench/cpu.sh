#!/usr/bin/env bash
# CPU of a 32-channel link, measured from outside, interleaved in one run:
#   ours     two Pd processes carrying 32 float channels (vashtx~ 32 -> vashrx~ 32, loopback)
#   bare     the same two patches without our objects
#   jack     two idle jackd servers on the dummy driver (48 kHz, 128 frames)
#   zita     the same servers with zita-j2n -> zita-n2j carrying 32 float channels
#   jacktrip the same servers with a JackTrip client -> server carrying 32 float channels
#            (32 channels one way; JackTrip has no one-way mode, so 1 channel comes back)
# Each figure is CPU-seconds per second of wall time, summed over the processes' threads
# (/proc/PID/task/*/schedstat); per kind the median over the rounds. What our objects add is
# the median over the rounds of ours - bare, each pair measured one after the other. A peer's
# link is counted the same way: its programs plus its two servers while it carries, less the
# same servers idle just before (jack), so that the servers' work for the link counts as the
# Pds' does and their idle cost does not.
#
#   bench/cpu.sh LINK_BENCH [ROUNDS] [SECONDS]
#
# Prints one "RESULT cpu-<kind> ..." line per kind, then notes. A peer that is not installed or
# does not start is skipped with a note. Ends every process it starts.
set -uo pipefail
link_bench=${1:?usage: bench/cpu.sh LINK_BENCH [ROUNDS] [SECONDS]}
rounds=${2:-3}
seconds=${3:-5}
export JACK_NO_AUDIO_RESERVATION=1
tmp=$(mktemp -d /tmp/vash-cpu-XXXXXX)
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.3
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# CPU seconds so far of the given pids, all threads.
cpu_of() {
  local total=0 f v
  for p in "$@"; do
    for f in /proc/"$p"/task/*/schedstat; do
      read -r v _ < "$f" 2>/dev/null || continue
      total=$((total + v))
    done
  done
  echo "$total"
}

# Load of the given pids over $seconds: CPU-s/s.
measure() {
  local a b t0 t1
  a=$(cpu_of "$@"); t0=$(date +%s%N)
  sleep "$seconds"
  b=$(cpu_of "$@"); t1=$(date +%s%N)
  awk -v a="$a" -v b="$b" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.5f", (b - a) / (t1 - t0) }'
}

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "" }'; }

notes=()
have_jack=1
command -v jackd >/dev/null || { have_jack=0; notes+=("jackd is not installed: zita-njbridge and JackTrip skipped"); }
have_zita=$have_jack; have_jt=$have_jack
command -v zita-j2n >/dev/null && command -v zita-n2j >/dev/null || { [ $have_jack = 1 ] && notes+=("zita-njbridge is not installed: skipped"); have_zita=0; }
command -v jacktrip >/dev/null || { [ $have_jack = 1 ] && notes+=("jacktrip is not installed: skipped"); have_jt=0; }

srv_a=vash-a-$$
srv_b=vash-b-$$
jack_pids=()
if [ $have_jack = 1 ]; then
  for s in $srv_a $srv_b; do
    jackd -r -n "$s" -d dummy -r 48000 -p 128 > "$tmp/$s.log" 2>&1 &
    pids+=($!); jack_pids+=($!)
  done
  for s in $srv_a $srv_b; do
    if ! jack_wait -s "$s" -w -t 10 > /dev/null 2>&1; then
      notes+=("jackd ($s) did not start: $(tail -1 "$tmp/$s.log"); zita-njbridge and JackTrip skipped")
      have_jack=0; have_zita=0; have_jt=0
      break
    fi
  done
fi

# Starts a peer (zita or jacktrip), measures it with the servers, stops it. Prints
# "<programs load> <servers load>" or nothing when it did not come up.
peer() {
  local kind=$1 port=$((41000 + RANDOM % 8000)) ok=0 p1 p2 i
  case $kind in
    zita)
      zita-n2j --jserv $srv_b --chan 1-32 127.0.0.1 $port > "$tmp/n2j.log" 2>&1 & p1=$!
      zita-j2n --jserv $srv_a --chan 32 --float 127.0.0.1 $port > "$tmp/j2n.log" 2>&1 & p2=$!
      pids+=($p1 $p2)
      for i in $(seq 50); do
        if JACK_DEFAULT_SERVER=$srv_b jack_lsp 2>/dev/null | grep -q 'zita-n2j:out_32' &&
           JACK_DEFAULT_SERVER=$srv_a jack_lsp 2>/dev/null | grep -q 'zita-j2n:in_32'; then ok=1; break; fi
        sleep 0.1
      done ;;
    jacktrip)
      JACK_DEFAULT_SERVER=$srv_b jacktrip -s -D --receivechannels 32 --sendchannels 1 -b 32 \
        -B $port -P $((port + 10)) > "$tmp/jts.log" 2>&1 & p1=$!
      JACK_DEFAULT_SERVER=$srv_a jacktrip -c 127.0.0.1 -D --sendchannels 32 --receivechannels 1 -b 32 \
        -B $((port + 10)) -P $port > "$tmp/jtc.log" 2>&1 & p2=$!
      pids+=($p1 $p2)
      for i in $(seq 50); do
        if grep -q 'Received Connection from Peer' "$tmp/jts.log" &&
           grep -q 'Received Connection from Peer' "$tmp/jtc.log"; then ok=1; break; fi
        sleep 0.1
      done ;;
  esac
  if [ $ok = 1 ] && kill -0 $p1 2>/dev/null && kill -0 $p2 2>/dev/null; then
    sleep 1
    local a b t0 t1 sa sb
    a=$(cpu_of $p1 $p2); sa=$(cpu_of "${jack_pids[@]}"); t0=$(date +%s%N)
    sleep "$seconds"
    b=$(cpu_of $p1 $p2); sb=$(cpu_of "${jack_pids[@]}"); t1=$(date +%s%N)
    awk -v a="$a" -v b="$b" -v sa="$sa" -v sb="$sb" -v t0="$t0" -v t1="$t1" \
      'BEGIN { printf "%.5f %.5f\n", (b - a) / (t1 - t0), (sb - sa) / (t1 - t0) }'
  fi
  kill $p1 $p2 2>/dev/null
  wait $p1 $p2 2>/dev/null
}

# What a peer's link adds: its programs' load plus what the servers spend beyond their idle
# load of this round.
link_added() {
  awk -v p="$1" -v s="$2" -v idle="${jack[-1]:-0}" 'BEGIN { printf "%.5f", p + s - idle }'
}

ours=(); bare=(); added=(); jack=(); zita=(); zitas=(); jt=(); jts=()
for r in $(seq "$rounds"); do
  v=$("$link_bench" cpu --with 1 --seconds "$seconds" --reset 0.5 2> "$tmp/ours.err")
  echo "$v" | grep -v '^RESULT' | sed "s/^/round $r: /" >&2
  ours+=("$(echo "$v" | sed -n 's/^RESULT cpu with=1 load=\([0-9.]*\).*/\1/p')")
  v=$("$link_bench" cpu --with 0 --seconds "$seconds" 2> "$tmp/bare.err")
  bare+=("$(echo "$v" | sed -n 's/^RESULT cpu with=0 load=\([0-9.]*\).*/\1/p')")
  added+=("$(awk -v a="${ours[-1]:-0}" -v b="${bare[-1]:-0}" 'BEGIN { printf "%.5f", a - b }')")
  if [ $have_jack = 1 ]; then
    sleep 0.5
    measure "${jack_pids[@]}" > "$tmp/jack.out"; jack+=("$(cat "$tmp/jack.out")")
    if [ $have_zita = 1 ]; then
      peer zita > "$tmp/peer.out"; read -r a b < "$tmp/peer.out"
      if [ -n "${a:-}" ]; then zita+=("$a"); zitas+=("$(link_added "$a" "$b")"); else have_zita=0; notes+=("zita-njbridge did not come up: $(tail -1 "$tmp/n2j.log")"); fi
    fi
    if [ $have_jt = 1 ]; then
      peer jacktrip > "$tmp/peer.out"; read -r a b < "$tmp/peer.out"
      if [ -n "${a:-}" ]; then jt+=("$a"); jts+=("$(link_added "$a" "$b")"); else have_jt=0; notes+=("JackTrip did not come up: $(tail -1 "$tmp/jtc.log")"); fi
    fi
  fi
  echo "round $r: ours ${ours[-1]:-?} (+${added[-1]:-?}) bare ${bare[-1]:-?} jack ${jack[*]: -1} zita ${zita[*]: -1} (with the servers' extra ${zitas[*]: -1}) jacktrip ${jt[*]: -1} (with the servers' extra ${jts[*]: -1})" >&2
done

echo "RESULT cpu-ours $(echo "${ours[*]}" | median) rounds=${#ours[@]}"
echo "RESULT cpu-bare $(echo "${bare[*]}" | median)"
echo "RESULT cpu-added $(echo "${added[*]}" | median) $(echo "${added[*]}" | tr ' ' '\n' | grep . | sort -g | sed -n '1p;$p' | tr '\n' ' ')"
[ ${#jack[@]} -gt 0 ] && echo "RESULT cpu-jack $(echo "${jack[*]}" | median)"
[ ${#zita[@]} -gt 0 ] && echo "RESULT cpu-zita $(echo "${zita[*]}" | median) $(echo "${zitas[*]}" | median)"
[ ${#jt[@]} -gt 0 ] && echo "RESULT cpu-jacktrip $(echo "${jt[*]}" | median) $(echo "${jts[*]}" | median)"
for n in "${notes[@]}"; do echo "NOTE $n"; done
exit 0
