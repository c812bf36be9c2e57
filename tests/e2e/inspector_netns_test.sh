#!/usr/bin/env bash
# The Linux network inspector against a network namespace built here with known contents:
# interfaces (loopback, an up veth with IPv4 and IPv6 addresses, a down one), default routes
# of both families, neighbour entries and a resolver file. The namespace and everything
# made for it are removed on every way out.
# Usage: inspector_netns_test.sh PATH-TO-inspector_probe
set -uo pipefail
probe="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

[ "$(id -u)" -eq 0 ] || skip "building a network namespace needs root"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"

ns="corvane-insp-$$-$RANDOM"
peer="$ns-peer"
cleanup() {
  ip netns del "$ns" 2>/dev/null
  ip netns del "$peer" 2>/dev/null
  rm -rf "/etc/netns/$ns"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

in_ns() { ip netns exec "$ns" "$@"; }
setup() {
  ip netns add "$ns"
  ip netns add "$peer"
  in_ns ip link set lo up
  # The far ends live in another namespace so that this one lists only what is checked.
  in_ns ip link add veth0 address 02:00:00:00:00:10 type veth \
    peer name veth1 address 02:00:00:00:00:11 netns "$peer"
  in_ns ip link set veth0 addrgenmode none mtu 1400
  in_ns ip addr add 10.99.0.2/24 dev veth0
  in_ns ip addr add 2001:db8:99::2/64 dev veth0 nodad
  in_ns ip link set veth0 up
  in_ns ip link add vdown0 address 02:00:00:00:00:20 type veth \
    peer name vdown1 netns "$peer"
  in_ns ip route add default via 10.99.0.1 dev veth0 metric 100
  in_ns ip route add default via 10.99.0.254 dev veth0 metric 50
  in_ns ip route add default via 10.99.0.9 dev veth0 table 100
  in_ns ip neigh add 10.99.0.1 lladdr 02:00:00:00:00:01 dev veth0 nud permanent
  in_ns ip neigh add 10.99.0.66 dev veth0 nud failed
  in_ns ip -6 neigh add fe80::1 lladdr 02:00:00:00:00:02 dev veth0 nud permanent
  mkdir -p "/etc/netns/$ns"
  printf '%s\n' '# written by the test' 'search example.test' 'nameserver 10.99.0.53' \
    'nameserver fe80::53%veth0' 'nameserver not-an-address' 'nameserver 2001:db8::53' \
    >"/etc/netns/$ns/resolv.conf"
}
# Not inside an "if": errexit would be ignored there.
(set -e; setup)
if [ $? -ne 0 ]; then
  echo "FAIL: could not build the test namespace"
  exit 1
fi

probe_in_ns() { in_ns "$probe" "$@" 2>&1; }

interfaces='interface lo hw= mtu=65536 up=1 loopback=1 addrs=127.0.0.1/8,::1/128
interface veth0 hw=02:00:00:00:00:10 mtu=1400 up=1 loopback=0 addrs=10.99.0.2/24,2001:db8:99::2/64
interface vdown0 hw=02:00:00:00:00:20 mtu=1500 up=0 loopback=0 addrs='

got="$(probe_in_ns 10.99.0.1 ::ffff:10.99.0.1 fe80::1%veth0 fe80::1%nosuchif 10.99.0.66 10.99.0.77)"
expect_eq "IPv4 default route with the lowest metric" "$got" "resolvers: 10.99.0.53 fe80::53%veth0 2001:db8::53
route: veth0 10.99.0.254
mac 10.99.0.1: 02:00:00:00:00:01
mac ::ffff:10.99.0.1: 02:00:00:00:00:01
mac fe80::1%veth0: 02:00:00:00:00:02
mac fe80::1%nosuchif: 
mac 10.99.0.66: 
mac 10.99.0.77: 
$interfaces"

# Without an IPv4 default route the IPv6 one counts; a link-local gateway carries its zone.
in_ns ip route flush exact 0.0.0.0/0 table main
in_ns ip -6 route add default via fe80::1 dev veth0
got="$(probe_in_ns)"
expect_match "IPv6 default route" "$got" '^route: veth0 fe80::1%veth0$'

# No default route of either family is an error of its own, not "unsupported".
in_ns ip -6 route flush exact ::/0 table main
got="$(probe_in_ns)"
expect_match "no default route" "$got" '^route: error: no default route$'

# A default route straight onto a link has no gateway to report.
in_ns ip route add default dev veth0
got="$(probe_in_ns)"
expect_match "default route without gateway" "$got" \
  '^route: error: default route on veth0 has no gateway$'

finish
