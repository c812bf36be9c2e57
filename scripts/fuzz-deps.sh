#!/usr/bin/env bash
# Builds c-ares and expat from Debian's own source packages with clang 19, libFuzzer's
# coverage feedback and ASan+UBSan, as static libraries: linked into the fuzz targets
# (CORVANE_FUZZ with CORVANE_FUZZ_DEPS=PREFIX), the DNS and XML targets see and check the
# code of the parsers they feed. Sources come through a private apt configuration with
# deb-src entries; the machine's apt sources are not changed.
#
#   scripts/fuzz-deps.sh --cached   builds into the user's cache and prints the prefix
#
# The cache (${XDG_CACHE_HOME:-~/.cache}/corvane/fuzz-deps) keeps one prefix per key: a hash
# of this script, the source packages' versions and clang's; the three most recently used
# stay.
set -euo pipefail

[ "${1:-}" = --cached ] || { echo "usage: $0 --cached" >&2; exit 2; }

suite=bookworm
packages=(c-ares expat)
cc=clang-19
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g -O1"
scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=scripts/lib/source-cache.sh
source "$scripts/lib/source-cache.sh"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/corvane/fuzz-deps"
cache_lock "$cache"

# What the build is made of, one line each; the cache key is its hash.
inputs() {
  sha256sum "$scripts/fuzz-deps.sh" "$scripts/lib/source-cache.sh" | cut -d' ' -f1
  source_versions "${packages[@]}"
  "$cc" --version | head -n 1
}

listed=""
if source_apt_setup "$cache/.apt"; then listed=$(inputs) || listed=""; fi
prefix=$(cache_prefix "$cache" "" $((3 + ${#packages[@]})) "$listed")

if [ ! -e "$prefix/.built" ]; then
  rm -rf "$prefix" "$prefix.work"
  mkdir -p "$prefix.work"
  (
    cd "$prefix.work"
    cmake_install() {  # source-dir build-dir cmake-args...
      local src="$1" build="$2"
      shift 2
      cmake -S "$src" -B "$build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_BUILD_TYPE=None \
        "$@" >/dev/null
      cmake --build "$build" >/dev/null
      cmake --install "$build" >/dev/null
    }
    cares=$(source_fetch c-ares)
    cmake_install "$cares" build-cares -DCARES_STATIC=ON -DCARES_SHARED=OFF \
      -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
    # The distribution's patches test "#if XML_DTD == 1", so the CMake template must define
    # the macro to 1 rather than to nothing.
    expat=$(source_fetch expat)
    sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/' "$expat/expat/expat_config.h.cmake"
    cmake_install "$expat/expat" build-expat -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF \
      -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF
  ) >&2
  echo "$listed" >"$prefix/.inputs"
  rm -rf "$prefix.work"
fi
cache_keep_recent "$cache" "$prefix"
echo "$prefix"
