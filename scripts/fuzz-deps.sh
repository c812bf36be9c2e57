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
script="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/corvane/fuzz-deps"
mkdir -p "$cache"
# One builder at a time; another run that needs the same libraries waits for them.
exec 9>"$cache/.lock"
flock 9

apt_dir="$cache/.apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat >"$apt_dir/sources.list" <<SOURCES
deb-src [signed-by=$keyring] http://deb.debian.org/debian $suite main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security $suite-security main
SOURCES
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o APT::Sandbox::User=root)

inputs() {
  sha256sum "$script" | cut -d' ' -f1
  local p
  for p in "${packages[@]}"; do
    # The .dsc file names the exact version apt would fetch.
    apt-get "${apt_opts[@]}" -qq source --print-uris "$p/$suite" | awk '$2 ~ /\.dsc$/ {print $2}'
  done
  "$cc" --version | head -n 1
}

if apt-get "${apt_opts[@]}" -qq update && listed=$(inputs) &&
   [ "$(wc -l <<<"$listed")" -eq $((2 + ${#packages[@]})) ]; then
  prefix="$cache/$(sha256sum <<<"$listed" | cut -c1-16)"
else
  # No package index (offline): the newest complete build will do.
  prefix=$(ls -1dt "$cache"/*/.built 2>/dev/null | head -n 1 || true)
  [ -n "$prefix" ] || { echo "fuzz-deps: no package index and nothing cached" >&2; exit 1; }
  prefix="${prefix%/.built}"
  echo "fuzz-deps: no package index; using $prefix" >&2
fi

if [ ! -e "$prefix/.built" ]; then
  rm -rf "$prefix" "$prefix.work"
  mkdir -p "$prefix.work"
  (
    cd "$prefix.work"
    fetch() {  # source package name -> prints the unpacked directory
      apt-get "${apt_opts[@]}" -qq source --download-only "$1/$suite" >/dev/null
      dpkg-source -x --no-check ./"$1"_*.dsc >/dev/null
      find . -maxdepth 1 -type d -name "$1-[0-9]*" | head -n 1
    }
    cmake_install() {  # source-dir build-dir cmake-args...
      local src="$1" build="$2"
      shift 2
      cmake -S "$src" -B "$build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_BUILD_TYPE=None \
        "$@" >/dev/null
      cmake --build "$build" >/dev/null
      cmake --install "$build" >/dev/null
    }
    cares=$(fetch c-ares)
    cmake_install "$cares" build-cares -DCARES_STATIC=ON -DCARES_SHARED=OFF \
      -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
    # The distribution's patches test "#if XML_DTD == 1", so the CMake template must define
    # the macro to 1 rather than to nothing.
    expat=$(fetch expat)
    sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/' "$expat/expat/expat_config.h.cmake"
    cmake_install "$expat/expat" build-expat -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF \
      -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF
  ) >&2
  echo "$listed" >"$prefix/.inputs"
  rm -rf "$prefix.work"
fi
touch "$prefix/.built"
# Older keys beyond the three most recently used go.
ls -1dt "$cache"/*/.built | tail -n +4 | while read -r old; do
  rm -rf "${old%/.built}" "${old%/.built}.work"
done
echo "$prefix"
