#!/usr/bin/env bash
# Usage: tools/upscaler_quality/ghost.sh [BUILD_DIR [OUT_DIR]]  (from the repository root)
#
# How soon the upscaler's history on a still camera takes up a change of
# shading that no history reset announces. For each switch (ambient occlusion
# only, fog, point lights off) the bench renders the camera path frozen at
# GHOST_TIME seconds, GHOST_SIZE, factor 2.0: once with the switch made before
# frame GHOST_SWITCH and captured GHOST_AFTER frames later, once with the switch
# on from the start and as many frames. The upscaler quality tool prints the
# PSNR (and SSIM) of the first capture against the second; a ghost of the view
# before the switch lowers it.
set -euo pipefail
build=${1:-build}
out=${2:-$(mktemp -d)}
time=${GHOST_TIME:-30}
size=${GHOST_SIZE:-480x270}
switch_frame=${GHOST_SWITCH:-40}
after=${GHOST_AFTER:-4}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$0" "$build" "$out"
fi
mkdir -p "$out"
bench=("$build/tools/bench/quenmire_bench" --width "${size%x*}" --height "${size#*x}" --factor 2.0
       --camera "path:$time" --frames $((switch_frame + after)))
echo "path time $time s, $size, factor 2.0, switch before frame $switch_frame, $after frames later; captures in $out"
# Name, the switch as an --at action, the same switch from the start.
for row in "ambient-occlusion-only:toggle=0:--toggle 0" "fog:fog:--fog" "point-lights-off:toggle=3:--toggle 3"; do
  IFS=: read -r name action from_start <<<"$row"
  "${bench[@]}" --at "$switch_frame:$action" --capture "$out/$name-switched.png" >/dev/null 2>"$out/$name.log"
  # shellcheck disable=SC2086  # from_start is an option and its value
  "${bench[@]}" $from_start --capture "$out/$name-from-start.png" >/dev/null 2>>"$out/$name.log"
  printf '%-24s %s\n' "$name" "$("$build/tools/upscaler_quality/upscaler_quality" --compare \
    "$out/$name-switched.png" "$out/$name-from-start.png")"
done
