#!/usr/bin/env bash
# Installs what the agent needs to build (and, with "test", what its tests need) from
# Debian's packages. Idempotent and quiet when everything is present; works as root or
# through sudo.
#
#   scripts/setup-deps.sh build   # compiler, CMake, libraries
#   scripts/setup-deps.sh package # the above, plus what builds the Debian package
#   scripts/setup-deps.sh service-test  # the above, plus what boots a Debian container
#   scripts/setup-deps.sh demo    # the build's, plus the test network's daemons and tools
#                                 # and tmux, for scripts/demo.sh
#   scripts/setup-deps.sh fuzz    # the build's, plus clang and libFuzzer for the fuzz
#                                 # targets (CORVANE_FUZZ)
#   scripts/setup-deps.sh test    # all of the above, plus test tools, the daemons of the
#                                 # test network, and the Windows cross compiler with Wine
#
# Every profile also upgrades the libraries the agent runs with when the distribution has
# newer versions (its security fixes): the Debian package asks for the versions found here.
set -euo pipefail

profile="${1:-build}"

build_packages=(
  ca-certificates cmake g++ git ninja-build pkg-config
  libc-ares-dev libcurl4-openssl-dev libexpat1-dev libfmt-dev libsqlite3-dev libssl-dev
  nlohmann-json3-dev zlib1g-dev
)
# iptables: the test network's latency switch queues packets to user space, and this
# kernel has the NFQUEUE target but no nftables "queue" expression. bind9-dnsutils: dig,
# with which the test network proves its resolvers. linux-perf: CPU time per probe in
# bench/testnet_probe_bench.sh.
# ccache: the test stages build the same sources several times. clang-tidy-19: the naming
# check. gdb: a hung test program's watchdog prints every thread's stack through it.
test_packages=(
  ccache clang-tidy-19 gdb libbenchmark-dev libgmock-dev libgtest-dev
  curl iproute2 iputils-ping nftables iptables openssl procps python3 strace
  bind9-dnsutils linux-perf dnsmasq-base nginx-light miniupnpd-nftables
)
# The Windows build: the mingw-w64 cross compiler, Wine to run its tests, and what
# scripts/windows/build-deps.sh needs to unpack Debian's source packages.
windows_packages=(
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev wine wine64
  dpkg-dev debian-archive-keyring
)

# The fuzz targets: clang 19 (the naming check's, and the first clang that reads g++ 12's
# <expected> without help) and its runtime libraries, which hold libFuzzer and the
# sanitizers; what scripts/fuzz-deps.sh needs to unpack Debian's source packages.
fuzz_packages=(clang-19 libclang-rt-19-dev dpkg-dev debian-archive-keyring)

# What the test network needs to come up (tests/e2e/testnet/testnet.sh), and the split
# screen of the demo.
demo_packages=(
  iproute2 nftables iptables openssl procps python3 dnsmasq-base nginx-light tmux
)
# The runtime libraries of the -dev packages above, upgraded together with them (a -dev
# package requires its library's exact version).
runtime_packages=(
  libc-ares2 libc-ares-dev libcurl4 libcurl4-openssl-dev libexpat1 libexpat1-dev libfmt9
  libfmt-dev libsqlite3-0 libsqlite3-dev libssl3 libssl-dev zlib1g zlib1g-dev
)
# dpkg-dev: dpkg-shlibdeps. The package's checks: lintian, and systemd-analyze (systemd)
# for the unit. zip: the Windows bundle.
package_packages=(dpkg-dev binutils)
package_test_packages=(lintian systemd zip)
# scripts/deb-service-test.sh: a Debian system booted in a container.
service_test_packages=(debootstrap systemd-container)

packages=("${build_packages[@]}")
case "$profile" in
  build) ;;
  package) packages+=("${package_packages[@]}") ;;
  service-test) packages+=("${package_packages[@]}" "${service_test_packages[@]}") ;;
  demo) packages+=("${demo_packages[@]}") ;;
  fuzz) packages+=("${fuzz_packages[@]}") ;;
  test)
    packages+=("${demo_packages[@]}" "${test_packages[@]}" "${windows_packages[@]}"
      "${package_packages[@]}" "${package_test_packages[@]}" "${fuzz_packages[@]}")
    ;;
  *) echo "usage: $0 [build|package|service-test|demo|fuzz|test]" >&2; exit 2 ;;
esac

# One query for every package: installed ones map to their versions.
declare -A installed
while read -r p state version; do
  [ "$state" = installed ] && installed[$p]=$version
done < <(dpkg-query -W -f='${Package} ${db:Status-Status} ${Version}\n' \
  "${packages[@]}" "${runtime_packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

# Package lists older than a day may not know the latest security updates yet.
lists_fresh() {
  [ -n "$(find /var/lib/apt/lists -maxdepth 1 -name '*InRelease' -mmin -1440 2>/dev/null)" ]
}
# Installed runtime libraries (and their -dev packages) that the distribution has newer
# versions of.
outdated() {
  local p candidate
  while read -r p candidate; do
    [ -n "${installed[$p]:-}" ] || continue
    if [ "$candidate" != "(none)" ] && [ "$candidate" != "${installed[$p]}" ] &&
       dpkg --compare-versions "$candidate" gt "${installed[$p]}"; then
      echo "$p"
    fi
  done < <(apt-cache policy "${runtime_packages[@]}" 2>/dev/null |
    awk '/^[^ ]+:$/ { p = substr($1, 1, length($1) - 1) } /^ *Candidate:/ { print p, $2 }')
}
upgrades=()
if [ ${#missing[@]} -eq 0 ] && lists_fresh; then
  mapfile -t upgrades < <(outdated)
  [ ${#upgrades[@]} -eq 0 ] && exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    # Without root, upgrades are left to whoever administers the machine.
    [ ${#missing[@]} -eq 0 ] && exit 0
    echo "setup-deps: need root or sudo to install: ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi

# Daemons from packages must never start on the machine's real interfaces (miniupnpd would
# announce itself on the real network): a policy-rc.d that refuses every start keeps the
# packages from starting them. The tests start them inside their own namespaces.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  created_policy=1
fi
# The trap's own status would become the script's: keep it 0 when there is nothing to remove.
cleanup() {
  if [ "$created_policy" = 1 ]; then "${sudo[@]}" rm -f "$policy"; fi
}
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
# Fresh machines have no package lists yet; refresh them when a package is unknown, and
# when they are too old to know the latest security updates.
if ! lists_fresh || { [ ${#missing[@]} -gt 0 ] && ! apt-cache show "${missing[@]}" >/dev/null 2>&1; }; then
  "${sudo[@]}" apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-deps: installing ${missing[*]}" >&2
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
mapfile -t upgrades < <(outdated)
if [ ${#upgrades[@]} -gt 0 ]; then
  echo "setup-deps: upgrading ${upgrades[*]}" >&2
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends --only-upgrade "${upgrades[@]}" >/dev/null
fi
