#!/usr/bin/env bash
# Builds, tests and packs vash for Pd's package manager: one archive per target in dist/,
# named as the package manager reads it (vash[v<version>](<OS>-<cpu>-32).dek), each with its
# <archive>.sha256 beside it.
#
#   scripts/package.sh [--no-test] [linux-amd64] [linux-arm64] [windows-amd64]
#
# With no target, all three. Each target is built and tested by its own script, in its own
# tree, before it is packed:
#   linux-amd64    scripts/test.sh            build/ (or BUILD_DIR)
#   linux-arm64    scripts/cross/arm64.sh     build-arm64/
#   windows-amd64  scripts/cross/windows.sh   build-windows/
# --no-test packs without running the tests, for a quick local look: the native tree is
# configured and built if it is missing, a cross tree must have been made by its script.
# The Windows archive is unzipped into a copy of the Pd for Windows those tests use and must
# create all four objects under wine with [declare -path vash], tests or not.
# The archive's name (version and platform) is the build tree's: its `dek` target makes the
# archive and the checksum, and writes the name into vash-dek.txt.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dist=$here/dist
all=(linux-amd64 linux-arm64 windows-amd64)

usage() { sed -n '6p' "$0" | sed 's/^#  *//'; }
run_tests=1
targets=()
for arg in "$@"; do
  case $arg in
    --no-test) run_tests=0 ;;
    -h|--help) usage; exit 0 ;;
    linux-amd64|linux-arm64|windows-amd64) targets+=("$arg") ;;
    *) echo "package: unknown target or option \"$arg\" (targets: ${all[*]})" >&2; exit 2 ;;
  esac
done
((${#targets[@]})) || targets=("${all[@]}")

# Sets tree and script: the target's build tree and the script that builds and tests it.
target() {
  case $1 in
    linux-amd64) tree=${BUILD_DIR:-$here/build} script=$here/scripts/test.sh ;;
    linux-arm64) tree=$here/build-arm64 script=$here/scripts/cross/arm64.sh ;;
    windows-amd64) tree=$here/build-windows script=$here/scripts/cross/windows.sh ;;
  esac
}

# Every target's script is there before anything is built.
for t in "${targets[@]}"; do
  target "$t"
  [ -x "$script" ] || { echo "package: $t: ${script#"$here"/} is missing: this target cannot be built" >&2; exit 1; }
done
for tool in unzip sha256sum; do
  command -v "$tool" >/dev/null || { echo "package: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

# The Pd for Windows the cross tests run, built by scripts/cross/windows.sh and cached under
# the first 12 hex digits of its source's checksum.
windows_pd() {
  local vendor=${VASH_VENDOR:-$here/../shared/vendor} sum dir
  sum=$(awk '$2 == "pure-data-0.53-1.tar.gz" { print $1 }' "$vendor/SHA256SUMS" 2>/dev/null || true)
  [ -n "$sum" ] || { echo "package: no checksum of pure-data-0.53-1.tar.gz in $vendor/SHA256SUMS" >&2; return 1; }
  dir=${VASH_HOST_CACHE:-$HOME/.cache/vash-hosts}/pd-0.53-1-windows-${sum:0:12}
  find "$dir" -name pd.com -path '*/bin/*' -print -quit 2>/dev/null | grep . ||
    { echo "package: no Pd for Windows in $dir (scripts/cross/windows.sh builds it)" >&2; return 1; }
}

# Unzips the Windows archive into the extra folder of a copy of that Pd (one of the places
# where Pd looks for libraries) and opens a patch that creates the four objects.
check_windows() {
  local dek=$1 pdcom tmp out
  pdcom=$(windows_pd) || return 1
  tmp=$(mktemp -d /tmp/vash-package-XXXXXX)
  mkdir -p "$tmp/pd/extra"
  cp -r "$(dirname "$pdcom")" "$tmp/pd/bin" && unzip -q "$dek" -d "$tmp/pd/extra" ||
    { rm -rf "$tmp"; return 1; }
  cat >"$tmp/check.pd" <<'EOF'
#N canvas 0 50 450 300 12;
#X declare -path vash;
#X obj 10 10 vashtx~ 2;
#X obj 10 40 vashrx~ 2;
#X obj 10 70 vashlat~ 1;
#X obj 10 100 vashseek;
#X obj 10 130 loadbang;
#X obj 10 160 print vash-package;
#X msg 10 190 \; pd quit;
#X connect 4 0 5 0;
#X connect 4 0 6 0;
EOF
  # A WINEPREFIX of its own (made on the first start, a few seconds), ended with the check.
  local wine_env=(env WINEPREFIX="$tmp/wine" WINEDEBUG=-all
                  WINEDLLOVERRIDES="winealsa.drv,winepulse.drv,wineoss.drv=d")
  out=$(timeout 300 "${wine_env[@]}" wine "$tmp/pd/bin/pd.com" -nogui -nosound -nomidi -noprefs \
          -batch -stderr -open "$("${wine_env[@]}" winepath -w "$tmp/check.pd" 2>/dev/null)" 2>&1) || true
  "${wine_env[@]}" wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
  if ! grep -q '^vash-package: bang' <<<"$out" || grep -qE "couldn't create|^error:" <<<"$out"; then
    echo "package: the Windows archive does not create the four objects under wine:" >&2
    echo "$out" >&2
    return 1
  fi
  echo "package: $(basename "$dek"): the four objects are created in Pd for Windows (wine)"
}

# Packs one built and tested tree into dist/ and checks what it packed; a package that fails
# a check is taken out of dist/ again.
pack() {
  local t=$1 name suffix listing f
  [ -f "$tree/vash-dek.txt" ] ||
    { echo "package: $t: $tree is not a configured tree (run ${script#"$here"/})" >&2; return 1; }
  cmake --build "$tree" -j"$(nproc)" >/dev/null || return 1
  cmake --build "$tree" --target dek >/dev/null || return 1
  name=$(cat "$tree/vash-dek.txt")
  cp "$tree/$name" "$tree/$name.sha256" "$dist/" || return 1
  (cd "$dist" && sha256sum -c --quiet "$name.sha256") || return 1
  # The four plug-ins (with the tree's extension), the help and the licences.
  suffix=$(sed -n 's/^VASH_PLUGIN_SUFFIX:STRING=//p' "$tree/CMakeCache.txt")
  listing=$(unzip -Z1 "$dist/$name")
  for f in vashtx~"$suffix" vashrx~"$suffix" vashlat~"$suffix" vashseek"$suffix" \
           vashtx~-help.pd vashrx~-help.pd vashlat~-help.pd vashseek-help.pd vash-meta.pd \
           LICENSE THIRD-PARTY.md; do
    grep -qxF "vash/$f" <<<"$listing" || { echo "package: $name lacks vash/$f" >&2; return 1; }
  done
  if [ "$t" = windows-amd64 ]; then
    # The libraries and the compiler's runtime are linked in (THIRD-PARTY.md says so): a
    # plug-in imports no DLL but Windows' own and pd.dll (dek-stage/: what the archive holds).
    for f in "$tree"/dek-stage/vash/*.dll; do
      if x86_64-w64-mingw32-objdump -p "$f" | grep -iE 'DLL Name: *lib(winpthread|gcc|stdc|samplerate|sodium)'; then
        echo "package: $(basename "$f") needs a DLL the package does not carry" >&2
        return 1
      fi
    done
    check_windows "$dist/$name" || return 1
  fi
  echo "package: $t: dist/$name ($(stat -c %s "$dist/$name") bytes)"
}

mkdir -p "$dist"
status=0
for t in "${targets[@]}"; do
  t0=$SECONDS
  target "$t"
  if ((run_tests)); then
    echo "package: $t: building and testing (${script#"$here"/})"
    if [ "$t" = linux-amd64 ]; then BUILD_DIR=$tree "$script"; else "$script"; fi ||
      { echo "package: $t: its tests failed: not packed" >&2; status=1; continue; }
  elif [ "$t" = linux-amd64 ] && [ ! -f "$tree/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  if ! pack "$t"; then
    status=1
    [ -f "$tree/vash-dek.txt" ] && name=$(cat "$tree/vash-dek.txt") && rm -f "$dist/$name" "$dist/$name.sha256"
    echo "package: $t: not packed" >&2
  fi
  echo "package: $t: $((SECONDS - t0)) s"
done
exit "$status"
