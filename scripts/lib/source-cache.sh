# Sourced by the scripts that build libraries from Debian's own source packages into the
# user's cache (scripts/fuzz-deps.sh, scripts/windows/build-deps.sh): a private apt state
# that fetches sources without touching the machine's apt configuration, and a cache that
# keeps one prefix per key (the hash of what the build is made of), one builder at a time.
#
# The caller sets `suite` (for example bookworm) before calling these.

# A private apt state under $1: only deb-src lines, lists and cache. Sets `apt_opts`.
source_apt_setup() {
  local apt_dir="$1"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$apt_dir/sources.list" <<SOURCES
deb-src [signed-by=$keyring] http://deb.debian.org/debian $suite main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security $suite-security main
SOURCES
  apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
            -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
            -o APT::Sandbox::User=root)
  apt-get "${apt_opts[@]}" -qq update
}

# The .dsc file of each source package named: the exact version apt would fetch.
source_versions() {  # package...
  local p
  for p in "$@"; do
    apt-get "${apt_opts[@]}" -qq source --print-uris "$p/$suite" | awk '$2 ~ /\.dsc$/ {print $2}'
  done
}

# Downloads and unpacks a source package into the current directory (once) and prints the
# unpacked directory.
source_fetch() {  # package
  local name="$1" dir
  dir=$(find . -maxdepth 1 -type d -name "$name-[0-9]*" | head -n 1)
  if [ -z "$dir" ]; then
    apt-get "${apt_opts[@]}" -qq source --download-only "$name/$suite" >/dev/null
    dpkg-source -x --no-check ./"$name"_*.dsc >/dev/null
    dir=$(find . -maxdepth 1 -type d -name "$name-[0-9]*" | head -n 1)
  fi
  echo "${dir#./}"
}

# Takes the cache's lock for the rest of the calling script: another run that needs the same
# libraries waits for them rather than building them beside it.
cache_lock() {  # cache-dir
  mkdir -p "$1"
  exec 9>"$1/.lock"
  flock 9
}

# Prints the prefix for this build: "$cache/$tag$hash", the hash of the inputs' lines when
# all $expected of them could be listed. Without a package index (offline) the newest
# complete build under the same tag will do.
cache_prefix() {  # cache-dir tag expected-lines inputs-text
  local cache="$1" tag="$2" expected="$3" listed="$4" prefix
  if [ -n "$listed" ] && [ "$(wc -l <<<"$listed")" -eq "$expected" ]; then
    echo "$cache/$tag$(sha256sum <<<"$listed" | cut -c1-16)"
    return
  fi
  prefix=$(ls -1dt "$cache/$tag"*/.built 2>/dev/null | head -n 1 || true)
  [ -n "$prefix" ] || { echo "$(basename "$0"): no package index and nothing cached" >&2; return 1; }
  echo "$(basename "$0"): no package index; using ${prefix%/.built}" >&2
  echo "${prefix%/.built}"
}

# Marks a prefix as used just now and removes the builds beyond the three most recently used.
cache_keep_recent() {  # cache-dir prefix
  touch "$2/.built"
  ls -1dt "$1"/*/.built | tail -n +4 | while read -r old; do
    rm -rf "${old%/.built}" "${old%/.built}.work"
  done
}
