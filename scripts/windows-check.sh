#!/usr/bin/env bash
# Compiles every C++ file of src/ for 64-bit Windows with the MinGW-w64 cross
# compiler (cmake/windows-check), into ./build-windows. Compile only: nothing
# is linked. Fails on any error or warning.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S cmake/windows-check -B build-windows -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build build-windows --parallel "$(nproc)"
