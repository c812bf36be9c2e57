#!/usr/bin/env bash
# Proves the test network itself with ordinary tools (ping, curl, dig, ss), without the
# agent: that it is healthy when built, that each switch does what it says and is undone
# by turning it off, that the service double answers under the service's name and records
# what it receives, that nothing of it reaches the root namespace, and that "down" and
# "gc" leave nothing behind.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

readonly URL=https://connectivitycheck.gstatic.com/generate_204

in_host() { tn exec -- "$@"; }

# "ok" or the reason: an ICMP echo from the host.
ping_ok() { in_host ping -n -c 1 -W 2 "$1" >/dev/null 2>&1; }

# The HTTP status and body length of one fetch from the host (000 when there was none).
fetch() { in_host curl -sS -o /dev/null --max-time 3 -w '%{http_code} %{size_download}' "$@" 2>/dev/null; }

# Who answers an echo to 1.1.1.1 whose TTL runs out after $1 hops ("none" when nobody does).
hop() {
  local out
  out="$(in_host ping -n -c 1 -W 2 -t "$1" 1.1.1.1 2>/dev/null)"
  [[ "$out" =~ From\ ([0-9.]+)\ icmp_seq=1\ Time\ to\ live\ exceeded ]] &&
    echo "${BASH_REMATCH[1]}" || echo none
}

# The DNS status of a lookup from the host: NOERROR, NXDOMAIN, or "none" without an answer.
dns_status() { # server name type
  local out
  out="$(in_host dig +time=1 +tries=1 @"$1" "$2" "$3" 2>/dev/null)"
  [[ "$out" =~ status:\ ([A-Z]+) ]] && echo "${BASH_REMATCH[1]}" || echo none
}
dns_answer() { in_host dig +short +time=1 +tries=1 @"$1" "$2" "$3" 2>/dev/null | tr '\n' ' '; }

# A TCP connect from the host: "open", "refused", "unreachable" or "timeout".
connect() {
  in_host /usr/bin/python3 - "$1" "$2" <<'EOF'
import errno, socket, sys
s = socket.socket()
s.settimeout(2)
try:
    s.connect((sys.argv[1], int(sys.argv[2])))
    print("open")
except socket.timeout:
    print("timeout")
except OSError as e:
    print({errno.ECONNREFUSED: "refused", errno.ENETUNREACH: "unreachable",
           errno.EHOSTUNREACH: "unreachable"}.get(e.errno, e.strerror))
EOF
}

expect_healthy() {
  local when="$1"
  ping_ok 192.168.77.1 || fail "$when: no echo from the gateway"
  ping_ok 1.1.1.1 || fail "$when: no echo from 1.1.1.1"
  ping_ok 8.8.8.8 || fail "$when: no echo from 8.8.8.8"
  expect_eq "$when: tcp 1.1.1.1:443" "$(connect 1.1.1.1 443)" open
  expect_eq "$when: tcp 8.8.8.8:443" "$(connect 8.8.8.8 443)" open
  expect_eq "$when: fetch (status, body bytes)" "$(fetch "$URL")" "204 0"
  # The way out: the gateway, then the ISP's edge, then the target itself.
  expect_eq "$when: hop 1" "$(hop 1)" 192.168.77.1
  expect_eq "$when: hop 2" "$(hop 2)" 198.18.0.1
  local server
  for server in 192.168.77.1 1.1.1.1; do
    expect_eq "$when: A via $server" "$(dns_answer $server www.google.com A)" "203.0.113.10 "
    expect_eq "$when: AAAA via $server" "$(dns_answer $server www.google.com AAAA)" "2001:db8::10 "
  done
}

# The inode of a namespace, to tell which one a process lives in.
ns_inode() { stat -L -c %i "$1"; }

check_isolation() {
  local run="$CORVANE_TESTNET" ns
  # The resolvers know the test names and nothing else: a real name must not be looked up
  # anywhere, so it is NXDOMAIN and never forwarded.
  expect_eq "unknown name via the gateway" "$(dns_status 192.168.77.1 example.org A)" NXDOMAIN
  expect_eq "unknown name via 1.1.1.1" "$(dns_status 1.1.1.1 example.org A)" NXDOMAIN
  # Only "the internet" is a way out of the LAN, and "the internet" has none.
  expect_eq "host routes" "$(tn exec -- ip -4 route show default)" \
    "default via 192.168.77.1 dev eth0 "
  expect_eq "gateway routes" "$(tn exec --ns gw -- ip -4 route show default)" \
    "default via 198.18.0.1 dev wan0 "
  expect_eq "isp routes" "$(tn exec --ns isp -- ip -4 route show default)" \
    "default via 198.18.1.2 dev up0 "
  expect_eq "internet routes" "$(tn exec --ns net -- ip route show default)" ""
  expect_eq "gateway LAN MAC" "$(tn exec --ns gw -- cat /sys/class/net/lan0/address)" \
    "02:c0:7a:00:00:01"
  # Every daemon lives in its namespace, never in the root one.
  local pidfile want
  for pidfile in dns/gw.pid:gw dns/net.pid:net www/nginx.pid:net; do
    ns="$(source "$run/names"; case "${pidfile#*:}" in gw) echo "$GW_NS" ;; net) echo "$NET_NS" ;; esac)"
    want="$(ns_inode "/run/netns/$ns")"
    expect_eq "namespace of ${pidfile%%:*}" \
      "$(ns_inode "/proc/$(cat "$run/${pidfile%%:*}")/ns/net")" "$want"
  done
}

switch_cases() {
  tn switch wan-down on
  ping_ok 192.168.77.1 || fail "wan-down: the gateway should still answer"
  expect_eq "wan-down: tcp 1.1.1.1:443" "$(connect 1.1.1.1 443)" unreachable
  expect_eq "wan-down: A via the gateway" "$(dns_answer 192.168.77.1 www.google.com A)" "203.0.113.10 "
  tn switch wan-down off
  expect_healthy "after wan-down"

  tn switch isp-access-down on
  ping_ok 192.168.77.1 || fail "isp-access-down: the gateway should still answer"
  expect_eq "isp-access-down: hop 1" "$(hop 1)" 192.168.77.1
  expect_eq "isp-access-down: hop 2" "$(hop 2)" none
  ping_ok 1.1.1.1 && fail "isp-access-down: 1.1.1.1 answers"
  tn switch isp-access-down off

  tn switch upstream-down on
  expect_eq "upstream-down: hop 2" "$(hop 2)" 198.18.0.1
  ping_ok 1.1.1.1 && fail "upstream-down: 1.1.1.1 answers"
  tn switch upstream-down off

  tn switch lan-down on
  ping_ok 192.168.77.1 && fail "lan-down: the gateway answers"
  [[ "$(tn exec -- ip neigh show 192.168.77.1)" == *REACHABLE* ]] &&
    fail "lan-down: the host's neighbour table still finds the gateway"
  local lan_tcp
  lan_tcp="$(connect 1.1.1.1 443)"
  [[ "$lan_tcp" == timeout || "$lan_tcp" == unreachable ]] ||
    fail "lan-down: tcp 1.1.1.1:443: $lan_tcp"
  tn switch lan-down off
  ping_ok 192.168.77.1 || fail "after lan-down: no echo from the gateway"

  tn switch gw-silent on
  ping_ok 192.168.77.1 && fail "gw-silent: the gateway answers echo"
  ping_ok 1.1.1.1 || fail "gw-silent: the gateway should still forward"
  expect_eq "gw-silent: hop 1" "$(hop 1)" 192.168.77.1
  tn switch gw-silent off

  tn switch no-route on
  expect_eq "no-route: host routes" "$(tn exec -- ip -4 route show default)" ""
  tn switch no-route off

  tn switch tls-intercept on
  expect_eq "tls-intercept: fetch" "$(fetch "$URL")" "000 0"
  expect_eq "tls-intercept: fetch that trusts anything" "$(fetch -k "$URL")" "204 0"
  expect_eq "tls-intercept: tcp 8.8.8.8:443" "$(connect 8.8.8.8 443)" open
  tn switch tls-intercept off

  tn switch dns-local-down on
  expect_eq "dns-local-down: via the gateway" "$(dns_status 192.168.77.1 www.google.com A)" none
  expect_eq "dns-local-down: via 1.1.1.1" "$(dns_status 1.1.1.1 www.google.com A)" NOERROR
  tn switch dns-local-down off

  tn switch dns-servfail on
  expect_eq "dns-servfail: via the gateway" "$(dns_status 192.168.77.1 www.google.com A)" SERVFAIL
  tn switch dns-servfail off
  expect_eq "after dns-servfail: via the gateway" "$(dns_status 192.168.77.1 www.google.com A)" \
    NOERROR

  expect_healthy "after the path switches"

  tn switch portal-200 on
  expect_eq "portal-200: fetch" "$(fetch "$URL" | cut -d' ' -f1)" 200
  tn switch portal-200 off
  tn switch portal-302 on
  expect_eq "portal-302: fetch" "$(fetch "$URL")" "302 145"
  local location
  location="$(in_host curl -sS -o /dev/null --max-time 3 -w '%{redirect_url}' "$URL")"
  [[ "$location" == http://portal.test/login* ]] || fail "portal-302: Location '$location'"
  tn switch portal-302 off
  expect_eq "after the portals: fetch" "$(fetch "$URL")" "204 0"

  tn switch tcp-blocked on
  expect_eq "tcp-blocked: 1.1.1.1:443" "$(connect 1.1.1.1 443)" refused
  expect_eq "tcp-blocked: 8.8.8.8:443" "$(connect 8.8.8.8 443)" timeout
  expect_eq "tcp-blocked: fetch still works" "$(fetch "$URL")" "204 0"
  tn switch tcp-blocked off

  tn switch dns-down on
  expect_eq "dns-down: via the gateway" "$(dns_status 192.168.77.1 www.google.com A)" none
  expect_eq "dns-down: via 1.1.1.1" "$(dns_status 1.1.1.1 www.google.com A)" none
  tn switch dns-down off

  tn switch nxdomain on
  expect_eq "nxdomain: via the gateway" "$(dns_status 192.168.77.1 www.google.com A)" NXDOMAIN
  expect_eq "nxdomain: AAAA via 1.1.1.1" "$(dns_status 1.1.1.1 www.google.com AAAA)" NXDOMAIN
  expect_eq "nxdomain: the HTTPS name still resolves" \
    "$(dns_answer 192.168.77.1 connectivitycheck.gstatic.com A)" "203.0.113.20 "
  tn switch nxdomain off

  tn switch icmp-forbidden on
  local icmp
  icmp="$(in_host /usr/bin/python3 -c 'import socket
try:
    socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP); print("allowed")
except PermissionError:
    print("forbidden")')"
  expect_eq "icmp-forbidden: ICMP datagram socket" "$icmp" forbidden
  tn switch icmp-forbidden off

  tn switch bad-cert on
  expect_eq "bad-cert: fetch" "$(fetch "$URL")" "000 0"
  expect_eq "bad-cert: fetch that trusts anything" "$(fetch -k "$URL")" "204 0"
  tn switch bad-cert off

  expect_healthy "after the switches"
}

latency_case() {
  local delay=120 rtt
  tn switch latency on $delay || { fail "latency: switch did not apply"; return; }
  rtt="$(in_host ping -n -c 3 -i 0.2 -W 3 1.1.1.1 | awk -F/ '/^rtt/ { print $5 }')"
  at_least "${rtt:-0}" $delay || fail "latency: ping 1.1.1.1 averaged '${rtt:-none}' ms, want >= $delay"
  # A gateway echo does not cross into "the internet".
  rtt="$(in_host ping -n -c 1 -W 3 192.168.77.1 | awk -F/ '/^rtt/ { print $5 }')"
  at_least $delay "${rtt:-0}" || fail "latency: the gateway should not be delayed (${rtt} ms)"
  expect_eq "latency: fetch" "$(fetch "$URL")" "204 0"
  # Traffic keeps flowing when the delayer dies (the queue rule's bypass).
  if [ -s "$CORVANE_TESTNET/delay.pid" ]; then
    kill -KILL "$(cat "$CORVANE_TESTNET/delay.pid")"
    sleep 0.2
    ping_ok 1.1.1.1 || fail "latency: no traffic after the delayer died"
  fi
  tn switch latency off
  rtt="$(in_host ping -n -c 1 -W 3 1.1.1.1 | awk -F/ '/^rtt/ { print $5 }')"
  at_least $delay "${rtt:-999}" || fail "latency off: ping 1.1.1.1 still takes ${rtt} ms"
}

# The named keys of the first JSON object on standard input, each as compact JSON.
json_fields() {
  /usr/bin/python3 -c 'import json, sys
v = json.loads(sys.stdin.readline())
print(" ".join(json.dumps(v.get(k), separators=(",", ":")) for k in sys.argv[1:]))' "$@"
}

# The service double under the service's name: reached from the host through the LAN
# resolver and the test CA, recording gzip batches as sent, switched to a fault and back.
service_case() {
  local dir api=https://api.corvane.test/api/agent/v1
  local auth='Authorization: CorvaneSerial KVR-2345-6789-ABCD-EFGH'
  dir="$(TESTNET_QUIET=1 tn service start)" || { fail "service: did not start"; return; }
  expect_eq "service: state directory" "$dir" "$CORVANE_TESTNET/service"
  local server
  for server in 192.168.77.1 1.1.1.1; do
    expect_eq "service: A via $server" "$(dns_answer $server api.corvane.test A)" "203.0.113.30 "
  done
  expect_eq "service: namespace of the double" \
    "$(ns_inode "/proc/$(cat "$dir/serve.pid")/ns/net")" \
    "$(ns_inode "/run/netns/$(source "$CORVANE_TESTNET/names"; echo "$NET_NS")")"

  expect_eq "service: heartbeat" "$(in_host curl -sS --max-time 5 -H "$auth" \
    -H 'Content-Type: application/json' --data '{"version":"selftest"}' "$api/heartbeat" |
    json_fields claim_status desired_config_revision)" '"unclaimed" 0'

  local batch='{"batch_id":"selftest-1","records":[{"check_type":"icmp","status":"ok"}]}'
  post_batch() {
    printf '%s' "$batch" | gzip | in_host curl -sS --max-time 5 -H "$auth" \
      -H 'Content-Type: application/json' -H 'Content-Encoding: gzip' --data-binary @- \
      -w '\n%{http_code}\n' "$api/checks"
  }
  local reply
  reply="$(post_batch)"
  expect_eq "service: batch answer" "$(json_fields accepted duplicate <<<"$reply")" "1 false"
  local got
  got="$(tn service requests --path /checks)"
  expect_eq "service: batch recorded (status, body)" "$(json_fields status body <<<"$got")" \
    "200 $batch"
  [[ "$got" == *'["Content-Encoding","gzip"]'* ]] || fail "service: no gzip header recorded: $got"
  expect_eq "service: heartbeats recorded" \
    "$(tn service requests --path /heartbeat | json_fields method body)" \
    '"POST" {"version":"selftest"}'

  tn service fault status500 --path checks >/dev/null
  reply="$(post_batch)"
  expect_eq "service: fault answer" "$(tail -n 1 <<<"$reply")" 500
  expect_eq "service: fault body" "$(json_fields code <<<"$reply")" '"injected_fault"'
  tn service fault none >/dev/null
  reply="$(post_batch)"
  expect_eq "service: resent batch after the fault" \
    "$(json_fields accepted duplicate <<<"$reply")" "0 true"
  tn service set claim_status=claimed >/dev/null
  expect_eq "service: claimed" "$(in_host curl -sS --max-time 5 -H "$auth" --data '{}' \
    "$api/heartbeat" | json_fields claim_status)" '"claimed"'
  local shown="POST /checks batch=selftest-1 1 records → 500"
  [[ "$(tn service tail --all --no-follow)" == *"$shown"* ]] ||
    fail "service: tail does not show the failed batch"

  tn switch service-down on
  expect_eq "service-down: heartbeat" "$(fetch -H "$auth" --data '{}' "$api/heartbeat")" "000 0"
  expect_eq "service-down: tcp 203.0.113.30:443" "$(connect 203.0.113.30 443)" refused
  tn switch service-down off
  expect_eq "after service-down: heartbeat" \
    "$(fetch -H "$auth" --data '{}' "$api/heartbeat" | cut -d' ' -f1)" 200

  tn service stop
  expect_eq "service: stopped" "$(fetch -H "$auth" "$api/config")" "000 0"
}

# A network whose owner died is removed by gc, daemons included; down removes the rest.
lifecycle_case() {
  sleep 60 &
  local owner=$! run pids
  run="$(TESTNET_QUIET=1 tn up --owner $owner)" || { fail "second network did not come up"; return; }
  CORVANE_TESTNET="$run" TESTNET_QUIET=1 tn service start >/dev/null ||
    fail "service did not start in the second network"
  pids="$(cat "$run/dns/gw.pid" "$run/dns/net.pid" "$run/www/nginx.pid" "$run/service/serve.pid")"
  local id
  id="$(basename "$run")"
  TESTNET_QUIET=1 tn gc
  [ -d "$run" ] || fail "gc removed a network whose owner lives"
  kill "$owner"
  wait "$owner" 2>/dev/null
  TESTNET_QUIET=1 tn gc
  [ ! -d "$run" ] || fail "gc left $run"
  ip netns list | grep -q "cvt-$id-" && fail "gc left namespaces of $id"
  [ ! -e "/etc/netns/cvt-$id-host" ] || fail "gc left /etc/netns/cvt-$id-host"
  local pid
  for pid in $pids; do
    [ -e "/proc/$pid" ] && [ "$(awk '{print $3}' "/proc/$pid/stat")" != Z ] &&
      fail "gc left daemon $pid running"
  done
}

main() {
  require_root
  local root_before
  root_before="$(ip -br addr; ip route; ip -6 route)"
  net_up
  check_isolation
  expect_healthy "when built"
  switch_cases
  service_case
  latency_case
  lifecycle_case
  expect_eq "root namespace addresses and routes" "$(ip -br addr; ip route; ip -6 route)" "$root_before"
  finish
}

main "$@"
