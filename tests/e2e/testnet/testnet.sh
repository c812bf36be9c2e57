#!/usr/bin/env bash
# The test network: a customer's LAN, the ISP's router and "the internet", built from four
# network namespaces and real daemons, so that the agent's checks can be run against peers
# that behave like the real ones and made to fail on purpose.
#
#   host  192.168.77.10 on eth0; default route and resolver: the gateway
#   gw    192.168.77.1 on lan0 (fixed MAC), NAT out of wan0 198.18.0.2;
#         dnsmasq on 192.168.77.1:53
#   isp   the ISP's edge router: 198.18.0.1 on cpe0 (towards the gateway), 198.18.1.1 on
#         up0 (towards the internet); the first hop beyond the gateway
#   net   198.18.1.2 on isp0; owns 1.1.1.1, 8.8.8.8 (dnsmasq on 1.1.1.1:53),
#         203.0.113.10 + 2001:db8::10 (www.google.com),
#         203.0.113.20 (connectivitycheck.gstatic.com: nginx, HTTPS, /generate_204; on
#         port 8443 the same with a certificate nobody trusts, for tls-intercept) and
#         203.0.113.30 (api.corvane.test and elsewhere.corvane.test: the service double,
#         HTTPS on 443 and plain HTTP on 80, once "service start" has started it)
#
# No namespace has a way out: the root namespace gets no link, address or route, and the
# resolvers answer only for the test names (everything else is NXDOMAIN, never forwarded).
#
# Usage (root):
#   testnet.sh up [--owner PID]         build a network; prints its directory
#   testnet.sh exec [--ns host|gw|isp|net] -- CMD...
#                                       run CMD in a namespace (default: host) with the
#                                       test CA trusted and proxies unset
#   testnet.sh switch NAME on|off [ARG] change the network (see "switches" below)
#   testnet.sh status                   show the network and its switches
#   testnet.sh service start [ARGS]     start the service double (the agent API) in "the
#                                       internet"; ARGS go to its serve command; prints
#                                       its state directory
#   testnet.sh service stop             stop it (its state directory stays)
#   testnet.sh service set|fault|show|requests|tail ARGS...
#                                       steer it or read what it received (see
#                                       tests/e2e/service_double/service_double.py --help)
#   testnet.sh down                     tear the network down
#   testnet.sh gc                       tear down networks whose --owner has died
#
# The network is the one in $CORVANE_TESTNET (the directory "up" prints), else the last
# one brought up on this machine.
#
# Switches:
#   wan-down        the gateway's WAN link is down (it answers "network unreachable")
#   isp-access-down the ISP's router drops everything from the gateway (a dead line)
#   upstream-down   "the internet" drops everything from the ISP's router
#   lan-down        the gateway takes nothing from the LAN, not even ARP (and the host's
#                   neighbour entry for it is flushed, as after a minute of this)
#   gw-silent       the gateway ignores echo requests to itself but forwards everything
#   no-route        the host has no default route
#   portal-200      the HTTPS endpoint answers 200 with a login page
#   portal-302      the HTTPS endpoint redirects (302) to a login page
#   tls-intercept   the gateway diverts every TCP 443 connection to a server whose
#                   certificate nobody trusts
#   tcp-blocked     TCP 443 is refused (RST) on 1.1.1.1 and silently dropped on 8.8.8.8
#   dns-down        both DNS servers drop every query
#   dns-local-down  the gateway's DNS server drops every query (the public one works)
#   dns-servfail    the gateway's DNS server answers SERVFAIL to every query
#   nxdomain        both DNS servers answer NXDOMAIN for www.google.com
#   icmp-forbidden  the host namespace refuses unprivileged ICMP sockets
#   bad-cert        the HTTPS endpoint presents a certificate from an unknown CA
#   service-down    the service's address refuses every connection (RST on 443 and 80)
#   latency [MS]    every packet into "the internet" waits MS ms (default 100)
#   loss [PCT]      "the internet" drops PCT% (default 5) of the echo requests it gets, at
#                   random
set -euo pipefail

readonly STATE_ROOT=/run/corvane-testnet
readonly SELF="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"

readonly LAN_HOST=192.168.77.10 LAN_GW=192.168.77.1 LAN_PREFIX=24
readonly WAN_NET=198.18.0.0 WAN_GW=198.18.0.2 WAN_ISP=198.18.0.1 WAN_PREFIX=30
readonly UP_ISP=198.18.1.1 UP_NET=198.18.1.2 UP_PREFIX=30
readonly GW_LAN_MAC="${CORVANE_TESTNET_GW_MAC:-02:c0:7a:00:00:01}"
readonly DNS_NAME=www.google.com DNS_A=203.0.113.10 DNS_AAAA=2001:db8::10
readonly HTTPS_NAME=connectivitycheck.gstatic.com HTTPS_ADDR=203.0.113.20
# The service's agent API, and a second name on it for redirects to "another host".
readonly SERVICE_NAME=api.corvane.test SERVICE_OTHER_NAME=elsewhere.corvane.test
readonly SERVICE_ADDR=203.0.113.30
readonly PUBLIC_RESOLVER=1.1.1.1
readonly INTERNET_ADDRS=(1.1.1.1/32 8.8.8.8/32 "$DNS_A/32" "$HTTPS_ADDR/32" "$SERVICE_ADDR/32")
readonly DELAY_QUEUE=7
readonly INTERCEPT_PORT=8443
readonly SWITCHES=(wan-down isp-access-down upstream-down lan-down gw-silent no-route portal-200
  portal-302 tls-intercept tcp-blocked dns-down dns-local-down dns-servfail nxdomain
  icmp-forbidden bad-cert service-down latency loss)

die() { echo "testnet: $*" >&2; exit 1; }
log() { [ -n "${TESTNET_QUIET:-}" ] || echo "testnet: $*" >&2; }

need_root() { [ "$(id -u)" -eq 0 ] || die "needs root (network namespaces)"; }

need_tools() {
  local t missing=()
  for t in ip nft iptables sysctl dnsmasq nginx openssl ss; do
    command -v "$t" >/dev/null || missing+=("$t")
  done
  [ ${#missing[@]} -eq 0 ] ||
    die "missing ${missing[*]}; run scripts/setup-deps.sh test"
}

# --- which network ---------------------------------------------------------------------

# Sets RUN, ID and the namespace names from $CORVANE_TESTNET or the last network brought up.
select_net() {
  RUN="${CORVANE_TESTNET:-}"
  if [ -z "$RUN" ] && [ -e "$STATE_ROOT/last" ]; then RUN="$(cat "$STATE_ROOT/last")"; fi
  [ -n "$RUN" ] && [ -f "$RUN/names" ] || die "no test network (run: $0 up)"
  load_names
}

load_names() {
  ID="$(basename "$RUN")"
  HOST_NS="cvt-$ID-host" GW_NS="cvt-$ID-gw" ISP_NS="cvt-$ID-isp" NET_NS="cvt-$ID-net"
}

ns_of() {
  case "$1" in
    host) echo "$HOST_NS" ;; gw) echo "$GW_NS" ;; isp) echo "$ISP_NS" ;; net) echo "$NET_NS" ;;
    *) die "unknown namespace '$1' (host, gw, isp or net)" ;;
  esac
}

in_ns() { local ns="$1"; shift; ip netns exec "$ns" "$@"; }

# --- daemons -----------------------------------------------------------------------------

pid_alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

# Stops the process named by a pid file and waits until it is gone.
stop_pidfile() {
  local file="$1" pid i
  [ -s "$file" ] || { rm -f "$file"; return 0; }
  pid="$(cat "$file")"
  if pid_alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 50); do pid_alive "$pid" || break; sleep 0.1; done
    pid_alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
    for i in $(seq 20); do pid_alive "$pid" || break; sleep 0.1; done
  fi
  rm -f "$file"
}

# Records names for the resolvers; both answer from the same file, and only for it.
write_dns_records() {
  {
    if ! switch_on nxdomain; then
      echo "$DNS_A $DNS_NAME"
      echo "$DNS_AAAA $DNS_NAME"
    fi
    echo "$HTTPS_ADDR $HTTPS_NAME"
    echo "$SERVICE_ADDR $SERVICE_NAME $SERVICE_OTHER_NAME"
  } >"$RUN/dns/hosts"
  chmod 644 "$RUN/dns/hosts"
}

# name ns listen-address
start_dnsmasq() {
  local name="$1" ns="$2" addr="$3"
  cat >"$RUN/dns/$name.conf" <<EOF
# Answers only from the records file: local=/#/ makes every other name NXDOMAIN and
# keeps the server from forwarding anything anywhere.
port=53
listen-address=$addr
bind-interfaces
no-resolv
no-poll
no-hosts
local=/#/
addn-hosts=$RUN/dns/hosts
pid-file=$RUN/dns/$name.pid
log-facility=$RUN/dns/$name.log
log-queries
EOF
  in_ns "$ns" dnsmasq --conf-file="$RUN/dns/$name.conf" ||
    die "dnsmasq ($name) did not start; see $RUN/dns/$name.log"
}

# A router whose forwarder fails: every query to the gateway is answered SERVFAIL.
start_servfail_dns() {
  local i
  rm -f "$RUN/dns/gw.pid"
  # Started as ip itself, which execs python: the pid is the server's, for stop_pidfile.
  ip netns exec "$GW_NS" python3 "$(dirname "$SELF")/servfail_dns.py" "$LAN_GW" \
    </dev/null >>"$RUN/dns/servfail.log" 2>&1 &
  echo $! >"$RUN/dns/gw.pid"
  for i in $(seq 50); do
    in_ns "$GW_NS" ss -Hlnu "src $LAN_GW:53" | grep -q . && return 0
    sleep 0.1
  done
  die "the SERVFAIL server did not start; see $RUN/dns/servfail.log"
}

restart_dns() {
  stop_pidfile "$RUN/dns/gw.pid"
  stop_pidfile "$RUN/dns/net.pid"
  write_dns_records
  if switch_on dns-servfail; then
    start_servfail_dns
  else
    start_dnsmasq gw "$GW_NS" "$LAN_GW"
  fi
  start_dnsmasq net "$NET_NS" "$PUBLIC_RESOLVER"
}

write_nginx_conf() {
  local cert=server body
  switch_on bad-cert && cert=rogue
  # A captive portal answers the probe with its own page or sends it to a login page.
  body='return 204;'
  if switch_on portal-302; then
    body="return 302 http://portal.test/login?continue=https://$HTTPS_NAME/generate_204;"
  elif switch_on portal-200; then
    body='default_type text/html; return 200 "<html><body><form action=/login>Sign in to continue</form></body></html>\n";'
  fi
  local w="$RUN/www"
  cat >"$w/nginx.conf" <<EOF
worker_processes 1;
user nobody nogroup;
pid $w/nginx.pid;
error_log $w/error.log info;
events { worker_connections 256; }
http {
  access_log $w/access.log;
  client_body_temp_path $w/tmp/body;
  proxy_temp_path $w/tmp/proxy;
  fastcgi_temp_path $w/tmp/fastcgi;
  uwsgi_temp_path $w/tmp/uwsgi;
  scgi_temp_path $w/tmp/scgi;
  keepalive_timeout 0;
  server {
    # The HTTPS endpoint, and the two public TCP targets (the agent only connects to them).
    listen $HTTPS_ADDR:443 ssl;
    listen 1.1.1.1:443 ssl;
    listen 8.8.8.8:443 ssl;
    server_name $HTTPS_NAME;
    ssl_certificate $RUN/ca/$cert.pem;
    ssl_certificate_key $RUN/ca/$cert.key;
    location / { $body }
  }
  server {
    # Where tls-intercept diverts every HTTPS connection: a certificate for the right name
    # from a CA nobody trusts, as an intercepting proxy shows it.
    listen $HTTPS_ADDR:$INTERCEPT_PORT ssl;
    server_name $HTTPS_NAME;
    ssl_certificate $RUN/ca/rogue.pem;
    ssl_certificate_key $RUN/ca/rogue.key;
    location / { return 204; }
  }
}
EOF
}

restart_nginx() {
  stop_pidfile "$RUN/www/nginx.pid"
  write_nginx_conf
  # nginx opens its listening sockets before it returns, so the endpoint is ready here.
  in_ns "$NET_NS" nginx -e "$RUN/www/error.log" -c "$RUN/www/nginx.conf" ||
    die "nginx did not start; see $RUN/www/error.log"
}

# The new configuration on the running server without closing its listening sockets: the
# public TCP targets it serves stay open through the change, so a running agent sees the
# portal or the certificate come and go and never a refused connection (a stop and start
# would refuse both TCP and HTTPS for a moment and could tip its quorum). Returns once the
# workers of the old configuration have gone, so every connection after it gets the new one.
reload_nginx() {
  local master old p i left
  master="$(cat "$RUN/www/nginx.pid" 2>/dev/null || true)"
  if ! pid_alive "$master"; then
    restart_nginx
    return
  fi
  old="$(ps -o pid= --ppid "$master" | tr -d ' ')"
  write_nginx_conf
  kill -HUP "$master"
  for i in $(seq 100); do
    left=""
    for p in $old; do pid_alive "$p" && left=1; done
    [ -n "$left" ] || return 0
    sleep 0.05
  done
  die "nginx did not take its new configuration within 5 s; see $RUN/www/error.log"
}

# --- certificates ------------------------------------------------------------------------

# A CA of this run and certificates signed by it: "server" for the HTTPS name, "service"
# for the service's names; "rogue" is the HTTPS name's from a CA nobody trusts. Names go
# into the SANs only as host names.
make_certs() {
  local d="$RUN/ca" ca
  mkdir -p "$d/trust"
  chmod 700 "$d"
  for ca in ca rogue-ca; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3 \
      -keyout "$d/$ca.key" -out "$d/$ca.pem" -subj "/CN=corvane test network $ca $ID" \
      -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  done
  sign_leaf server ca "$HTTPS_NAME"
  sign_leaf rogue rogue-ca "$HTTPS_NAME"
  sign_leaf service ca "$SERVICE_NAME" "$SERVICE_OTHER_NAME"
  # Readable to the world so programs run under another user in the host can trust it.
  chmod 755 "$d"
  chmod 600 "$d"/*.key
}

# leaf signer name...: $RUN/ca/leaf.pem and .key for the names, signed by signer.
sign_leaf() {
  local d="$RUN/ca" leaf="$1" signer="$2" san
  shift 2
  san="$(printf 'DNS:%s,' "$@")"
  printf '%s\n' "subjectAltName=${san%,}" basicConstraints=CA:FALSE \
    keyUsage=critical,digitalSignature extendedKeyUsage=serverAuth \
    subjectKeyIdentifier=hash authorityKeyIdentifier=keyid >"$d/$leaf.ext"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$d/$leaf.key" -out "$d/$leaf.csr" -subj "/CN=$1" 2>/dev/null
  openssl x509 -req -in "$d/$leaf.csr" -CA "$d/$signer.pem" -CAkey "$d/$signer.key" \
    -CAcreateserial -days 3 -extfile "$d/$leaf.ext" -out "$d/$leaf.pem" 2>/dev/null
}

# --- up / down ---------------------------------------------------------------------------

cmd_up() {
  local owner=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --owner) owner="$2"; shift 2 ;;
      *) die "up: unknown argument '$1'" ;;
    esac
  done
  need_root
  need_tools
  mkdir -p "$STATE_ROOT"
  chmod 755 "$STATE_ROOT"
  # The run directory is created first: a namespace of ours without one is an orphan.
  local tries=0
  while :; do
    ID="$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
    RUN="$STATE_ROOT/$ID"
    mkdir "$RUN" 2>/dev/null && break
    tries=$((tries + 1))
    [ "$tries" -lt 20 ] || die "cannot make a run directory under $STATE_ROOT"
  done
  load_names
  chmod 755 "$RUN"
  mkdir -p "$RUN/dns" "$RUN/www/tmp" "$RUN/switches" "$RUN/data"
  if [ -n "$owner" ]; then
    echo "$owner $(proc_start "$owner")" >"$RUN/owner"
  fi
  printf 'HOST_NS=%s\nGW_NS=%s\nISP_NS=%s\nNET_NS=%s\n' "$HOST_NS" "$GW_NS" "$ISP_NS" \
    "$NET_NS" >"$RUN/names"

  # Whatever ends the bring-up early (a failed step, die, a signal) tears it down again.
  local built=0
  trap '[ "$built" = 1 ] || { log "bring-up failed; tearing down"; teardown; }' EXIT
  trap 'exit 130' INT TERM
  build_namespaces
  make_certs
  restart_dns
  restart_nginx
  built=1
  trap - EXIT INT TERM

  if [ -z "$owner" ]; then echo "$RUN" >"$STATE_ROOT/last"; fi
  log "up: $RUN (namespaces $HOST_NS, $GW_NS, $ISP_NS, $NET_NS)"
  echo "$RUN"
}

build_namespaces() {
  local ns
  for ns in "$HOST_NS" "$GW_NS" "$ISP_NS" "$NET_NS"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  # Both ends of each link are made inside the namespaces: the root namespace never holds
  # a leg, even for a moment.
  ip link add eth0 netns "$HOST_NS" type veth peer name lan0 netns "$GW_NS"
  ip link add wan0 netns "$GW_NS" type veth peer name cpe0 netns "$ISP_NS"
  ip link add up0 netns "$ISP_NS" type veth peer name isp0 netns "$NET_NS"
  ip -n "$GW_NS" link set lan0 address "$GW_LAN_MAC"

  ip -n "$HOST_NS" addr add "$LAN_HOST/$LAN_PREFIX" dev eth0
  ip -n "$HOST_NS" link set eth0 up
  ip -n "$HOST_NS" route add default via "$LAN_GW" dev eth0
  # Unprivileged ICMP is off by default in a new namespace; a desktop host allows it.
  in_ns "$HOST_NS" sysctl -qw net.ipv4.ping_group_range="0 2147483647"

  ip -n "$GW_NS" addr add "$LAN_GW/$LAN_PREFIX" dev lan0
  ip -n "$GW_NS" addr add "$WAN_GW/$WAN_PREFIX" dev wan0
  ip -n "$GW_NS" link set lan0 up
  ip -n "$GW_NS" link set wan0 up
  ip -n "$GW_NS" route add default via "$WAN_ISP" dev wan0
  in_ns "$GW_NS" sysctl -qw net.ipv4.ip_forward=1
  # The kernel allows a router only a few ICMP errors per host in a burst: with the WAN
  # down, "network unreachable" would turn into silence after three packets, and what a
  # probe sees would depend on the probes before it.
  in_ns "$GW_NS" sysctl -qw net.ipv4.icmp_ratelimit=0
  in_ns "$GW_NS" nft -f - <<EOF
table ip testnet {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan0" masquerade
  }
}
EOF

  # The ISP's edge router: it forwards between the gateway and "the internet" and, like the
  # gateway, answers every TTL that runs out on it (no rate limit, so that one probe's
  # answer never depends on the probes before it).
  ip -n "$ISP_NS" addr add "$WAN_ISP/$WAN_PREFIX" dev cpe0
  ip -n "$ISP_NS" addr add "$UP_ISP/$UP_PREFIX" dev up0
  ip -n "$ISP_NS" link set cpe0 up
  ip -n "$ISP_NS" link set up0 up
  ip -n "$ISP_NS" route add default via "$UP_NET" dev up0
  in_ns "$ISP_NS" sysctl -qw net.ipv4.ip_forward=1
  in_ns "$ISP_NS" sysctl -qw net.ipv4.icmp_ratelimit=0

  ip -n "$NET_NS" addr add "$UP_NET/$UP_PREFIX" dev isp0
  ip -n "$NET_NS" link set isp0 up
  # Back to the gateway's WAN address only: "the internet" has no default route.
  ip -n "$NET_NS" route add "$WAN_NET/$WAN_PREFIX" via "$UP_ISP" dev isp0
  local a
  for a in "${INTERNET_ADDRS[@]}"; do ip -n "$NET_NS" addr add "$a" dev lo; done
  ip -n "$NET_NS" -6 addr add "$DNS_AAAA/128" dev lo

  # What the host namespace sees as /etc/resolv.conf, hosts and nsswitch.conf (ip netns
  # exec mounts them over /etc): the gateway as resolver, nothing of the machine's own.
  mkdir -p "/etc/netns/$HOST_NS"
  echo "nameserver $LAN_GW" >"/etc/netns/$HOST_NS/resolv.conf"
  printf '127.0.0.1 localhost\n::1 localhost\n' >"/etc/netns/$HOST_NS/hosts"
  printf '%s\n' 'passwd: files' 'group: files' 'shadow: files' 'hosts: files dns' \
    'networks: files' 'protocols: files' 'services: files' 'ethers: files' 'rpc: files' \
    >"/etc/netns/$HOST_NS/nsswitch.conf"
}

# Stops everything of the network in $RUN. Never stops on an error: whatever is left
# would outlive the run.
teardown() {
  set +e
  trap - ERR
  stop_pidfile "$RUN/delay.pid"
  stop_pidfile "$RUN/service/serve.pid"
  stop_pidfile "$RUN/www/nginx.pid"
  stop_pidfile "$RUN/dns/gw.pid"
  stop_pidfile "$RUN/dns/net.pid"
  local ns pids
  for ns in "$HOST_NS" "$GW_NS" "$ISP_NS" "$NET_NS"; do
    [ -e "/run/netns/$ns" ] || continue
    # Whatever still runs in our namespaces was started through this script.
    pids="$(ip netns pids "$ns" 2>/dev/null)"
    if [ -n "$pids" ]; then
      kill -TERM $pids 2>/dev/null
      sleep 0.5
      pids="$(ip netns pids "$ns" 2>/dev/null)"
      [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
    fi
    ip netns del "$ns"
  done
  rm -rf "/etc/netns/$HOST_NS"
  if [ -e "$STATE_ROOT/last" ] && [ "$(cat "$STATE_ROOT/last")" = "$RUN" ]; then
    rm -f "$STATE_ROOT/last"
  fi
  rm -rf "$RUN"
  return 0
}

cmd_down() {
  need_root
  select_net
  teardown
  log "down: $RUN"
}

# Start time of a process (clock ticks since boot), so a reused pid is not mistaken for
# the owner.
proc_start() { awk '{print $22}' "/proc/$1/stat" 2>/dev/null || echo 0; }

cmd_gc() {
  need_root
  local ns id seen=" "
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    [[ "$ns" =~ ^cvt-([0-9a-f]{6})-(host|gw|isp|net)$ ]] || continue
    id="${BASH_REMATCH[1]}"
    [[ "$seen" == *" $id "* ]] && continue
    seen+="$id "
    RUN="$STATE_ROOT/$id"
    load_names
    if [ -f "$RUN/names" ]; then
      [ -f "$RUN/owner" ] || continue # brought up by hand: only "down" removes it
      local pid start
      read -r pid start <"$RUN/owner"
      if pid_alive "$pid" && [ "$(proc_start "$pid")" = "$start" ]; then continue; fi
    fi
    log "gc: removing $RUN"
    teardown
  done
}

# --- exec ----------------------------------------------------------------------------------

cmd_exec() {
  local which=host
  while [ $# -gt 0 ]; do
    case "$1" in
      --ns) which="$2"; shift 2 ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  [ $# -gt 0 ] || die "exec: no command"
  need_root
  select_net
  local ns
  ns="$(ns_of "$which")"
  # Only the test CA is trusted, and no proxy of the machine's is used.
  exec ip netns exec "$ns" env \
    -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY -u all_proxy \
    -u NO_PROXY -u no_proxy \
    SSL_CERT_FILE="$RUN/ca/ca.pem" SSL_CERT_DIR="$RUN/ca/trust" \
    CURL_CA_BUNDLE="$RUN/ca/ca.pem" \
    CORVANE_DATA_DIR="${CORVANE_DATA_DIR:-$RUN/data}" \
    CORVANE_TESTNET="$RUN" \
    "$@"
}

# --- the service double ----------------------------------------------------------------

readonly SERVICE_DOUBLE="$(cd "$(dirname "$SELF")/.." && pwd)/service_double/service_double.py"

# The system's interpreter: the one setup-deps.sh installs, and quick to start.
python_bin() {
  if [ -x /usr/bin/python3 ]; then
    echo /usr/bin/python3
  else
    command -v python3 || die "python3 is missing; run scripts/setup-deps.sh test"
  fi
}

service_running() {
  [ -s "$RUN/service/serve.pid" ] && pid_alive "$(cat "$RUN/service/serve.pid")"
}

service_start() {
  local dir="$RUN/service"
  ! service_running || die "service: already running (pid $(cat "$dir/serve.pid")); stop it first"
  mkdir -p "$dir"
  chmod 755 "$dir"
  rm -f "$dir/server.json" "$dir/serve.pid"
  local py
  py="$(python_bin)"
  ip netns exec "$NET_NS" setsid "$py" "$SERVICE_DOUBLE" serve \
    --listen "$SERVICE_ADDR:443" --listen-plain "$SERVICE_ADDR:80" \
    --cert "$RUN/ca/service.pem" --key "$RUN/ca/service.key" --state-dir "$dir" "$@" \
    </dev/null >>"$dir/serve.log" 2>&1 &
  local launcher=$! i pid=""
  # The double writes server.json once it listens; its pid there is the one to stop.
  for i in $(seq 100); do
    pid="$(grep -o '"pid": *[0-9]*' "$dir/server.json" 2>/dev/null | grep -o '[0-9]*$')" &&
      break
    sleep 0.1
  done
  if [ -z "$pid" ]; then
    kill -TERM "$launcher" 2>/dev/null || true
    tail -n 20 "$dir/serve.log" >&2
    die "service: the double did not start; see $dir/serve.log"
  fi
  echo "$pid" >"$dir/serve.pid"
  log "service: https://$SERVICE_NAME/ ($SERVICE_ADDR) pid $pid, state in $dir"
  echo "$dir"
}

cmd_service() {
  [ $# -gt 0 ] || die "usage: service start [ARGS] | stop | set|fault|show|requests|tail ARGS..."
  local sub="$1"
  shift
  select_net
  case "$sub" in
    start) need_root; service_start "$@" ;;
    stop)
      need_root
      stop_pidfile "$RUN/service/serve.pid"
      log "service: stopped"
      ;;
    set | fault | show | requests | tail)
      [ -d "$RUN/service" ] || die "service: never started in this network (service start)"
      "$(python_bin)" "$SERVICE_DOUBLE" "$sub" "$@" --state-dir "$RUN/service"
      ;;
    *) die "service: unknown command '$sub' (start, stop, set, fault, show, requests, tail)" ;;
  esac
}

# --- switches ------------------------------------------------------------------------------

switch_on() { [ -e "$RUN/switches/$1" ]; }

latency_start() {
  local ms="$1"
  if in_ns "$NET_NS" tc qdisc replace dev isp0 root netem delay "${ms}ms" 2>/dev/null; then
    echo netem >"$RUN/switches/latency.how"
    return
  fi
  # No netem in this kernel: hold packets in user space. The queue sits at the entrance of
  # "the internet" rather than on the gateway, whose connection tracking dropped bursts
  # of held packets; "bypass" lets traffic flow on if the delayer dies.
  local delayer="${CORVANE_TESTNET_DELAYER:-}"
  if [ -z "$delayer" ]; then
    # The newest one built in this checkout.
    local root candidate
    root="$(cd "$(dirname "$SELF")/../../.." && pwd)"
    for candidate in "$root"/build/tests/e2e/testnet-delay "$root"/build*/tests/e2e/testnet-delay \
      "$root"/build/*/tests/e2e/testnet-delay; do
      [ -x "$candidate" ] || continue
      [ -z "$delayer" ] || [ "$candidate" -nt "$delayer" ] && delayer="$candidate"
    done
  fi
  [ -n "$delayer" ] && [ -x "$delayer" ] ||
    die "latency: no netem here and no testnet-delay binary (build it, or set CORVANE_TESTNET_DELAYER)"
  rm -f "$RUN/delay.pid"
  ip netns exec "$NET_NS" setsid "$delayer" --queue "$DELAY_QUEUE" --delay-ms "$ms" \
    --pid-file "$RUN/delay.pid" </dev/null >>"$RUN/delay.log" 2>&1 &
  local i
  for i in $(seq 50); do [ -s "$RUN/delay.pid" ] && break; sleep 0.1; done
  [ -s "$RUN/delay.pid" ] || die "latency: the delayer did not start; see $RUN/delay.log"
  in_ns "$NET_NS" iptables -t raw -I PREROUTING -i isp0 -j NFQUEUE \
    --queue-num "$DELAY_QUEUE" --queue-bypass
  echo nfqueue >"$RUN/switches/latency.how"
}

latency_stop() {
  local how
  how="$(cat "$RUN/switches/latency.how" 2>/dev/null || true)"
  case "$how" in
    netem) in_ns "$NET_NS" tc qdisc del dev isp0 root 2>/dev/null || true ;;
    nfqueue)
      while in_ns "$NET_NS" iptables -t raw -D PREROUTING -i isp0 -j NFQUEUE \
        --queue-num "$DELAY_QUEUE" --queue-bypass 2>/dev/null; do :; done
      stop_pidfile "$RUN/delay.pid"
      ;;
  esac
  rm -f "$RUN/switches/latency.how"
}

# nft_switch NS TABLE on|off: replaces the switch's own table in NS with the rules on
# standard input (family and chains included), or removes it.
nft_switch() {
  local ns="$1" table="$2" state="$3"
  in_ns "$ns" nft delete table $table 2>/dev/null || true
  if [ "$state" = on ]; then in_ns "$ns" nft -f -; else cat >/dev/null; fi
}

# Applies one switch to the running network; $1 is the name, $2 "on" or "off", $3 its value.
apply_switch() {
  local name="$1" state="$2" arg="${3:-}"
  case "$name" in
    isp-access-down)
      nft_switch "$ISP_NS" "inet sw_isp_access_down" "$state" <<EOF
table inet sw_isp_access_down {
  chain prerouting {
    type filter hook prerouting priority raw; policy accept;
    iifname "cpe0" drop
  }
}
EOF
      ;;
    upstream-down)
      nft_switch "$NET_NS" "inet sw_upstream_down" "$state" <<EOF
table inet sw_upstream_down {
  chain prerouting {
    type filter hook prerouting priority raw; policy accept;
    iifname "isp0" drop
  }
}
EOF
      ;;
    lan-down)
      # ARP too: the host cannot even find the gateway's MAC. The host's neighbour table
      # calls the gateway reachable for up to a minute after its last confirmation; the
      # flush shows what it says once that time has passed.
      nft_switch "$GW_NS" "netdev sw_lan_down" "$state" <<EOF
table netdev sw_lan_down {
  chain ingress {
    type filter hook ingress device "lan0" priority filter; policy drop;
  }
}
EOF
      ip -n "$HOST_NS" neigh flush dev eth0
      ;;
    gw-silent)
      local ignore=0
      [ "$state" = off ] || ignore=1
      in_ns "$GW_NS" sysctl -qw net.ipv4.icmp_echo_ignore_all=$ignore
      ;;
    no-route)
      if [ "$state" = on ]; then
        ip -n "$HOST_NS" route del default
      else
        ip -n "$HOST_NS" route replace default via "$LAN_GW" dev eth0
      fi
      ;;
    tls-intercept)
      nft_switch "$GW_NS" "ip sw_tls_intercept" "$state" <<EOF
table ip sw_tls_intercept {
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    iifname "lan0" tcp dport 443 dnat to $HTTPS_ADDR:$INTERCEPT_PORT
  }
}
EOF
      ;;
    service-down)
      nft_switch "$NET_NS" "inet sw_service_down" "$state" <<EOF
table inet sw_service_down {
  chain input {
    type filter hook input priority filter; policy accept;
    ip daddr $SERVICE_ADDR tcp dport { 80, 443 } reject with tcp reset
  }
}
EOF
      ;;
    wan-down)
      if [ "$state" = on ]; then
        ip -n "$GW_NS" link set wan0 down
      else
        ip -n "$GW_NS" link set wan0 up
        ip -n "$GW_NS" route replace default via "$WAN_ISP" dev wan0
      fi
      ;;
    portal-200 | portal-302 | bad-cert) reload_nginx ;;
    nxdomain | dns-servfail) restart_dns ;;
    tcp-blocked)
      in_ns "$NET_NS" nft delete table inet sw_tcp_blocked 2>/dev/null || true
      [ "$state" = off ] || in_ns "$NET_NS" nft -f - <<EOF
table inet sw_tcp_blocked {
  chain input {
    type filter hook input priority filter; policy accept;
    ip daddr 1.1.1.1 tcp dport 443 reject with tcp reset
    ip daddr 8.8.8.8 tcp dport 443 drop
  }
}
EOF
      ;;
    dns-down | dns-local-down)
      local ns addr servers=("$GW_NS:$LAN_GW") table="sw_${name//-/_}"
      [ "$name" = dns-local-down ] || servers+=("$NET_NS:$PUBLIC_RESOLVER")
      for ns in "${servers[@]}"; do
        addr="${ns#*:}" ns="${ns%%:*}"
        nft_switch "$ns" "inet $table" "$state" <<EOF
table inet $table {
  chain input {
    type filter hook input priority filter; policy accept;
    ip daddr $addr udp dport 53 drop
    ip daddr $addr tcp dport 53 drop
  }
}
EOF
      done
      ;;
    icmp-forbidden)
      if [ "$state" = on ]; then
        in_ns "$HOST_NS" sysctl -qw net.ipv4.ping_group_range="1 0"
      else
        in_ns "$HOST_NS" sysctl -qw net.ipv4.ping_group_range="0 2147483647"
      fi
      ;;
    loss)
      # Echo requests only, at the entrance of "the internet": the line-quality figures
      # see the loss, while DNS, TCP and HTTPS (and the gateway's own echoes) are spared.
      if [ "$state" = on ]; then
        [[ "$arg" =~ ^[0-9]+$ ]] && [ "$arg" -le 100 ] ||
          die "loss: a percentage from 0 to 100, not '$arg'"
      fi
      nft_switch "$NET_NS" "inet sw_loss" "$state" <<EOF
table inet sw_loss {
  chain prerouting {
    type filter hook prerouting priority raw; policy accept;
    iifname "isp0" icmp type echo-request numgen random mod 100 < ${arg:-0} drop
  }
}
EOF
      ;;
    latency)
      latency_stop
      if [ "$state" = on ]; then
        [[ "$arg" =~ ^[0-9]+$ ]] && [ "$arg" -le 10000 ] ||
          die "latency: milliseconds from 0 to 10000, not '$arg'"
        latency_start "$arg"
      fi
      ;;
  esac
}

cmd_switch() {
  [ $# -ge 2 ] || die "usage: switch NAME on|off [ARG]"
  local name="$1" state="$2" arg="${3:-}"
  [[ " ${SWITCHES[*]} " == *" $name "* ]] || die "unknown switch '$name' (${SWITCHES[*]})"
  [ "$state" = on ] || [ "$state" = off ] || die "switch $name: on or off, not '$state'"
  [ "$name" != latency ] || [ "$state" = off ] || arg="${arg:-100}"
  [ "$name" != loss ] || [ "$state" = off ] || arg="${arg:-5}"
  need_root
  select_net
  # The flag is set before the change so that the config writers see it, and put back
  # when the change fails, so that "status" never claims what is not in force.
  local flag="$RUN/switches/$name" saved="$RUN/switches/.$name.saved"
  rm -f "$saved"
  [ ! -e "$flag" ] || cp "$flag" "$saved"
  trap 'rc=$?; if [ $rc -ne 0 ]; then rm -f "'"$flag"'"; [ ! -e "'"$saved"'" ] || mv "'"$saved"'" "'"$flag"'"; echo "testnet: switch '"$name $state"' failed" >&2; fi; rm -f "'"$saved"'"' EXIT
  if [ "$state" = on ]; then echo "$arg" >"$flag"; else rm -f "$flag"; fi
  apply_switch "$name" "$state" "$arg"
  log "switch $name $state${arg:+ $arg}"
}

cmd_status() {
  need_root
  select_net
  echo "network:    $RUN"
  echo "namespaces: $HOST_NS $GW_NS $ISP_NS $NET_NS"
  echo "host:       $LAN_HOST via $LAN_GW (resolver $LAN_GW)"
  echo "ca:         $RUN/ca/ca.pem"
  local s on=()
  for s in "${SWITCHES[@]}"; do
    if switch_on "$s"; then
      local v
      v="$(cat "$RUN/switches/$s")"
      on+=("$s${v:+=$v}")
    fi
  done
  echo "switches:   ${on[*]:-none}"
  if service_running; then
    echo "service:    https://$SERVICE_NAME/ ($SERVICE_ADDR), pid" \
      "$(cat "$RUN/service/serve.pid"), state $RUN/service"
  else
    echo "service:    stopped"
  fi
}

main() {
  [ $# -gt 0 ] || { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$SELF"; exit 2; }
  local cmd="$1"
  shift
  case "$cmd" in
    up) cmd_up "$@" ;;
    down) cmd_down "$@" ;;
    exec) cmd_exec "$@" ;;
    switch) cmd_switch "$@" ;;
    status) cmd_status "$@" ;;
    service) cmd_service "$@" ;;
    gc) cmd_gc "$@" ;;
    -h | --help | help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$SELF" ;;
    *) die "unknown command '$cmd' (up, exec, switch, status, service, down, gc)" ;;
  esac
}

main "$@"
