#!/usr/bin/env bash
# Builds the libraries of the Windows build for 64-bit Windows, static, into
# build-windows/deps/prefix: GLFW, fmt, simdjson, libpng, libjpeg-turbo and
# FreeImage from Debian's source packages of this release (whatever version
# `apt-get source` gives), zlib from Debian's own MinGW-w64 package. Also
# writes the import library of vulkan-1.dll from the Vulkan headers.
#
# Each library is built once per source version and recipe: its stamp in
# deps/stamps records both, and a later run that finds the same stamp leaves
# the library alone. Build output goes to deps/log/<package>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
deps=$root/build-windows/deps
prefix=$deps/prefix
toolchain=$root/cmake/mingw-w64-x86_64.cmake
jobs=$(nproc)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

fail() {
  echo "windows-deps: $*" >&2
  exit 1
}

# apt-get source needs deb-src entries; without any, add one for the mirror
# of the machine's own entry for its release (scripts/debian-sources.sh reads
# it), so no mirror is ever named here.
ensure_source_entries() {
  apt-cache showsrc glfw3 >/dev/null 2>&1 && return 0
  . "$root/scripts/debian-sources.sh"
  local release mirror uri keyring
  release=$(debian_codename)
  [ -n "$release" ] || fail "$(system_name) is not a Debian release this script knows how to read"
  mirror=$(debian_mirror "$release")
  [ -n "$mirror" ] || fail "found no deb entry for $release in /etc/apt/sources.list or /etc/apt/sources.list.d/"
  read -r uri keyring <<<"$mirror"
  {
    echo "Types: deb-src"
    echo "URIs: $uri"
    echo "Suites: $release"
    echo "Components: main"
    if [ -n "$keyring" ]; then echo "Signed-By: $keyring"; fi
  } | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/quenmire-deb-src.sources >/dev/null
  "${sudo_cmd[@]}" apt-get update -qq
}

# The versions `apt-get source` would fetch, from the .dsc file names (one
# apt-get run for all: each one reads the whole package cache).
declare -A versions
read_source_versions() {
  local file name
  while read -r _ file _; do
    case "$file" in *.dsc) ;; *) continue ;; esac
    name=${file%%_*}
    file=${file#*_}
    versions[$name]=${file%.dsc}
  done < <(apt-get source --print-uris -qq "$@" 2>/dev/null)
}

# Unpacks the source package (patches applied) into deps/src/NAME_VERSION and
# prints the unpacked tree's path. VERSION is the one read_source_versions gave
# (without the epoch), so apt-get source is asked for its candidate.
fetch_source() {
  local name=$1 version=$2 dir=$deps/src/${1}_$2
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    (cd "$dir" && apt-get source -qq "$name") >>"$deps/log/$name.log" 2>&1 ||
      fail "apt-get source $name failed; see $deps/log/$name.log"
    touch "$dir/.unpacked"
  fi
  find "$dir" -mindepth 1 -maxdepth 1 -type d -print -quit
}

# Configures, builds and installs one CMake project for Windows into the prefix.
cmake_install() {
  local name=$1 source=$2
  shift 2
  local build=$deps/build/$name
  rm -rf "$build"
  {
    cmake -S "$source" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQM_WINDOWS_PREFIX="$prefix" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
      -DZLIB_USE_STATIC_LIBS=ON "$@" &&
      cmake --build "$build" --parallel "$jobs" &&
      cmake --install "$build"
  } >>"$deps/log/$name.log" 2>&1
}

# What goes into every library's stamp besides its version: this script, the
# FreeImage build and the cross compiler.
recipe=$(cat "$0" "$root"/cmake/windows/freeimage/* "$toolchain" <(x86_64-w64-mingw32-g++-posix -dumpfullversion) |
  sha256sum | cut -c1-16)

# Builds source package NAME with BUILD_FUNCTION unless its stamp is current.
dependency() {
  local name=$1 build_function=$2 version source stamp start=$SECONDS
  version=${versions[$name]:-}
  [ -n "$version" ] || fail "apt-get source knows no source package $name"
  stamp="$version $recipe"
  if [ "$(cat "$deps/stamps/$name" 2>/dev/null)" = "$stamp" ]; then return 0; fi
  echo "windows-deps: building $name $version"
  : >"$deps/log/$name.log"
  source=$(fetch_source "$name" "$version")
  "$build_function" "$name" "$source" ||
    fail "building $name $version failed; the end of $deps/log/$name.log:
$(tail -n 20 "$deps/log/$name.log")"
  echo "$stamp" >"$deps/stamps/$name"
  echo "windows-deps: built $name in $((SECONDS - start)) s"
}

build_jpeg() {
  cmake_install "$1" "$2" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF
}

build_png() {
  cmake_install "$1" "$2" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DPNG_TOOLS=OFF
}

build_glfw() {
  cmake_install "$1" "$2" -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF
}

build_fmt() {
  cmake_install "$1" "$2" -DFMT_TEST=OFF -DFMT_DOC=OFF
}

build_simdjson() {
  cmake_install "$1" "$2" -DSIMDJSON_DEVELOPER_MODE=OFF
}

build_freeimage() {
  cmake_install "$1" "$root/cmake/windows/freeimage" -DFREEIMAGE_SOURCE="$2"
}

# Headers without a library, the machine's own (Vulkan's and SPIR-V's), are
# linked into the prefix: /usr/include as a whole would put the Linux C
# library's headers in front of MinGW's.
host_headers() {
  mkdir -p "$prefix/include"
  for entry in vulkan vk_video spirv; do
    [ -e "/usr/include/$entry" ] || fail "/usr/include/$entry is missing (scripts/setup.sh installs it)"
    ln -sfn "/usr/include/$entry" "$prefix/include/$entry"
  done
}

# The import library of vulkan-1.dll: every function of the core versions and
# of the window-system extensions the Windows loader exports, as the headers
# declare them. Rewritten only when the list changes, so a rerun relinks
# nothing.
vulkan_import_library() {
  local headers=/usr/include/vulkan
  [ -f "$headers/vulkan_core.h" ] && [ -f "$headers/vulkan_win32.h" ] ||
    fail "$headers/vulkan_core.h or vulkan_win32.h is missing (libvulkan-dev installs them)"
  mkdir -p "$prefix/lib"
  awk '
    BEGIN { print "LIBRARY vulkan-1.dll"; print "EXPORTS" }
    /^#define VK_[A-Za-z0-9_]+ 1$/ { section = $2 }
    section ~ /^VK_VERSION_/ || section ~ /^VK_KHR_(surface|swapchain|display|display_swapchain|win32_surface)$/ {
      if (match($0, /VKAPI_CALL vk[A-Za-z0-9]+\(/)) print "    " substr($0, RSTART + 11, RLENGTH - 12)
    }' "$headers/vulkan_core.h" "$headers/vulkan_win32.h" >"$deps/vulkan-1.def.new"
  if ! cmp -s "$deps/vulkan-1.def.new" "$deps/vulkan-1.def" || [ ! -f "$prefix/lib/libvulkan-1.a" ]; then
    mv "$deps/vulkan-1.def.new" "$deps/vulkan-1.def"
    x86_64-w64-mingw32-dlltool -d "$deps/vulkan-1.def" -D vulkan-1.dll -l "$prefix/lib/libvulkan-1.a"
  else
    rm "$deps/vulkan-1.def.new"
  fi
}

mkdir -p "$deps/src" "$deps/build" "$deps/log" "$deps/stamps" "$prefix"
ensure_source_entries
read_source_versions libjpeg-turbo libpng1.6 glfw3 fmtlib simdjson freeimage
dependency libjpeg-turbo build_jpeg
dependency libpng1.6 build_png
dependency glfw3 build_glfw
dependency fmtlib build_fmt
dependency simdjson build_simdjson
dependency freeimage build_freeimage
host_headers
vulkan_import_library
