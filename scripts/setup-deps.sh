#!/usr/bin/env bash
# Installs what the agent needs to build (and, with "test", what its tests need) from
# Debian's packages. Idempotent and quiet when everything is present; works as root or
# through sudo.
#
#   scripts/setup-deps.sh build   # compiler, CMake, libraries
#   scripts/setup-deps.sh demo    # the build's, plus the test network's daemons and tools
#                                 # and tmux, for scripts/demo.sh
#   scripts/setup-deps.sh test    # the build's, plus test tools, the daemons of the test
#                                 # network, and the Windows cross compiler with Wine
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

# What the test network needs to come up (tests/e2e/testnet/testnet.sh), and the split
# screen of the demo.
demo_packages=(
  iproute2 nftables iptables openssl procps python3 dnsmasq-base nginx-light tmux
)

packages=("${build_packages[@]}")
case "$profile" in
  build) ;;
  demo) packages+=("${demo_packages[@]}") ;;
  test) packages+=("${demo_packages[@]}" "${test_packages[@]}" "${windows_packages[@]}") ;;
  *) echo "usage: $0 [build|demo|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi

echo "setup-deps: installing ${missing[*]}" >&2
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
# Fresh machines have no package lists yet; refresh them when a package is unknown.
if ! apt-cache show "${missing[@]}" >/dev/null 2>&1; then
  "${sudo[@]}" apt-get update -qq
fi
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
