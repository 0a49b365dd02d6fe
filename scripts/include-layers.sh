#!/usr/bin/env bash
# Lists every #include "module/..." in src/ that goes against the layering below,
# and exits 1 when there is one. Run from the project's root.
#   app      -> renderer, upscaler, scene, gltf, core, camera, platform, shaders
#   renderer -> upscaler, scene, core, camera, shaders
#   upscaler -> core, shaders
#   scene    -> gltf, core, shaders
#   core     -> platform, shaders
#   camera, gltf, platform, shaders -> nothing of ours
# A module not in the table (a new folder) may include the lower ones only when
# it is added here; tools/ and tests/ may include anything.
set -u
declare -A allowed=(
  [app]="renderer upscaler scene gltf core camera platform shaders"
  [renderer]="upscaler scene core camera shaders"
  [upscaler]="core shaders"
  [scene]="gltf core shaders"
  [core]="platform shaders"
  [camera]="" [gltf]="" [platform]="" [shaders]=""
)
bad=0
while IFS= read -r file; do
  module=${file#src/}; module=${module%%/*}
  while IFS= read -r line; do
    target=$(sed -E 's/^[0-9]+:#include "([^/"]+)\/.*/\1/' <<<"${line}")
    [[ $target == "$line" || $target == "$module" || -z ${allowed[$target]+x} ]] && continue
    if [[ -z ${allowed[$module]+x} ]]; then
      echo "$file: module '$module' is not in the layer table (includes $target)"; bad=1
    elif [[ " ${allowed[$module]} " != *" $target "* ]]; then
      echo "$file:${line%%:*}: $module includes $target (${line#*:})"; bad=1
    fi
  done < <(grep -n -E '^#include "[^/"]+/' "$file")
done < <(find src -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.glsl' -o -name '*.comp' -o -name '*.vert' -o -name '*.frag' \) | sort)
[[ $bad == 0 ]] && echo "include layers: no include goes up"
exit $bad
