#!/usr/bin/env bash
# Installs what Quenmire needs to build and test on Debian 12 (bookworm).
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libvulkan-dev vulkan-validationlayers vulkan-tools glslc spirv-tools spirv-headers
  libglfw3-dev libfmt-dev libfreeimage-dev libsimdjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev libtinygltf-dev zlib1g-dev
  clang libclang-rt-14-dev g++-mingw-w64-x86-64-posix
  xvfb xauth xdotool
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# lavapipe with Vulkan 1.3 and descriptor indexing comes from bookworm-backports.
mesa_ok=false
if dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null | grep -q bpo; then mesa_ok=true; fi

# The Khronos glTF validator checks the generated scene in the tests; it comes
# from the npm registry. Without npm (or when the install fails) that one test
# is skipped, so a failure here is not fatal.
install_validator() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tools/forest_gen/validator"
  if command -v npm >/dev/null 2>&1 && [ ! -d "$dir/node_modules/gltf-validator" ]; then
    (cd "$dir" && npm install --no-audit --no-fund --no-package-lock --silent >/dev/null) ||
      echo "setup: could not install gltf-validator; its test will be skipped" >&2
  fi
}

if [ ${#missing[@]} -eq 0 ] && $mesa_ok; then
  install_validator
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive

# Enable bookworm-backports using the mirror of the machine's existing Debian entry.
if ! grep -rqs "bookworm-backports" /etc/apt/sources.list /etc/apt/sources.list.d/; then
  uris=""
  signed=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # deb822: take the stanza whose Suites list "bookworm".
    read -r uris signed < <(awk '
      /^[[:space:]]*$/ { if (suite_ok && u != "") { print u, s; exit } u=""; s=""; suite_ok=0; next }
      /^URIs:/ { u=$2 }
      /^Signed-By:/ { s=$2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") suite_ok=1 }
      END { if (suite_ok && u != "") print u, s }' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uris" ] && [ -f /etc/apt/sources.list ]; then
    uris=$(awk '$1 == "deb" && $3 == "bookworm" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list)
  fi
  if [ -z "$uris" ]; then
    echo "setup: found no Debian bookworm entry in /etc/apt/sources.list or /etc/apt/sources.list.d/debian.sources" >&2
    exit 1
  fi
  {
    echo "Types: deb"
    echo "URIs: $uris"
    echo "Suites: bookworm-backports"
    echo "Components: main"
    if [ -n "$signed" ]; then echo "Signed-By: $signed"; fi
  } | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null
fi

"${sudo_cmd[@]}" apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if ! $mesa_ok; then
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends -t bookworm-backports mesa-vulkan-drivers
fi
install_validator
