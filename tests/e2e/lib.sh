# Shared by the whole-binary test scripts (sourced, not run): expectations that count every
# failure, a closing verdict, skipping, and the test network for the scripts that use one
# (brought up for one script and torn down on every way out). Source it, check, end with
# `finish`.
#
# Environment for the test network: CORVANE_TESTNET_SH (default: testnet/testnet.sh beside
# this file), CORVANE_AGENT (the binary under test), CORVANE_TESTNET_DELAYER.

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
TESTNET_SH="${CORVANE_TESTNET_SH:-$E2E_DIR/testnet/testnet.sh}"
FAILURES=0

fail() {
  echo "FAIL: $*"
  FAILURES=$((FAILURES + 1))
}

# expect_eq DESCRIPTION GOT WANT; values of several lines are shown as a diff.
expect_eq() {
  [ "$2" = "$3" ] && return 0
  if [[ "$2$3" == *$'\n'* ]]; then
    fail "$1 (diff want got):"
    diff <(printf '%s\n' "$3") <(printf '%s\n' "$2") | sed 's/^/    /'
  else
    fail "$1: got $(printf %q "$2"), want $(printf %q "$3")"
  fi
}

# expect_match DESCRIPTION GOT EXTENDED-REGEX
expect_match() {
  if ! printf '%s' "$2" | grep -Eq -- "$3"; then
    fail "$1: /$3/ not found in:"
    printf '%s\n' "$2" | sed 's/^/    /'
  fi
}

# skip REASON: ends the script as skipped (ctest's SKIP_RETURN_CODE).
skip() {
  echo "SKIP: $1"
  exit 77
}

require_root() {
  [ "$(id -u)" -eq 0 ] || skip "needs root to build network namespaces"
}

# Exits with the verdict of this script.
finish() {
  if [ "$FAILURES" -gt 0 ]; then
    echo "$FAILURES expectation(s) failed"
    exit 1
  fi
  echo "all expectations met"
  exit 0
}

# True when awk says a >= b for two decimal numbers.
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 >= b + 0) }'; }

tn() { bash "$TESTNET_SH" "$@"; }

# Brings a test network up for this script; it goes down when the script ends, whatever
# ends it. A network that outlives a killed script is removed by "testnet.sh gc" (its
# owner, this shell, is gone).
net_up() {
  CORVANE_TESTNET="$(TESTNET_QUIET=1 tn up --owner $$)" || {
    echo "FAIL: the test network did not come up"
    exit 1
  }
  export CORVANE_TESTNET
  trap net_down EXIT
  trap 'exit 130' INT TERM HUP
}

net_down() {
  local rc=$?
  if [ "$FAILURES" -gt 0 ] || [ "$rc" -ne 0 ]; then dump_logs; fi
  TESTNET_QUIET=1 tn down || true
}

# What the daemons saw, for the log of a failed test.
dump_logs() {
  local f
  for f in "$CORVANE_TESTNET"/dns/*.log "$CORVANE_TESTNET"/www/*.log \
    "$CORVANE_TESTNET"/delay.log "$CORVANE_TESTNET"/service/serve.log; do
    [ -s "$f" ] || continue
    echo "----- ${f#"$CORVANE_TESTNET"/} (last 40 lines)"
    tail -n 40 "$f"
  done
  tn status 2>&1 | sed 's/^/    /'
}

# upnpd_start DIR ALLOWED_SUBNET NETNS-EXEC...: a real UPnP gateway daemon (miniupnpd) with
# its LAN side on lan0 and its WAN side on wan0, started in the background through the
# given command prefix (e.g. `ip netns exec NS`), which must place it in a namespace the
# test made. Its configuration, pid file and log go to DIR; the nftables chains its build
# expects are created first and let everything through. False, with its log shown, when it
# is not listening within five seconds.
upnpd_start() {
  local dir="$1" allow="$2" i
  shift 2
  mkdir -p "$dir"
  "$@" nft -f - <<'NFT' || return 1
table inet upnp {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
NFT
  cat >"$dir/miniupnpd.conf" <<CONF
ext_ifname=wan0
listening_ip=lan0
http_port=5000
enable_natpmp=no
enable_upnp=yes
ipv6_disable=yes
secure_mode=yes
system_uptime=no
notify_interval=900
uuid=3f5c1f1e-8d0a-4c53-9a5e-00000000c0de
friendly_name=Corvane Test Gateway
manufacturer_name=Example Networks
model_name=EX-1000
lease_file=$dir/leases
upnp_table_name=upnp
upnp_nat_table_name=upnp
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 $allow 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  "$@" miniupnpd -f "$dir/miniupnpd.conf" -d -P "$dir/miniupnpd.pid" \
    </dev/null >"$dir/miniupnpd.log" 2>&1 &
  for i in $(seq 50); do
    "$@" ss -lun 2>/dev/null | grep -q ':1900 ' && return 0
    sleep 0.1
  done
  echo "miniupnpd did not start:"
  cat "$dir/miniupnpd.log"
  return 1
}
