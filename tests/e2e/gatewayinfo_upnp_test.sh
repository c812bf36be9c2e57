#!/usr/bin/env bash
# Gateway identification against a real UPnP gateway daemon (miniupnpd), in two network
# namespaces that this test creates and always removes: "gw" runs the daemon on its LAN
# side, "ag" runs the probe. The namespaces are joined only by their own veth pair and the
# multicast route exists only inside them, so no datagram reaches the machine's network.
#
#   gatewayinfo_upnp_test.sh PROBE_BINARY
set -uo pipefail

probe="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_root
for tool in ip nft ss miniupnpd; do
  command -v "$tool" >/dev/null || skip "$tool not installed"
done

gw="cvgw$$"
ag="cvag$$"
work="$(mktemp -d)"
daemon=""
cleanup() {
  local rc=$?
  if { [ "$FAILURES" -gt 0 ] || [ "$rc" -ne 0 ]; } && [ -f "$work/miniupnpd.log" ]; then
    echo "--- miniupnpd log"
    cat "$work/miniupnpd.log"
  fi
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  ip netns del "$gw" 2>/dev/null
  ip netns del "$ag" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

set -e
ip netns add "$gw"
ip netns add "$ag"
ip -n "$gw" link add lan0 type veth peer name lan0 netns "$ag"
# The WAN side leads nowhere: a veth pair whose both ends stay in the gateway namespace.
ip -n "$gw" link add wan0 type veth peer name wan1
ip -n "$gw" addr add 10.231.0.1/24 dev lan0
ip -n "$gw" addr add 192.0.2.2/24 dev wan0
ip -n "$ag" addr add 10.231.0.2/24 dev lan0
for ns in "$gw" "$ag"; do
  ip -n "$ns" link set lo up
  ip -n "$ns" link set lan0 up
  ip -n "$ns" route add 224.0.0.0/4 dev lan0
done
ip -n "$gw" link set wan0 up
ip -n "$gw" link set wan1 up

set +e
upnpd_start "$work" 10.231.0.0/24 ip netns exec "$gw" || { fail "miniupnpd did not start"; finish; }
daemon=$!  # the daemon itself: `ip netns exec` runs it in its own place

run_probe() {
  ip netns exec "$ag" env -u http_proxy -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
    "$probe" "$@"
}
field() { sed -n "s/^$1=//p" <<<"$2"; }

# The daemon answers the IGD:1 search while describing itself as IGD:2.
out="$(run_probe 10.231.0.1)" || { fail "probe failed: $out"; finish; }
echo "$out"
expect_eq "error" "$(field error "$out")" ""
expect_eq "manufacturer" "$(field manufacturer "$out")" "Example Networks"
expect_eq "model name" "$(field model_name "$out")" "EX-1000"
expect_eq "friendly name" "$(field friendly_name "$out")" "Corvane Test Gateway"
expect_eq "model" "$(field model "$out")" "Corvane Test Gateway (EX-1000)"

# A gateway that does not answer: empty, no error (with a token expiring in 1 s).
out="$(run_probe 10.231.0.9 1000)" || { fail "probe failed: $out"; finish; }
echo "$out"
expect_eq "error for a silent gateway" "$(field error "$out")" ""
expect_eq "model of a silent gateway" "$(field model "$out")" ""

# An IPv6 gateway can never match an answer to the IPv4 search.
out="$(run_probe fe80::1%lan0)" || { fail "probe failed: $out"; finish; }
echo "$out"
expect_eq "error for an IPv6 gateway" "$(field error "$out")" ""
expect_eq "model of an IPv6 gateway" "$(field model "$out")" ""

finish
