#!/usr/bin/env bash
# Builds Quenmire and runs every test: unit, gpu (lavapipe under the Khronos
# validation layer) and render (a real window on a virtual X server, the
# Windows build's bench under Wine among them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

# No include in src/ goes against the layering of its modules.
bash scripts/include-layers.sh

# The program and the bench for 64-bit Windows (MinGW-w64) and a Wine prefix
# to run them in; the tests of the Windows build in ./build run that bench.
bash scripts/windows-build.sh
cmake -S . -B build -DQM_WINDOWS_BUILD_DIR="$PWD/build-windows" >/dev/null
cmake --build build --parallel "$(nproc)"

# The whole tree also builds with clang, warnings as errors there too; its
# generated scene stays in build-clang.
CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE="${QM_BUILD_TYPE:-RelWithDebInfo}" \
  -DQM_ASSETS_DIR="$PWD/build-clang/assets" >/dev/null
cmake --build build-clang --parallel "$(nproc)"

xvfb_pid=""
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    # A server outside this root (a chroot shares the abstract sockets).
    grep -qs "@/tmp/.X11-unix/X$n\$" /proc/net/unix && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    break
  done
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.1; done
fi
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true' EXIT
(cd build && ctest --output-on-failure --parallel "$(( $(nproc) > 8 ? 8 : $(nproc) ))" "$@")

# The same on Debian 13, from a fresh root and a clean clone of HEAD
# (scripts/debian13-check.sh): on Debian 12 as root (on Debian 13 this run
# is that check already). QM_SKIP_DEBIAN13_CHECK=1 leaves it out.
. scripts/debian-sources.sh
if [ "${QM_SKIP_DEBIAN13_CHECK:-0}" != 1 ] && [ "$(debian_codename)" = bookworm ]; then
  if [ "$(id -u)" -eq 0 ]; then
    bash scripts/debian13-check.sh
  else
    echo "test: the Debian 13 check needs root; run scripts/debian13-check.sh as root" >&2
  fi
fi
