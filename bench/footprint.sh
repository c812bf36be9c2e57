#!/usr/bin/env bash
# The agent's footprint in figures: CPU time and peak memory of the one-shot commands
# beside /bin/true, and the running agent's resident memory and CPU time per cycle. Prints
# figures; asserts nothing.
#
#   bench/footprint.sh [--agent PATH] [--soak PATH] [--runs N] [--cycles N] [--backlog]
#
# Needs root: `check` runs in a test network built for the purpose (torn down at the end),
# and the soak in a network namespace that has only loopback. Defaults: build/corvane-agent,
# build/bench/agent_soak, 20 runs of each one-shot command, 120 soak cycles (one a second).
# With --backlog the soak also runs from a spool at its caps, for the memory while it
# drains (another 120 s).
#
# The one-shot figures come from tools/cpu_per_run.py (the kernel's accounting of each
# run, all threads). The soak prints a line every 30 cycles and ends with the resident
# memory split into the process's own (anonymous) pages and mapped program and library
# pages, its thread and descriptor counts, and its CPU time per cycle after start-up.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
agent="$root/build/corvane-agent"
soak="$root/build/bench/agent_soak"
runs=20
cycles=120
backlog=0
while [ $# -gt 0 ]; do
  case "$1" in
    --agent) agent="$2"; shift 2 ;;
    --soak) soak="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --cycles) cycles="$2"; shift 2 ;;
    --backlog) backlog=1; shift ;;
    *)
      echo "usage: $0 [--agent PATH] [--soak PATH] [--runs N] [--cycles N] [--backlog]" >&2
      exit 2
      ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
for f in "$agent" "$soak"; do
  [ -x "$f" ] || { echo "no program at $f (build it, or name it)" >&2; exit 1; }
done
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
agent="$(abs "$agent")"
soak="$(abs "$soak")"
per_run="$root/tools/cpu_per_run.py"

testnet="$root/tests/e2e/testnet/testnet.sh"
tn() { TESTNET_QUIET=1 bash "$testnet" "$@"; }
CORVANE_TESTNET="$(tn up --owner $$)"
export CORVANE_TESTNET
trap 'tn down' EXIT
trap 'exit 130' INT TERM

echo "== one-shot commands ($runs runs each; the check in the test network, all healthy)"
tn exec -- python3 "$per_run" -n "$runs" --label "/bin/true" -- /bin/true
tn exec -- python3 "$per_run" -n "$runs" --label "version" -- "$agent" version
tn exec -- python3 "$per_run" -n "$runs" --label "check" -- "$agent" check
tn down
trap - EXIT

# Only loopback, and ICMP echo sockets for everyone so the echo checks run too.
in_loopback_ns() {
  unshare -n sh -c 'ip link set lo up && sysctl -qw net.ipv4.ping_group_range="0 2147483647" &&
    exec "$@"' sh "$@"
}

echo
echo "== the running agent: every interval 1 s, loopback peers ($cycles cycles)"
in_loopback_ns "$soak" --cycles="$cycles" --every=30
if [ "$backlog" -eq 1 ]; then
  echo
  echo "== the running agent draining a spool at its caps ($cycles cycles)"
  in_loopback_ns "$soak" --cycles="$cycles" --every=30 --backlog=1
fi
