#!/usr/bin/env bash
# Opens each help patch in Pd's real GUI on a virtual X display (Xvfb) at the default zoom
# and saves a screenshot of the patch window and one of its [pd reference] subpatch, for a
# person to look at: no box or comment drawn over another, every comment readable.
#
#   scripts/help_screenshots.sh [outdir] [patch.pd ...]
#       outdir   default build/help-shots; the pictures are NAME.png and NAME-reference.png
#       patches  default every help/*-help.pd
#
# BUILD_DIR overrides the build folder whose pd/ holds the plug-ins. Installs xvfb,
# puredata-gui, imagemagick and x11-utils when they are missing (as root or through sudo).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
out=${1:-$build/help-shots}
[ $# -gt 0 ] && shift
patches=("$@")
[ ${#patches[@]} -gt 0 ] || patches=("$here"/help/*-help.pd)

need=()
for pair in xvfb-run:xvfb import:imagemagick xwininfo:x11-utils; do
  command -v "${pair%%:*}" >/dev/null || need+=("${pair#*:}")
done
[ -x /usr/bin/pd-gui ] || [ -e /usr/lib/puredata/tcl/pd-gui.tcl ] || need+=(puredata-gui)
if [ ${#need[@]} -gt 0 ]; then
  echo "help_screenshots: installing ${need[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
# The plug-ins' file extension, as the build's cache names it (none before a first configure).
suffix=$(sed -n 's/^VASH_PLUGIN_SUFFIX:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[ -n "$suffix" ] && [ -f "$build/pd/vashtx~$suffix" ] || { echo "help_screenshots: build first (scripts/setup.sh)" >&2; exit 1; }
mkdir -p "$out"

# Runs inside the virtual display: opens PATCH (and shows the subpatch SUB when given), waits
# for the window whose title begins with TITLE, grabs it into PNG.
shoot() {  # shoot PATCH TITLE PNG [SUB]
  local patch=$1 title=$2 png=$3 sub=${4:-}
  local args=(-noprefs -nosound -nrt -stderr -path "$build/pd" -open "$patch")
  [ -n "$sub" ] && args+=(-send "pd-$sub vis 1")
  pd "${args[@]}" 2>>"$out/pd.log" &
  local pid=$! win="" _
  for _ in $(seq 1 100); do
    win=$(xwininfo -root -tree 2>/dev/null | grep -F "\"$title  - " | head -1 | awk '{print $1}') || true
    [ -n "$win" ] && break
    sleep 0.1
  done
  sleep 1  # let the GUI finish drawing
  local ok=1
  if [ -n "$win" ]; then import -window "$win" "$png" || ok=0; else ok=0; fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ "$ok" = 1 ]; then echo "  $png"; else echo "help_screenshots: no window '$title' for $patch" >&2; return 1; fi
}
if [ -z "${VASH_SHOTS_DISPLAY:-}" ]; then
  # Start one virtual display and run the rest of this script inside it.
  : >"$out/pd.log"
  VASH_SHOTS_DISPLAY=1 BUILD_DIR="$build" xvfb-run -a -s "-screen 0 1600x1200x24" "$0" "$out" "${patches[@]}"
  exit $?
fi

status=0
for p in "${patches[@]}"; do
  name=$(basename "$p" .pd)
  shoot "$p" "$name.pd" "$out/$name.png" || status=1
  if grep -q '^#X restore .* pd reference;' "$p"; then
    shoot "$p" reference "$out/$name-reference.png" reference || status=1
  fi
done
if grep -E "error|couldn't create" "$out/pd.log" >&2; then status=1; fi
exit $status
