#!/usr/bin/env bash
# The native build's Pd-level tests against Pd 0.56-5, built headless from the vendor source.
#
#   scripts/cross/pd056.sh [build-dir]      (default build/; configured and built if missing)
#
# The Pd build is cached outside the clone, keyed by the source's checksum, and built only
# when it is not there: ${VASH_HOST_CACHE:-~/.cache/vash-hosts}/pd-0.56-5-linux-<12 hex>/.
# The vendor folder is ../shared/vendor seen from the project's root, or VASH_VENDOR.
# Exits non-zero when a test fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$here/build}")
vendor=${VASH_VENDOR:-$here/../shared/vendor}
tarball=pure-data-0.56-5.tar.gz
t0=$SECONDS
elapsed() { echo "$(( SECONDS - $1 )) s"; }

# Every Pd-level test executable: those that start pd through the harness. The JACK bed
# (test_jackbed) is left out: it needs a Pd built with JACK, and this one is headless.
pd_tests=(test_vashtx_pd test_vashtx_netns test_vashrx_pd test_vashrx_auto test_vashrx_e2e
          test_vashrx_latency test_vashseek_pd test_vashlat_pd test_help_install test_churn
          test_netfaults_pd test_follower_pd test_ship_samplerate test_vashcat_pd
          test_vashcat_seek test_vash_dissector)

# What Pd's autogen.sh and configure need, on a machine that lacks it.
missing=()
for p in autoconf automake libtool gettext make gcc; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get install -y "${missing[@]}"
fi

# The source, checked against its published checksum before anything unpacks it.
sum=$(awk -v f="$tarball" '$2 == f { print $1 }' "$vendor/SHA256SUMS")
[ -n "$sum" ] || { echo "pd056: $tarball has no line in $vendor/SHA256SUMS" >&2; exit 1; }
(cd "$vendor" && echo "$sum  $tarball" | sha256sum -c --quiet -) ||
  { echo "pd056: $vendor/$tarball does not match its checksum" >&2; exit 1; }
cache=${VASH_HOST_CACHE:-$HOME/.cache/vash-hosts}/pd-0.56-5-linux-${sum:0:12}
pd=$cache/bin/pd

if [ ! -x "$pd" ]; then
  t=$SECONDS
  echo "pd056: building Pd 0.56-5 into $cache"
  mkdir -p "$(dirname "$cache")"
  # Built beside its place and moved there when complete: an interrupted build leaves no
  # cache entry that looks finished.
  part=$(mktemp -d "$cache.part-XXXXXX")
  trap 'rm -rf "$part"' EXIT
  tar xzf "$vendor/$tarball" -C "$part" --strip-components=1
  (cd "$part" && ./autogen.sh >autogen.log 2>&1 &&
     ./configure --disable-portaudio --disable-portmidi --disable-jack --disable-locales \
       >configure.log 2>&1 &&
     make -j"$(nproc)" >make.log 2>&1) ||
    { echo "pd056: the Pd build failed; its logs:" >&2; tail -n 30 "$part"/*.log >&2; exit 1; }
  rm -rf "$cache"
  mv "$part" "$cache"
  trap - EXIT
  echo "pd056: Pd built in $(elapsed "$t")"
fi

echo "pd056: host $pd"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
t=$SECONDS
cmake --build "$build" -j"$(nproc)" >/dev/null
echo "pd056: native build up to date in $(elapsed "$t")"

# A test executable that is gone (renamed, or vashcat's left out of this build) is named.
regex=
for name in "${pd_tests[@]}"; do
  if [ -z "$(find "$build/tests" -name "$name" -type f -perm -u+x -print -quit)" ]; then
    echo "pd056: $name is not in $build: left out" >&2
    continue
  fi
  regex+="${regex:+|}$name"
done

t=$SECONDS
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
status=0
(cd "$build" && VASH_PD="$pd" ctest --output-on-failure -j"$jobs" --timeout 300 \
   --repeat until-pass:2 -R "^($regex)\\.") || status=1
echo "pd056: Pd-level tests against Pd 0.56-5 in $(elapsed "$t"), all in $(elapsed "$t0")"
exit "$status"
