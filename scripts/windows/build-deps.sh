#!/usr/bin/env bash
# Builds the agent's libraries for Windows x86-64 (mingw-w64, static) from Debian's own
# source packages, into a prefix that cmake/toolchain-mingw64.cmake points at through
# CORVANE_WIN_DEPS. Sources come through a private apt configuration with deb-src entries;
# the machine's apt sources are not changed.
#
#   scripts/windows/build-deps.sh PREFIX     builds into PREFIX; skipped when PREFIX is complete
#   scripts/windows/build-deps.sh --cached   builds into the user's cache and prints the prefix
#
# The cache (CORVANE_WIN_DEPS_CACHE, by default ${XDG_CACHE_HOME:-~/.cache}/corvane/win-deps)
# keeps one prefix per key: a hash of this script, the toolchain file, the source packages'
# versions and the host packages the build takes something from (the cross compiler,
# GoogleTest's sources, nlohmann-json's headers). A new Debian update or a change here makes
# a new key, so a stale build is never reused; the three most recently used prefixes stay.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
toolchain="$root/cmake/toolchain-mingw64.cmake"
script="$root/scripts/windows/build-deps.sh"

# Each library comes from the version in this suite (its point releases included).
suite=bookworm
packages=(c-ares expat sqlite3 curl fmtlib openssl)
host_packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
               binutils-mingw-w64-x86-64 libz-mingw-w64-dev libgtest-dev nlohmann-json3-dev)

# shellcheck source=scripts/lib/source-cache.sh
source "$root/scripts/lib/source-cache.sh"

# What the build is made of, one line each; the cache key is its hash.
inputs() {
  sha256sum "$script" "$toolchain" "$root/scripts/lib/source-cache.sh" | cut -d' ' -f1
  source_versions "${packages[@]}"
  dpkg-query -W "${host_packages[@]}"
}

if [ "${1:-}" = --cached ]; then
  cache="${CORVANE_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane/win-deps}"
  cache_lock "$cache"
  # Of the contents only: a clone at any path finds what another clone built.
  script_key=$(cat "$script" "$toolchain" "$root/scripts/lib/source-cache.sh" | sha256sum | cut -c1-8)
  listed=""
  if source_apt_setup "$cache/.apt"; then listed=$(inputs) || listed=""; fi
  prefix=$(cache_prefix "$cache" "$script_key-" $((3 + ${#packages[@]} + ${#host_packages[@]})) \
    "$listed")
  if [ ! -e "$prefix/.built" ]; then
    rm -rf "$prefix"
    # The libraries' own configuration files record the prefix, so they are built where
    # they stay; the sources and build trees go once the build is complete.
    CORVANE_WIN_DEPS_APT="$cache/.apt" "$script" "$prefix" >&2
    echo "$listed" >"$prefix/.inputs"
    rm -rf "$prefix.work"
  fi
  cache_keep_recent "$cache" "$prefix"
  echo "$prefix"
  exit 0
fi

prefix="$(realpath -m "${1:?usage: $0 PREFIX | --cached}")"
work="$prefix.work"
stamp="$prefix/.built"
[ -e "$stamp" ] && exit 0

mkdir -p "$prefix/include" "$prefix/lib" "$work"
cd "$work"
if [ -n "${CORVANE_WIN_DEPS_APT:-}" ]; then
  source_apt_setup "$CORVANE_WIN_DEPS_APT"
else
  source_apt_setup "$work/apt"
fi

cmake_install() {  # source-dir build-dir cmake-args...
  local src="$1" build="$2"
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCORVANE_WIN_DEPS="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$build" >/dev/null
  cmake --install "$build" >/dev/null
}

# c-ares: inet_net_pton.c uses INADDRSZ, which only the Unix headers define.
cares=$(source_fetch c-ares)
sed -i 's/\bINADDRSZ\b/NS_INADDRSZ/g' "$cares/src/lib/inet_net_pton.c"
cmake_install "$cares" build-cares -DCARES_STATIC=ON -DCARES_SHARED=OFF \
  -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF

# expat: the distribution's patches test "#if XML_DTD == 1", so the CMake template must
# define the macro to 1 rather than to nothing.
expat=$(source_fetch expat)
sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/' "$expat/expat/expat_config.h.cmake"
cmake_install "$expat/expat" build-expat -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF \
  -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF

# SQLite: the source package is the full tree; generate the amalgamation with the host's
# tools, then compile that one file for Windows.
sqlite=$(source_fetch sqlite3)
mkdir -p build-sqlite
if [ ! -e build-sqlite/sqlite3.c ]; then
  (cd build-sqlite && "../$sqlite/configure" --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null)
fi
x86_64-w64-mingw32-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION \
  -c build-sqlite/sqlite3.c -o build-sqlite/sqlite3.o
x86_64-w64-mingw32-ar rcs "$prefix/lib/libsqlite3.a" build-sqlite/sqlite3.o
cp build-sqlite/sqlite3.h "$sqlite/src/sqlite3ext.h" "$prefix/include/"

# libcurl: HTTP(S) only, Schannel TLS, c-ares for resolution, zlib from the mingw package.
curl=$(source_fetch curl)
cmake_install "$curl" build-curl -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DENABLE_ARES=ON -DCURL_ZLIB=ON -DHTTP_ONLY=ON \
  -DCURL_USE_LIBSSH2=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF -DCURL_CA_PATH=none -DCURL_CA_BUNDLE=none

# fmt, compiled; nlohmann-json is header-only: its headers are copied from the host package
# (the host's /usr/include must not be on the cross compiler's path).
fmt=$(source_fetch fmtlib)
cmake_install "$fmt" build-fmt -DFMT_DOC=OFF -DFMT_TEST=OFF
mkdir -p "$prefix/share/cmake"
cp -r /usr/include/nlohmann "$prefix/include/"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

# OpenSSL, for the tests only: their loopback HTTPS and TLS servers are the same code on
# both platforms. The agent itself speaks TLS through Schannel.
# Its sources warn a lot under mingw: the compiler's output goes to a log, shown on failure.
openssl=$(source_fetch openssl)
openssl_log="$work/openssl-build.log"
if ! (
  cd "$openssl"
  ./Configure mingw64 no-shared no-tests no-module no-legacy no-engine \
    CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar \
    RANLIB=x86_64-w64-mingw32-ranlib RC=x86_64-w64-mingw32-windres \
    --prefix="$prefix" --libdir=lib
  make -s -j"$(nproc)" build_libs
  make -s install_dev
) >"$openssl_log" 2>&1; then
  tail -n 40 "$openssl_log" >&2
  exit 1
fi

# GoogleTest from the sources Debian ships with libgtest-dev.
cmake_install /usr/src/googletest build-googletest -Dgtest_disable_pthreads=OFF

touch "$stamp"
