#!/usr/bin/env bash
# Windows x86-64: cross-builds the plug-ins with mingw-w64 and tests them under wine.
#
#  1. Pd 0.53-1 for Windows, libsamplerate and libsodium (static) from the vendor sources,
#     each built once into a cache folder keyed by its tarball's checksum, and a private
#     WINEPREFIX beside the Pd;
#  2. the cross tree (build-windows/): the four plug-ins as .dll, the Pd-free tests;
#  3. the Pd-free tests under wine (ctest runs them through the emulator);
#  4. the Pd-level tests of the native build, driving the Windows Pd under wine with the
#     Windows plug-ins (VASH_PD, VASH_PD_PLUGINS, VASH_PD_PLUGIN_SUFFIX).
# Fails when anything fails; prints the time of each stage.
#
# Environment: VASH_HOST_CACHE (default ~/.cache/vash-hosts), VASH_VENDOR (default
# ../shared/vendor seen from the project's root), VASH_WINDOWS_BUILD (default build-windows),
# VASH_NATIVE_BUILD (default build: the native tree whose Pd-level tests drive the Windows Pd),
# VASH_JOBS (default nproc).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
vendor=${VASH_VENDOR:-$root/../shared/vendor}
cache=${VASH_HOST_CACHE:-$HOME/.cache/vash-hosts}
build=${VASH_WINDOWS_BUILD:-$root/build-windows}
native=${VASH_NATIVE_BUILD:-$root/build}
jobs=${VASH_JOBS:-$(nproc)}
triplet=x86_64-w64-mingw32
cc=$triplet-gcc-posix
cxx=$triplet-g++-posix

say() { echo "windows: $*"; }
times=()
stage_start=$SECONDS
stage_done() {
  times+=("$1 $((SECONDS - stage_start)) s")
  say "$1 done in $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
}

# ---- packages (a fresh Debian machine) ----
packages=(cmake make g++ g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
          mingw-w64-x86-64-dev wine wine64 autoconf automake libtool gettext pkg-config googletest
          puredata-core puredata-dev libgtest-dev libsamplerate0-dev libsodium-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    say "missing packages: ${missing[*]} (run as root to install them)"
    exit 1
  fi
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ---- the vendor sources, checked ----
# key <tarball>: the first 12 hex digits of its checksum, after checking it against SHA256SUMS.
key() {
  local line
  line=$(grep -E "[[:space:]]\*?$1\$" "$vendor/SHA256SUMS") || { say "$1 is not in $vendor/SHA256SUMS"; exit 1; }
  (cd "$vendor" && echo "$line" | sha256sum -c --quiet -) || { say "$1: checksum mismatch"; exit 1; }
  echo "${line:0:12}"
}
pd_tar=pure-data-0.53-1.tar.gz
sr_tar=libsamplerate-15c392d.tar.gz
na_tar=libsodium-1.0.18.tar.gz
pd_dir=$cache/pd-0.53-1-windows-$(key $pd_tar)
sr_dir=$cache/libsamplerate-15c392d-windows-$(key $sr_tar)
na_dir=$cache/libsodium-1.0.18-windows-$(key $na_tar)
mkdir -p "$cache"

# fresh <dir>: a scratch folder beside <dir>, removed when the script ends; the build moves it
# into place only when complete, so an interrupted build leaves no half a cache entry.
scratch=()
trap 'rm -rf "${scratch[@]}"' EXIT
fresh() {
  w=$(mktemp -d "$1.partial-XXXXXX")
  scratch+=("$w")
}

# Pd as its Windows download lays it out: bin/ (pd.dll, pd.com, pd.exe, pd.def, pd.lib and the
# mingw thread runtime beside pd.dll), src/ (the headers), extra/; wine/ is the WINEPREFIX.
if [ ! -f "$pd_dir/bin/pd.com" ]; then
  say "building Pd 0.53-1 for Windows into $pd_dir"
  fresh "$pd_dir"
  tar -xzf "$vendor/$pd_tar" -C "$w"
  (
    cd "$w"/pure-data-*
    ./autogen.sh >"$w/log" 2>&1
    ./configure --host=$triplet --disable-portaudio --disable-asio --disable-locales \
      CC=$cc CXX=$cxx >>"$w/log" 2>&1
    make -j"$jobs" >>"$w/log" 2>&1
  ) || { tail -n 30 "$w/log"; say "the Pd build failed"; exit 1; }
  out=$w/pd
  mkdir -p "$out/bin" "$out/src" "$out/extra"
  src=$(echo "$w"/pure-data-*)
  cp "$src"/src/{pd.dll,pd.com,pd.exe,pd.def,pd.lib} "$out/bin/"
  cp "$src"/src/*.h "$out/src/"
  cp "$src/LICENSE.txt" "$out/"
  cp "$(dpkg -L mingw-w64-x86-64-dev | grep '/libwinpthread-1\.dll$' | head -n1)" "$out/bin/"
  for d in "$src"/extra/*/.libs; do
    cp "$d"/*.dll "$out/extra/" 2>/dev/null || true
  done
  rm -rf "$pd_dir"
  mv "$out" "$pd_dir"
fi
export WINEPREFIX=$pd_dir/wine WINEDEBUG=-all
# No sound driver: Pd runs with -nosound, and the probing of ALSA would only fill stderr.
export WINEDLLOVERRIDES="winealsa.drv,winepulse.drv,wineoss.drv=d;mscoree,mshtml=d"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  say "making the WINEPREFIX $WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
stage_done "Pd for Windows"

# libsamplerate without the best converter's table (this copy has none), static.
if [ ! -f "$sr_dir/lib/libsamplerate.a" ]; then
  say "building libsamplerate into $sr_dir"
  fresh "$sr_dir"
  tar -xzf "$vendor/$sr_tar" -C "$w"
  cmake -S "$(echo "$w"/libsamplerate*/)" -B "$w/b" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" -DCMAKE_INSTALL_PREFIX="$w/out" \
    -DBUILD_SHARED_LIBS=OFF -DLIBSAMPLERATE_ENABLE_SINC_BEST_CONVERTER=OFF -DBUILD_TESTING=OFF \
    -DLIBSAMPLERATE_EXAMPLES=OFF -DLIBSAMPLERATE_INSTALL=ON >"$w/log" 2>&1 &&
  cmake --build "$w/b" -j"$jobs" >>"$w/log" 2>&1 &&
  cmake --install "$w/b" >>"$w/log" 2>&1 || { tail -n 30 "$w/log"; say "the libsamplerate build failed"; exit 1; }
  [ -d "$w/out/lib" ] || mv "$w/out/lib64" "$w/out/lib"
  rm -rf "$sr_dir"
  mv "$w/out" "$sr_dir"
fi

# libsodium 1.0.18, static.
if [ ! -f "$na_dir/lib/libsodium.a" ]; then
  say "building libsodium into $na_dir"
  fresh "$na_dir"
  tar -xzf "$vendor/$na_tar" -C "$w"
  (
    cd "$(echo "$w"/libsodium*/)"
    ./autogen.sh -s >"$w/log" 2>&1
    ./configure --host=$triplet --disable-shared --enable-static --prefix="$w/out" \
      CC=$cc >>"$w/log" 2>&1
    make -j"$jobs" >>"$w/log" 2>&1
    make install >>"$w/log" 2>&1
  ) || { tail -n 30 "$w/log"; say "the libsodium build failed"; exit 1; }
  rm -rf "$na_dir"
  mv "$w/out" "$na_dir"
fi
stage_done "libraries"

# ---- the cross tree ----
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DVASH_PD_DIR="$pd_dir" -DVASH_SAMPLERATE_DIR="$sr_dir" -DVASH_SODIUM_DIR="$na_dir" \
  -DVASH_WINE_PREFIX="$WINEPREFIX" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; say "configuring the cross tree failed"; exit 1; }
rm -f "$build.configure.log"
cmake --build "$build" -j"$jobs"
stage_done "cross build"

status=0
# ---- the Pd-free tests under wine ----
# One wineserver for the whole stage, up before the first test: each test program is a wine
# client, and one that connects while a server of its own start-up is going away again ends
# at once ("recvmsg: Connection reset by peer"), which on two cores happened to two of them.
# A third try as for the Pd-level tests below; a fault that is there fails all three.
wineserver -p || true
(cd "$build" && ctest -j"$jobs" --timeout 300 --output-on-failure --repeat until-pass:3) || status=1
stage_done "Pd-free tests under wine"

# ---- an installed folder under wine: [declare -path vash] and plain -path ----
pdcmd=(wine "$pd_dir/bin/pd.com" -nogui -nosound -nomidi -noprefs -stderr)
stage=$(mktemp -d)
scratch+=("$stage")
cmake --install "$build" --prefix "$stage/extra" >/dev/null
objects=("vashtx~ 2" "vashrx~ 2" "vashlat~ 1" "vashseek")
# loads <patch> <pd arguments...>: runs the patch for a moment; fails on an object not created.
loads() {
  local patch=$1 out
  shift
  out=$(timeout 30 "${pdcmd[@]}" "$@" -open "$patch" 2>&1 | tr -d "\r") || true
  if ! grep -q '^loaded: 4$' <<<"$out" || grep -Eq "couldn't create|^error:" <<<"$out"; then
    echo "$out"
    return 1
  fi
}
write_patch() {  # write_patch <file> <declare args or nothing>
  {
    echo "#N canvas 0 0 600 400 12;"
    [ -z "$2" ] || echo "#X declare $2;"
    local y=10
    for o in "${objects[@]}"; do echo "#X obj 10 $y $o;"; y=$((y + 30)); done
    echo "#X obj 300 10 loadbang;"
    echo "#X msg 300 40 4;"
    echo "#X obj 300 70 print loaded;"
    echo "#X obj 300 100 delay 500;"
    echo "#X msg 300 130 \\; pd quit;"
    echo "#X connect 4 0 5 0;"
    echo "#X connect 5 0 6 0;"
    echo "#X connect 4 0 7 0;"
    echo "#X connect 7 0 8 0;"
  } >"$1"
}
write_patch "$stage/extra/declared.pd" "-path vash"
write_patch "$stage/plain.pd" ""
if loads "$stage/extra/declared.pd" && loads "$stage/plain.pd" -path "$stage/extra/vash"; then
  say "an installed vash folder loads with [declare -path vash] and with -path"
else
  say "FAILED: the installed folder does not load"
  status=1
fi
stage_done "install check under wine"

# ---- the Pd-level tests: the native build's test programs drive the Windows Pd ----
# What runs against Windows: these programs, less the cases below. Not run at all:
# test_vashseek_pd (each case builds a LAN of network namespaces, and wine makes its sockets
# in the wineserver, outside them); test_follower_pd (pitch and underflow figures of real time
# under load, which wine's scheduling of an emulated Pd does not give).
pd_tests=(test_vashtx_pd test_vashrx_pd test_vashrx_auto test_vashrx_e2e test_vashrx_latency
          test_vashlat_pd test_churn test_help_install test_netfaults_pd)
# Cases left out, each with its reason:
left_out=(
  # the kernel's error text "Connection refused (111)" is compared; Windows says "(10061)"
  test_vashtx_pd.VashtxPd.SendFailureComesAfterTheConnectionIsReported
  test_vashtx_pd.VashtxPd.AFailedLinkAnsweredByRebuildingTheDspGraph
  test_vashlat_pd.VashlatPd.OutletsFedBackIntoLockingMessagesDoNotBlock
  test_vashlat_pd.VashlatPd.OutputsThatRebuildTheDspGraphNeitherCrashNorReorder
  # "bind: Address already in use (98)" is compared; Windows refuses a port in use with
  # "Access denied (10013)"
  test_vashrx_pd.VashrxPd.PortOpensClosesAndReopens
  # the burst length counted is how the emulated Pd happens to read the socket (5 of 6)
  test_vashrx_auto.VashrxAuto.RecurringDropoutsAreExplained
  # a LAN of network namespaces: wine's sockets are made outside them
  test_churn.Churn.DiscoverySearchesAndNegotiates
  test_help_install.VashseekHelp.
  # floods: thousands of hostile datagrams outrun an emulated Pd, which on a busy machine is
  # still working through them when the valid stream's time is up
  test_vashrx_pd.VashrxPd.HostileFloodThenAValidStream
  test_vashlat_pd.BothModes/Hostile.
  # the returned sound's delay against the reading, in real time: now and then 640 frames
  # where 1024 are read at threshold 3, or a hang, under wine; passes in other runs
  test_vashlat_pd.VashlatPd.ReadingAgreesWithTheDelayOfTheReturnedSound
  # keep 1 rides out sends the far end refuses: Winsock reports a refused datagram on a later
  # receive, not on the send, so there is nothing to keep
  test_vashtx_pd.VashtxPd.KeepRidesOutAFarEndThatIsNotListening
  # Pd's select limit on Linux (descriptor values below 1023, raised with prlimit; there the
  # receivers share one descriptor); Pd for Windows' select counts sockets instead, and each
  # receiver's socket is in it on its own
  test_vashtx_pd.VashtxPd.WakeupsPastPdsPollLoopRefuseToConnect
  test_vashrx_pd.VashrxPd.SocketsPastPdsPollLoopStillReceive
  # 32 float channels in 12 datagrams a packet, each through the wineserver: an emulated Pd
  # on a busy machine underflows now and then (the pieces arrive bit for bit; the 16- and
  # 8-bit mtu cases run)
  test_vashrx_e2e.Loopback/EndToEnd.ArrivesChannelForChannel/float32_mtu1472
  # these install and pack the native tree; the check above covers the Windows folder
  test_help_install.Install.
  # the fault bed's other faults: the Linux suite runs them all; these take 8 s each
  test_netfaults_pd.Faults/NoWrongBlock.FollowOff/none
  test_netfaults_pd.Faults/NoWrongBlock.FollowOff/loss_5
  test_netfaults_pd.Faults/NoWrongBlock.FollowOff/duplicate_5
  test_netfaults_pd.Faults/NoWrongBlock.FollowOff/delay_20_jitter_5
  test_netfaults_pd.Faults/NoWrongBlock.FollowOn/none
  test_netfaults_pd.Faults/NoWrongBlock.FollowOn/reorder_5
  test_netfaults_pd.Faults/NoWrongBlock.FollowOn/duplicate_5
  test_netfaults_pd.Packets/FollowGoal.
)
if [ ! -f "$native/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$native" -j"$jobs" --target "${pd_tests[@]}" >/dev/null
# ctest's regular expressions: the programs' cases, less those left out (a name or a prefix).
select="^($(IFS='|'; echo "${pd_tests[*]}"))\\."
exclude="^($(IFS='|'; echo "${left_out[*]}" | sed 's/\./\\./g'))"
timed="^test_vashlat_pd\\.VashlatPd\\.MeasuringAndEcho"
# The real-time cases run their Pd under chrt where the user may; under wine every socket call
# of that Pd also goes through the wineserver, so the server gets the same priority (it is
# started here, once the Pd-free stage's server is stopped, and stays 30 s past its last client).
wineserver -k 2>/dev/null || true
timeout 30 wineserver -w || true
if chrt -f 10 true 2>/dev/null; then
  chrt -f 10 wineserver -p30 || true
fi
(
  cd "$native"
  # The test host loads unbuffered_stderr first, so its console lines come as they are printed.
  export VASH_PD="wine $pd_dir/bin/pd.com -lib $build/test-host/unbuffered_stderr"
  export VASH_PD_PLUGINS="$build/pd" VASH_PD_PLUGIN_SUFFIX=.dll
  # Cases that hold a link to no break at all under real-time priority hold it natively only:
  # here they check that every break is one the receiver counted.
  export VASH_PD_EMULATED=wine
  # Fewer at once than the cores: each case is one or two emulated Pd processes in real time.
  # A third try where the native suite gives two: an emulated Pd on a shared machine misses
  # its real-time ticks more often than a native one; a fault that is there fails all three.
  failed=0
  ctest -j"$(( jobs > 8 ? 8 : jobs ))" --timeout 300 --output-on-failure --repeat until-pass:3 \
    -R "$select" -E "$exclude|$timed" || failed=1
  # The tester's latency figures in real time, alone: beside other emulated Pds they measure
  # the machine's load.
  ctest --timeout 300 --output-on-failure --repeat until-pass:3 -R "$timed" || failed=1
  exit "$failed"
) || status=1
stage_done "Pd-level tests under wine"

say "times: ${times[*]}"
[ "$status" -eq 0 ] && say "passed" || say "FAILED"
exit "$status"
