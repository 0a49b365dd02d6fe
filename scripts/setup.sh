#!/usr/bin/env bash
# Installs what Quenmire needs to build and test on Debian 12 (bookworm) or
# Debian 13 (trixie); on another system it names what is needed and stops.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail
# shellcheck source=scripts/debian-sources.sh
. "$(dirname "$0")/debian-sources.sh"

packages=(
  build-essential cmake ninja-build pkg-config git
  libvulkan-dev vulkan-validationlayers vulkan-tools glslc spirv-tools spirv-headers
  libglfw3-dev libfmt-dev libfreeimage-dev libsimdjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev libtinygltf-dev zlib1g-dev
  clang g++-mingw-w64-x86-64-posix
  xvfb xauth xdotool
)
# lavapipe needs Mesa 23 or newer for Vulkan 1.3 with descriptor indexing:
# Debian 12 has it in bookworm-backports, Debian 13 in the release itself.
release=$(debian_codename)
case "$release" in
  # debootstrap: the test command's Debian 13 check (scripts/debian13-check.sh).
  bookworm) packages+=(libclang-rt-14-dev debootstrap) ;;
  trixie) packages+=(libclang-rt-19-dev mesa-vulkan-drivers) ;;
  *)
    echo "setup: $(system_name) is not a release this script knows (Debian 12 bookworm, Debian 13 trixie)." >&2
    echo "setup: install these packages (or your system's equivalents), then build with scripts/build.sh:" >&2
    echo "  ${packages[*]} libclang-rt-dev" >&2
    echo "  and Mesa's Vulkan drivers (mesa-vulkan-drivers) 23.0 or newer, for lavapipe with Vulkan 1.3" >&2
    exit 1
    ;;
esac

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

mesa_ok=true
if [ "$release" = bookworm ] && ! dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null | grep -q bpo; then
  mesa_ok=false
fi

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

# Debian 12: enable bookworm-backports on the mirror of the machine's own
# bookworm entry.
if [ "$release" = bookworm ] && ! grep -rqs "bookworm-backports" /etc/apt/sources.list /etc/apt/sources.list.d/; then
  read -r uri keyring < <(debian_mirror bookworm) || true
  if [ -z "${uri:-}" ]; then
    echo "setup: found no Debian bookworm entry in /etc/apt/sources.list or /etc/apt/sources.list.d/" >&2
    exit 1
  fi
  {
    echo "Types: deb"
    echo "URIs: $uri"
    echo "Suites: bookworm-backports"
    echo "Components: main"
    if [ -n "${keyring:-}" ]; then echo "Signed-By: $keyring"; fi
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
