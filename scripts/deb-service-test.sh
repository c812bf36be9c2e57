#!/usr/bin/env bash
# Runs the Debian package's service for real: boots a minimal Debian with systemd in a
# container (systemd-nspawn) that has a network namespace of its own with loopback alone,
# installs the package there, and checks that the agent runs under the unit's sandbox,
# keeps its data owner-only, reports ICMP as unsupported while net.ipv4.ping_group_range
# is closed, stops cleanly and is restarted after a crash. Needs root; takes minutes, so
# CI leaves it out.
#
#   scripts/deb-service-test.sh [path/to/corvane-agent.deb]   # default: builds it
#
# The base system is made once with debootstrap and kept in
# ${XDG_CACHE_HOME:-~/.cache}/corvane/deb-service-rootfs; each run works on a copy.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup-deps.sh" service-test
deb="${1:-$("$root/scripts/package-deb.sh")}"
deb="$(realpath "$deb")"

cache="${XDG_CACHE_HOME:-$HOME/.cache}/corvane/deb-service-rootfs"
if [ ! -e "$cache/.complete" ]; then
  echo "deb-service-test: making the base system in $cache" >&2
  rm -rf "$cache"
  mkdir -p "$(dirname "$cache")"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$cache" \
    http://deb.debian.org/debian >/dev/null
  # The machine's sources, security updates included, in place of debootstrap's own.
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    cp /etc/apt/sources.list.d/debian.sources "$cache/etc/apt/sources.list.d/"
    rm -f "$cache/etc/apt/sources.list"
  fi
  touch "$cache/.complete"
fi

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
rootfs="$work/rootfs"
cp -a "$cache" "$rootfs"

# The package and its libraries, installed from Debian's archive as a user would.
cp "$deb" "$rootfs/root/"
printf '#!/bin/sh\nexit 101\n' >"$rootfs/usr/sbin/policy-rc.d"
chmod 755 "$rootfs/usr/sbin/policy-rc.d"
chroot "$rootfs" /bin/sh -c "export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get upgrade -y -qq >/dev/null &&
  apt-get install -y -qq --no-install-recommends /root/$(basename "$deb")" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; exit 1; }
rm "$rootfs/usr/sbin/policy-rc.d"
printf 'CORVANE_SERVER_URL=local\nCORVANE_LOG_LEVEL=debug\n' >>"$rootfs/etc/default/corvane-agent"

systemd-nspawn -q -D "$rootfs" --private-network --register=no --keep-unit --boot \
  --console=read-only >"$work/boot.log" 2>&1 &
pid=$!
inside() { nsenter -t "$leader" -a "$@"; }

passed=0
failed=0
check() {  # description command...
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; passed=$((passed + 1)); else echo "FAILED: $what"; failed=$((failed + 1)); fi
}
wait_for() {  # seconds command...
  local limit=$1
  shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 1; done
  return 1
}
journal() { inside journalctl -u corvane-agent --no-pager -o cat; }
journal_has() { journal | grep -q "$1"; }
property_is() { [ "$(inside systemctl show corvane-agent -P "$1")" = "$2" ]; }
owner_only() { [[ "$(inside stat -c '%a %u' /var/lib/private/corvane-agent)" =~ ^700\ [1-9][0-9]*$ ]]; }
# The ICMP refusal aside, nothing the agent does may be refused by the sandbox.
nothing_refused() {
  ! journal | grep -v 'unprivileged ICMP unavailable' |
    grep -qiE 'not permitted|permission denied|bad system call'
}
booted() { leader=$(pgrep -P "$pid" -x systemd); }

leader=""
wait_for 60 booted || { cat "$work/boot.log"; echo "FAILED: the container did not boot"; exit 1; }

check "the service runs" wait_for 60 inside systemctl is-active --quiet corvane-agent
check "check results reach the journal" wait_for 60 journal_has '"message":"check result"'
check "the data directory is the dynamic user's alone" owner_only
check "ICMP is unsupported while ping_group_range is closed" \
  wait_for 30 journal_has 'unprivileged ICMP unavailable'
check "nothing else is refused by the sandbox" nothing_refused
inside systemctl stop corvane-agent
check "SIGTERM stops it cleanly" property_is Result success
check "with exit code 0" property_is ExecMainStatus 0
check "after its orderly shutdown" journal_has '"message":"agent stopped"'
inside systemctl start corvane-agent
sleep 2
inside systemctl kill -s SIGSEGV corvane-agent
check "a crash is followed by a restart" wait_for 30 property_is NRestarts 1

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
