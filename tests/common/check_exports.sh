#!/usr/bin/env bash
# Each plug-in exports exactly its own entry points and the socket library, unmangled;
# nothing else of the shared code may leak into Pd's global symbol space.
set -u
dir=$1
suffix=$2  # the plug-ins' file extension, as the build names them
socklib="atoport atoaddr makeConnection ClientSocket ServerSocket getConnection sockWrite sockPuts iread sockRead XXsockRead sockGets getPeerInfo getHostByName"
declare -A own=(
  ["vashtx~"]="vashtx_tilde_setup"
  ["vashrx~"]="vashrx_tilde_setup"
  ["vashlat~"]="vashlat_tilde_setup send_routine receive_routine vashlat_latency_calc vashlat_latency_output"
  ["vashseek"]="vashseek_setup send_Qarn_msg parseAnnounceMsg isNewPeer strip_chars vashseek_do_search UUID_gen"
)
fail=0
checked=0
for class in "${!own[@]}"; do
  so="$dir/$class$suffix"
  [ -f "$so" ] || continue
  checked=$((checked + 1))
  want=$(printf '%s\n' ${own[$class]} $socklib | sort)
  have=$(nm -D --defined-only "$so" | awk '{print $3}' | grep -v '^_init$\|^_fini$' | sort)
  if [ "$want" != "$have" ]; then
    echo "FAIL $class: exports differ (< wanted, > found)"
    diff <(echo "$want") <(echo "$have") | grep '^[<>]'
    fail=1
  else
    echo "ok   $class"
  fi
done
[ "$checked" -gt 0 ] || { echo "no plug-in found in $dir"; exit 1; }
exit $fail
