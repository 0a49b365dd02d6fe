#!/usr/bin/env bash
# Builds quenmire.exe and quenmire_bench.exe for 64-bit Windows into
# ./build-windows with the MinGW-w64 cross compiler, warnings as errors as
# in the Linux build. The libraries come from scripts/windows-deps.sh (built
# once into build-windows/deps); the executables are linked statically, so
# they need only Windows' own DLLs and vulkan-1.dll. Also makes the Wine
# prefix build-windows/wineprefix in which the tests run the bench.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-windows

# What the Windows build and its run under Wine need beyond scripts/setup.sh:
# zlib for MinGW-w64, dpkg-source for apt-get source, and Wine.
packages=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev wine wine64)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

bash scripts/windows-deps.sh

# A build directory left by another source tree (or by the earlier
# compile-only check, a project of its own) is configured afresh.
if [ -f "$out/CMakeCache.txt" ] &&
  ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$out/CMakeCache.txt"; then
  rm -rf "$out/CMakeCache.txt" "$out/CMakeFiles"
fi
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE="${QM_BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DQM_WINDOWS_PREFIX="$out/deps/prefix" >/dev/null
cmake --build "$out" --parallel "$(nproc)"

# Wine's first start in a prefix sets it up (about ten seconds); done here
# once, without a display and without offering to install Mono or Gecko, so
# that the tests start in a ready prefix. Its output goes to a log.
if [ ! -f "$out/wineprefix/system.reg" ]; then
  if ! env -u DISPLAY WINEPREFIX="$out/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    wineboot --init >"$out/wineboot.log" 2>&1; then
    echo "windows-build: wineboot failed; see $out/wineboot.log" >&2
    exit 1
  fi
  WINEPREFIX="$out/wineprefix" wineserver --wait
fi
