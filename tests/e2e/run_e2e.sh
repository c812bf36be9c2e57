#!/usr/bin/env bash
# `corvane-agent run` in the test network, against the service double:
#
#   run_e2e.sh SCENARIO [DEFAULT_SERVER_URL]
#
# SCENARIO: healthy, line-quality, internet-lost, diagnosis, service-failing, restart, stop-mid-check, local,
# spool-locked, disk-full, config, claim, crash, readme-command. Runs the real binary ($CORVANE_AGENT) in the host namespace
# in the background (its log, JSON lines on standard error, and its standard output kept),
# steers the network and the double while it runs, ends it with SIGTERM and checks its exit
# code, its log, what the double received and what is left in its spool. DEFAULT_SERVER_URL is the build's default
# service URL, which the local-only warning names.
#
# The agents run with --verbose so that every check result is logged: each scenario ends by
# checking that every one of them reached the double exactly once or is still spooled.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

readonly SERVER=https://api.corvane.test
# Short intervals for the check loops, as a managed configuration stored by an earlier run.
readonly FAST='{"gateway_interval_seconds": 1, "internet_interval_seconds": 2,
  "dns_interval_seconds": 2, "http_interval_seconds": 2}'

W="" DATA=""
declare -A PID=()
RUNS=()
# How an agent is started: the program's run command, or the README's run command.
AGENT_RUN=("${CORVANE_AGENT:-}" run)
START_WAIT=30

# --- Python checks --------------------------------------------------------------------------

# Runs the Python snippet on standard input after `from run_e2e_lib import *`; each
# "FAIL:" line it prints is one failed expectation.
check_py() {
  local script out rc n
  script="from run_e2e_lib import *
$(cat)"
  out="$(PYTHONPATH="$E2E_DIR" python3 -c "$script" 2>&1)"
  rc=$?
  [ -z "$out" ] || printf '%s\n' "$out"
  n="$(grep -c '^FAIL:' <<<"$out")"
  FAILURES=$((FAILURES + n))
  [ "$rc" -eq 0 ] || fail "a check stopped with an exception (exit $rc)"
}

# wait_for SECONDS WHAT [EXPRESSION]: waits until the Python expression (or, without one,
# the function ready() that standard input defines) is true; the scenario ends when it
# is not within SECONDS.
wait_for() {
  wait_until "$@" && return 0
  fail "waited $1 s for $2"
  abort
}

# wait_until SECONDS WHAT [EXPRESSION]: wait_for that returns false instead of ending the
# scenario.
wait_until() {
  local secs="$1" code
  if [ $# -ge 3 ]; then code="def ready(): return ($3)"; else code="$(cat)"; fi
  PYTHONPATH="$E2E_DIR" python3 -c "
import sys, time
from run_e2e_lib import *
$code
deadline = time.monotonic() + float(sys.argv[1])
while True:
    try:
        if ready():
            sys.exit(0)
    except (LookupError, TypeError, ValueError, AttributeError, OSError):
        pass  # half-written state: look again
    if time.monotonic() > deadline:
        sys.exit(1)
    time.sleep(0.25)" "$secs"
}

seq_now() { PYTHONPATH="$E2E_DIR" python3 -c 'from run_e2e_lib import *; print(last_seq())'; }

# --- the agent --------------------------------------------------------------------------------

# start_agent NAME RUN-ARGS...: `run` on the scenario's data directory, in the background.
# testnet.sh exec replaces itself with the agent, so $! is the agent's pid.
start_agent() {
  local name="$1"
  shift
  bash "$TESTNET_SH" exec -- "${AGENT_RUN[@]}" --data-dir "$DATA" --verbose "$@" \
    >"$W/$name.out" 2>"$W/$name.err" &
  PID[$name]=$!
  RUNS+=("$name")
  wait_for "$START_WAIT" "$name to start" "logged('$name', 'agent starting')"
}

alive() {
  local state
  state="$(sed -E 's/.*\) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)"
  [ -n "$state" ] && [ "$state" != Z ]
}

# Ends an agent with SIGTERM and expects exit code 0 (a generous bound against a hang).
stop_agent() {
  local name="$1" pid="${PID[$1]}" i rc
  # What the log holds now was written before the signal.
  stat -c %s "$W/$name.err" >"$W/$name.stopat"
  kill -TERM "$pid" 2>/dev/null
  for i in $(seq 300); do
    alive "$pid" || break
    sleep 0.1
  done
  if alive "$pid"; then
    fail "$name: still running 30 s after SIGTERM"
    kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid"
  rc=$?
  expect_eq "$name: exit code after SIGTERM" "$rc" 0
}

# config.json as an earlier run against the double would have left it; the managed
# configuration's missing keys take their defaults.
seed_config() {
  mkdir -p "$DATA"
  printf '{"server_url": "%s", "managed": %s}\n' "$SERVER" "$1" >"$DATA/config.json"
}

# --- the network and the double --------------------------------------------------------------

svc() { TESTNET_QUIET=1 tn service "$@" >/dev/null || { fail "service $*"; abort; }; }

switch_all() { # on|off NAME...
  local state="$1" name
  shift
  for name in "$@"; do
    TESTNET_QUIET=1 tn switch "$name" "$state" || { fail "switch $name $state"; abort; }
  done
}

# The gateway's UPnP daemon, answering on its LAN side only (the test network's gateway runs
# none of its own); it ends with the network's namespaces. False when it is not installed.
upnp_start() {
  command -v miniupnpd >/dev/null || return 1
  upnpd_start "$W/upnp" 192.168.77.0/24 tn exec --ns gw -- || { fail "miniupnpd did not start"; abort; }
}

# --- reporting -----------------------------------------------------------------------------

dump_agents() {
  local f
  for f in "$W"/*.err; do
    [ -e "$f" ] || continue
    echo "----- $(basename "$f" .err): log without check results (last 60 records)"
    grep -v '"message":"check result"' "$f" | tail -n 60
    echo "----- $(basename "$f" .err): standard output"
    cat "${f%.err}.out" 2>/dev/null
  done
  echo "----- what the double received (last 60 requests)"
  TESTNET_QUIET=1 tn service tail --all --no-follow 2>&1 | tail -n 60
}

abort() {
  dump_agents
  finish
}

finish_run() {
  [ "$FAILURES" -eq 0 ] && [ -z "${E2E_DUMP:-}" ] || dump_agents
  finish
}

# --- scenarios ------------------------------------------------------------------------------

# A healthy network: the agent's first words, every kind of check record, the heartbeat's
# picture of the network and of the gateway, and an orderly stop.
scenario_healthy() {
  local upnp=1
  upnp_start || {
    upnp=0
    echo "note: miniupnpd is not installed: the gateway's vendor and model are not checked"
  }
  seed_config "$FAST"
  # Line-quality windows of 3 s, so that the gateway and ICMP records carry one.
  export CORVANE_TEST_QUALITY_WINDOW_SECONDS=3
  start_agent a --server "$SERVER"
  unset CORVANE_TEST_QUALITY_WINDOW_SECONDS
  wait_for 60 "check records of all five kinds" \
    'kinds_seen() >= {"gateway", "icmp", "tcp", "dns", "https"}'
  wait_for 30 "gateway and icmp records with a closed quality window" \
    '{c["target"] for c in checks() if "echo_sent" in c.get("detail", {})} >= {"192.168.77.1", "1.1.1.1"}'
  wait_for 30 "a heartbeat with the gateway's identification" \
    'any(h["body"]["network"].get("gateway_mac") for h in heartbeats())'
  wait_for 30 "a heartbeat with the diagnosis" \
    'any(h["body"]["network"].get("diagnosis") for h in heartbeats())'
  stop_agent a
  E2E_UPNP=$upnp check_py <<'PY'
import platform

upnp = os.environ["E2E_UPNP"] == "1"
version, me = os.environ["E2E_VERSION"], serial()

# Events go first, and the first event is the start.
ups = uploads()
expect_eq("first upload", ups[0]["path"], "/api/agent/v1/events")
first = (body_records(ups[0]) or [{}])[0]
expect_eq("first event", first.get("event_type"), "agent_started")
expect_key_order("agent_started", first, EVENT_KEYS)
expect("severity" not in first, "agent_started carries a severity")
expect(UTC_TIME.fullmatch(first.get("occurred_at", "")), f"agent_started time {first.get('occurred_at')!r}")
meta = first.get("metadata", {})
expect_eq("agent_started metadata keys", sorted(meta), ["run_id", "version"])
expect_eq("agent_started version", meta.get("version"), version)
run_id = meta.get("run_id", "")
expect(re.fullmatch(r"[0-9a-f]{16}", run_id), f"run_id {run_id!r}")
expect(len(event_types()) == 1, f"events: {event_types()}")

# Every request names the serial; uploads are compressed and taken once.
for r in requests():
    auth = [v for k, v in r["headers"] if k.lower() == "authorization"]
    expect_eq(f"request {r['seq']}: Authorization", auth, ["CorvaneSerial " + me])
    expect_eq(f"request {r['seq']}: status", r.get("status"), 200)
for r in ups:
    enc = [v for k, v in r["headers"] if k.lower() == "content-encoding"]
    expect_eq(f"upload {r['seq']}: Content-Encoding", enc, ["gzip"])
    expect(not r.get("duplicate"), f"upload {r['seq']} repeated batch {batch_id(r)}")

# The check records: every kind, each with the fields of its kind.
want_targets = {
    "gateway": {"192.168.77.1"},
    "icmp": {"1.1.1.1", "8.8.8.8"},
    "tcp": {"1.1.1.1:443", "8.8.8.8:443"},
    "dns": {"www.google.com via 192.168.77.1", "www.google.com via 1.1.1.1"},
    "https": {"https://connectivitycheck.gstatic.com/generate_204"},
}
detailed = {"http_status", "dns_ms", "connect_ms", "tls_ms", "ttfb_ms", "total_ms",
            "captive_portal"}
quality = {"echo_sent", "loss_pct", "rtt_p50_ms", "rtt_p95_ms", "rtt_max_ms", "jitter_ms"}
recs = checks()
for kind, targets in want_targets.items():
    expect_eq(f"{kind} targets", {c["target"] for c in recs if c["check_type"] == kind}, targets)
https_forms = set()
for c in recs:
    what = f"{c.get('check_type')} {c.get('target')}"
    expect_key_order(what, c, CHECK_KEYS)
    expect_eq(f"{what}: status", c.get("status"), "ok")
    expect("error_category" not in c, f"{what}: error_category {c.get('error_category')!r}")
    expect(isinstance(c.get("latency_ms"), (int, float)) and c["latency_ms"] > 0,
           f"{what}: latency_ms {c.get('latency_ms')!r}")
    expect(UTC_TIME.fullmatch(c.get("occurred_at", "")), f"{what}: occurred_at {c.get('occurred_at')!r}")
    detail = c.get("detail", {})
    if c["check_type"] == "dns":
        expect(set(detail) == {"answers"} and int(detail["answers"]) >= 1, f"{what}: detail {detail}")
    elif c["check_type"] == "https":
        expect_eq(f"{what}: http_status", detail.get("http_status"), "204")
        if set(detail) == {"http_status"}:
            https_forms.add("quick")
        elif set(detail) == detailed and detail["captive_portal"] == "false":
            https_forms.add("detailed")
        else:
            expect(False, f"{what}: detail {detail}")
    elif c["check_type"] in ("gateway", "icmp"):
        # The sampler's last closed window of the target, on a clean line: none before the
        # first closed, and none ever for the second public target, which is not sampled.
        sampled = c["target"] in ("192.168.77.1", "1.1.1.1")
        expect(detail == {} or (sampled and set(detail) == quality and detail["loss_pct"] == "0"
                                and int(detail["echo_sent"]) >= 2),
               f"{what}: detail {detail}")
    else:
        expect("detail" not in c, f"{what}: detail {detail}")
expect_eq("forms of the https check", https_forms, {"quick", "detailed"})

# Heartbeats: the host's network from the first one, the gateway's identification once it
# has finished (never in the first), this build's platform, the service's poll interval.
arch = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())
want_gw = {"gateway_mac": "02:c0:7a:00:00:01"}
if upnp:
    # The MAC is locally administered, so the vendor is the one the device names.
    want_gw.update(gateway_vendor="Example Networks",
                   gateway_model="Corvane Test Gateway (EX-1000)")
hbs = heartbeats()
expect(len(hbs) >= 3, f"{len(hbs)} heartbeats")
identified_at = None
for i, h in enumerate(hbs):
    b, what = h["body"], f"heartbeat {i + 1}"
    n, health = b.get("network", {}), b.get("health", {})
    expect_eq(f"{what}: version, platform, architecture, run, revision",
              [b.get(k) for k in ("version", "platform", "architecture", "run_id", "config_revision")],
              [version, "linux", arch, run_id, 0])
    expect_eq(f"{what}: interface", n.get("interface_name"), "eth0")
    expect("192.168.77.10/24" in n.get("addresses", []), f"{what}: addresses {n.get('addresses')}")
    expect(re.fullmatch(r"([0-9a-f]{2}:){5}[0-9a-f]{2}", n.get("hardware_addr", "")),
           f"{what}: hardware_addr {n.get('hardware_addr')!r}")
    expect_eq(f"{what}: gateway", n.get("gateway"), "192.168.77.1")
    expect_eq(f"{what}: resolvers", n.get("dns_resolvers"), ["192.168.77.1"])
    expect(health.get("num_goroutine", 0) >= 1 and health.get("memory_bytes", 0) > 0 and
           health.get("uptime_seconds", -1) >= 0 and
           all(isinstance(health.get(k), int) for k in ("spool_checks", "spool_events")),
           f"{what}: health {health}")
    # The ISP's edge once traced; nothing is wrong from the first diagnosis on.
    expect(n.get("isp_edge") in (None, "198.18.0.1"), f"{what}: isp_edge {n.get('isp_edge')!r}")
    expect(n.get("diagnosis") in (None, "none"), f"{what}: diagnosis {n.get('diagnosis')!r}")
    found = {k: n[k] for k in ("gateway_mac", "gateway_vendor", "gateway_model") if k in n}
    if found and identified_at is None:
        identified_at = i
    if identified_at is not None:
        expect_eq(f"{what}: the gateway's identification", found, want_gw)
expect(identified_at != 0, "the first heartbeat already carries the gateway's identification")
gaps = [ts(b["time"]) - ts(a["time"]) for a, b in zip(hbs, hbs[1:])]
note(f"heartbeat gaps {min(gaps):.1f}..{max(gaps):.1f} s at poll_interval_seconds 1")
expect(max(gaps) < 15, f"heartbeats {max(gaps):.1f} s apart at a poll interval of 1 s")

# The log: its first records, one identification, no warning before the stop.
expect_log_form("a")
expect_clean_stop("a")
lines = log("a")
startup = lines[0]
expect_eq("first record", startup.get("message"), "agent starting")
expect_eq("agent starting fields", list(startup)[1:-2],
          ["version", "serial", "data_dir", "server", "config_revision"])
expect_eq("agent starting values",
          [startup.get(k) for k in ("version", "serial", "data_dir", "server", "config_revision")],
          [version, "KVR-\u2026-" + me[-4:], DATA, SERVER, 0])
expect_eq("default route", [(l.get("interface"), l.get("gateway")) for l in logged("a", "default route")],
          [("eth0", "192.168.77.1")])
expect_eq("dns resolvers", [l.get("resolvers") for l in logged("a", "dns resolvers")], [["192.168.77.1"]])
expect_eq("gateway identified", [(l.get("vendor"), l.get("model")) for l in logged("a", "gateway identified")],
          [(want_gw.get("gateway_vendor", ""), want_gw.get("gateway_model", ""))])
expect_eq("warnings and errors while running",
          [l for l in before_stop("a") if l.get("level") in ("warn", "error")], [])
expect_eq("standard output", stdout("a"), live_banner(SERVER + "/a/" + me))
expect_nothing_lost(["a"])
PY
}

# The way out is lost and comes back, twice: first in a way that leaves the service within
# reach (TCP refused, the HTTPS endpoint's certificate bad), so that the event's prompt
# upload shows; then with the gateway's WAN link down, which cuts the service off as well.
# Echo requests into "the internet" lost at random, then not: the sampler's windows (4 s
# here, at five echoes a second) give "line_degraded" for the public target it samples,
# then "line_recovered"; the gateway, before the loss, stays clean.
scenario_line_quality() {
  seed_config '{"gateway_interval_seconds": 1, "internet_interval_seconds": 2,
    "dns_interval_seconds": 30, "http_interval_seconds": 30, "quality_rate_per_second": 5}'
  export CORVANE_TEST_QUALITY_WINDOW_SECONDS=4
  start_agent a --server "$SERVER"
  unset CORVANE_TEST_QUALITY_WINDOW_SECONDS
  wait_for 30 "a closed quality window of the public target" \
    'any(c["target"] == "1.1.1.1" and "echo_sent" in c.get("detail", {}) for c in checks())'
  local since
  since="$(seq_now)"
  TESTNET_QUIET=1 tn switch loss on 30 || { fail "switch loss on"; abort; }
  wait_for 40 "line_degraded" "'line_degraded' in event_types($since)"
  since="$(seq_now)"
  TESTNET_QUIET=1 tn switch loss off || { fail "switch loss off"; abort; }
  wait_for 40 "line_recovered" "'line_recovered' in event_types($since)"
  stop_agent a
  check_py <<'PY'
line = [e for e in events() if e["event_type"].startswith("line_")]
expect_eq("line events", [(e["event_type"], e.get("severity"), e["metadata"].get("target"))
                          for e in line],
          [("line_degraded", "warning", "1.1.1.1"), ("line_recovered", "info", "1.1.1.1")])
quality = {"echo_sent", "loss_pct", "rtt_p50_ms", "rtt_p95_ms", "rtt_max_ms", "jitter_ms"}
for e in line:
    meta = e["metadata"]
    expect(set(meta) >= quality | {"target", "check_type"}, f"{e['event_type']}: metadata {meta}")
    expect_eq(f"{e['event_type']}: check_type", meta.get("check_type"), "icmp")
if len(line) == 2:
    expect(float(line[0]["metadata"]["loss_pct"]) >= 2, f"degraded at {line[0]['metadata']}")
    expect_eq("recovered loss", line[1]["metadata"]["loss_pct"], "0")
# Five echoes a second over 4 s windows: about 20 in each closed window.
sent = {int(c["detail"]["echo_sent"]) for c in checks() if "echo_sent" in c.get("detail", {})}
expect(sent and min(sent) >= 18 and max(sent) <= 22, f"echoes per window {sorted(sent)}")
expect(all(c.get("detail", {}).get("loss_pct", "0") == "0"
           for c in checks() if c["check_type"] == "gateway"), "the gateway saw loss")
PY
}

scenario_internet_lost() {
  # Targets that tcp-blocked alone tips (one echo and the quick fetch pass, the two
  # connects are refused at once), so the loss needs neither a silent drop that holds a
  # probe for its whole time nor a restart of the web server, which serves the TCP target.
  seed_config '{"gateway_interval_seconds": 1, "internet_interval_seconds": 1,
    "dns_interval_seconds": 5, "http_interval_seconds": 5,
    "public_targets": ["1.1.1.1", "1.1.1.1:443", "1.1.1.1:443"]}'
  start_agent a --server "$SERVER"
  # Just after a drain, the timer is as far away as it gets.
  local since
  since="$(seq_now)"
  wait_for 40 "the first drain" "uploads($since)"
  switch_all on tcp-blocked
  wait_for 30 "internet_lost at the double" 'request_with_event("internet_lost")[0]'
  switch_all off tcp-blocked
  wait_for 30 "internet_restored at the double" 'request_with_event("internet_restored")[0]'
  check_py <<'PY'
r, e = request_with_event("internet_lost")
expect_prompt("internet_lost", r)
expect_key_order("internet_lost", e, EVENT_KEYS)
expect_eq("internet_lost severity", e.get("severity"), "critical")
# The echo and the quick fetch pass, both connects are refused: something beyond the ISP
# answers, the connects do not; the path reaches the echo target at TTL 3.
expect_eq("internet_lost metadata", e.get("metadata"),
          {"gateway": "ok", "quorum_ok": "2", "quorum_supported": "4", "diagnosis": "upstream",
           "last_hop": "1.1.1.1"})
r, e = request_with_event("internet_restored")
expect_prompt("internet_restored", r)
expect_eq("internet_restored severity", e.get("severity"), "info")
# A step under way when the switch went may still see one refusal.
m = dict(e.get("metadata", {}))
outage = m.pop("outage_seconds", None)
expect(m in ({"quorum_ok": q, "quorum_supported": "4"} for q in ("3", "4")),
       f"internet_restored metadata {e.get('metadata')}")
expect_outage(outage, request_with_event("internet_lost")[1], e)
expect_eq("upload failures so far", logged("a", "telemetry upload failed; will retry"), [])
PY

  switch_all on wan-down
  wait_for 40 "the agent to lose the internet again" \
    'len(logged("a", "internet reachability changed", reachable=False)) == 2'
  # The service lies beyond the same link: the event waits in the spool. (An upload that
  # was under way on a kept connection when the link went down holds the upload task up
  # to its 30 s limit.)
  switch_all off wan-down
  wait_for 60 "the second internet_restored at the double" \
    'request_with_event("internet_restored", 2)[0]'
  wait_for 30 "the checks of the outage at the double" \
    'any(c["check_type"] == "icmp" and c["status"] == "failed" for c in checks())'
  stop_agent a
  check_py <<'PY'
# The line-quality events come with the sampler's windows, whenever one closes in an outage.
expect_eq("events delivered", [t for t in event_types() if not t.startswith("line_")],
          ["agent_started", "internet_lost", "internet_restored", "internet_lost",
           "internet_restored"])
r, e = request_with_event("internet_lost", 2)
# The gateway says the network is unreachable, but it has just said so to the step's own
# probes, and the kernel's rate limit on such errors may leave the path round without an
# answer: then the path is not known, and the event has no "last_hop".
m = dict(e.get("metadata", {}))
last_hop = m.pop("last_hop", None)
expect_eq("internet_lost metadata (WAN down)", m,
          {"gateway": "ok", "quorum_ok": "0", "quorum_supported": "4", "diagnosis": "isp_access"})
expect(last_hop in (None, "192.168.77.1"), f"internet_lost last_hop (WAN down) {last_hop!r}")
expect_eq("internet_lost severity (WAN down)", e.get("severity"), "critical")
r, e = request_with_event("internet_restored", 2)
m = e.get("metadata", {})
expect(sorted(m) == ["outage_seconds", "quorum_ok", "quorum_supported"] and
       2 * int(m["quorum_ok"]) > int(m["quorum_supported"]), f"internet_restored metadata {m}")
expect_outage(m.get("outage_seconds"), request_with_event("internet_lost", 2)[1], e)

# The log: one record per change, at warning level for a loss.
changes = logged("a", "internet reachability changed")
expect_eq("reachability changes logged", [(l["level"], l.get("reachable")) for l in changes],
          [("warn", False), ("info", True), ("warn", False), ("info", True)])
expect_eq("counts of the losses", [(l.get("ok"), l.get("supported")) for l in changes[::2]],
          [(2, 4), (0, 4)])
for l in changes:
    expect_eq("fields of a change", list(l)[1:-2], ["reachable", "ok", "supported"])

# What the checks saw while the WAN was down reached the service afterwards.
lost_at = ts(request_with_event("internet_lost", 2)[1]["occurred_at"])
failed = {(c["check_type"], c.get("error_category")) for c in checks()
          if c["status"] == "failed" and ts(c["occurred_at"]) <= lost_at}
expect(("icmp", "timeout") in failed and ("tcp", "unreachable") in failed,
       f"failed records of the outage: {sorted(failed)}")
expect_log_form("a")
expect_clean_stop("a")
expect_nothing_lost(["a"])
PY
}

# Faults that leave the internet reachable are degradations, each raised once and cleared
# once it is over: the host's resolver down (which cuts off the service's name too), then
# the public one too, the service alone, TLS interception (the service's connections too)
# and a captive portal; between them, one public target failing, which only the heartbeats
# show (partial). Then faults that take the internet away (the ISP's line, the LAN, the default
# route): each loss's event says where the replies stop. Each event reaches the service once
# the fault is gone.
scenario_diagnosis() {
  seed_config '{"gateway_interval_seconds": 1, "internet_interval_seconds": 2,
    "dns_interval_seconds": 1, "http_interval_seconds": 2,
    "public_targets": ["1.1.1.1", "1.1.1.1:443"]}'
  start_agent a --server "$SERVER"
  wait_for 40 "a heartbeat with the diagnosis and the ISP's edge" \
    'any(h["body"]["network"].get("diagnosis") == "none" and
         h["body"]["network"].get("isp_edge") == "198.18.0.1" for h in heartbeats())'

  export E2E_T_DNS E2E_T_SERVICE E2E_T_ISP E2E_T_BOTH_DNS E2E_T_PORTAL E2E_T_LAN E2E_T_ROUTE
  # The host's resolver, then the public one too while the internet answers by address:
  # the degradation changes its word. Both come back at once (the host's resolver last
  # would show dns_local again on the way). The service's name does not resolve either:
  # the events wait for the fault to end.
  E2E_T_DNS="$(date +%s.%N)"
  switch_all on dns-local-down
  wait_for 40 "the agent to diagnose dns_local" 'logged("a", "network degraded", diagnosis="dns_local")'
  E2E_T_BOTH_DNS="$(date +%s.%N)"
  switch_all on dns-down
  wait_for 60 "the agent to diagnose dns" 'logged("a", "network degraded", diagnosis="dns")'
  switch_all off dns-local-down dns-down
  wait_for 60 "degradation_cleared at the double" 'request_with_event("degradation_cleared")[0]'

  E2E_T_SERVICE="$(date +%s.%N)"
  switch_all on service-down
  wait_for 60 "the agent to diagnose service_unreachable" \
    'logged("a", "network degraded", diagnosis="service_unreachable")'
  switch_all off service-down
  wait_for 60 "the second degradation_cleared at the double" \
    'request_with_event("degradation_cleared", 2)[0]'

  # Every TLS connection, the service's among them, meets a certificate nobody trusts.
  switch_all on tls-intercept
  wait_for 60 "the agent to diagnose tls_intercepted" \
    'logged("a", "network degraded", diagnosis="tls_intercepted")'
  switch_all off tls-intercept
  wait_for 60 "the third degradation_cleared at the double" \
    'request_with_event("degradation_cleared", 3)[0]'

  # The TCP target alone fails: the quorum holds, no event is raised, and only the
  # heartbeat's network summary says so.
  local since
  since="$(seq_now)"
  switch_all on tcp-blocked
  wait_for 30 "a heartbeat with the diagnosis partial" \
    "any(h['body']['network'].get('diagnosis') == 'partial' for h in heartbeats($since))"
  switch_all off tcp-blocked

  E2E_T_PORTAL="$(date +%s.%N)"
  switch_all on portal-302
  wait_for 60 "the agent to diagnose captive_portal" \
    'logged("a", "network degraded", diagnosis="captive_portal")'
  switch_all off portal-302
  wait_for 60 "the agent to clear captive_portal" \
    'len(logged("a", "degradation cleared")) == 4'

  # Faults that take the internet away, the service with it: each loss's event reaches the
  # service once the fault has gone. The ISP's line, the LAN, then the host's default route;
  # each fault follows as soon as the agent has seen the last one end, and its events are
  # waited for at the double at the end.
  E2E_T_ISP="$(date +%s.%N)"
  switch_all on isp-access-down
  wait_for 60 "the agent to lose the internet" \
    'logged("a", "internet reachability changed", reachable=False)'
  switch_all off isp-access-down
  wait_for 60 "the agent to find the internet back" \
    'len(logged("a", "internet reachability changed", reachable=True)) == 1'

  E2E_T_LAN="$(date +%s.%N)"
  switch_all on lan-down
  wait_for 60 "the agent to lose the internet with the LAN down" \
    'len(logged("a", "internet reachability changed", reachable=False)) == 2'
  switch_all off lan-down
  wait_for 60 "the agent to find the internet back after the LAN" \
    'len(logged("a", "internet reachability changed", reachable=True)) == 2'

  E2E_T_ROUTE="$(date +%s.%N)"
  switch_all on no-route
  wait_for 60 "the agent to lose the internet without a default route" \
    'len(logged("a", "internet reachability changed", reachable=False)) == 3'
  switch_all off no-route
  wait_for 60 "the third internet_restored at the double" \
    'request_with_event("internet_restored", 3)[0]'
  stop_agent a
  check_py <<'PY'
# The line-quality events come with the sampler's windows, whenever one closes in an outage.
expect_eq("events delivered", [t for t in event_types() if not t.startswith("line_")],
          ["agent_started", "degraded", "degraded"] + ["degradation_cleared", "degraded"] * 3 +
          ["degradation_cleared"] + ["internet_lost", "internet_restored"] * 3)
got = degradations()
expect_eq("degradations", [(t, w if t == "degraded" else "cleared") for t, w in got],
          [("degraded", "dns_local"), ("degraded", "dns"), ("degradation_cleared", "cleared"),
           ("degraded", "service_unreachable"), ("degradation_cleared", "cleared"),
           ("degraded", "tls_intercepted"), ("degradation_cleared", "cleared"),
           ("degraded", "captive_portal"), ("degradation_cleared", "cleared")])
for e in events():
    m, what = e.get("metadata", {}), f"{e['event_type']} {e.get('metadata')}"
    if e["event_type"] == "degraded":
        expect_eq(f"{what}: severity", e.get("severity"), "warning")
        expect(sorted(m) == ["diagnosis", "explanation"] and
               re.fullmatch(r"[A-Z].*\.", m["explanation"]), f"{what}: metadata")
    elif e["event_type"] == "degradation_cleared":
        expect_eq(f"{what}: severity", e.get("severity"), "info")
        expect(sorted(m) == ["diagnosis", "previous_diagnosis"] and
               m["diagnosis"] in ("none", "partial"), f"{what}: metadata")
prev = [e["metadata"].get("previous_diagnosis") for e in events()
        if e["event_type"] == "degradation_cleared"]
expect_eq("what was cleared", prev, ["dns", "service_unreachable", "tls_intercepted", "captive_portal"])

# How long each fault took to become its event, at this scenario's short intervals (the
# internet step every 2 s, DNS every 1 s; for the default intervals see the simulation in
# the unit tests).
degraded = [e for e in events() if e["event_type"] == "degraded"]
lost = [e for e in events() if e["event_type"] == "internet_lost"]
for what, env, e in (("host resolver down -> degraded", "E2E_T_DNS", degraded[:1]),
                     ("public resolver down too -> degraded", "E2E_T_BOTH_DNS", degraded[1:2]),
                     ("service down -> degraded", "E2E_T_SERVICE", degraded[2:3]),
                     ("captive portal -> degraded", "E2E_T_PORTAL", degraded[4:5]),
                     ("ISP line down -> internet_lost", "E2E_T_ISP", lost[:1]),
                     ("LAN down -> internet_lost", "E2E_T_LAN", lost[1:2]),
                     ("no default route -> internet_lost", "E2E_T_ROUTE", lost[2:3])):
    if e:
        note(f"{what}: {ts(e[0]['occurred_at']) - float(os.environ[env]):.1f} s")

# The ISP's router drops everything from the gateway: the gateway answers at TTL 1 and
# nothing beyond it.
r, e = request_with_event("internet_lost")
m = e.get("metadata", {})
expect_eq("internet_lost diagnosis and last hop", (m.get("diagnosis"), m.get("last_hop")),
          ("isp_access", "192.168.77.1"))
r, restored = request_with_event("internet_restored")
expect_outage(restored.get("metadata", {}).get("outage_seconds"), e, restored)

# The LAN down: the gateway does not answer, not even to ARP, and nothing beyond it does.
# No default route: nothing beyond the LAN can be tried. Neither path round gets an answer.
for nth, word in ((2, "gateway_unreachable"), (3, "no_network")):
    r, e = request_with_event("internet_lost", nth)
    m = e.get("metadata", {})
    expect_eq(f"internet_lost {nth}: diagnosis and last hop", (m.get("diagnosis"), m.get("last_hop")),
              (word, None))
    r, restored = request_with_event("internet_restored", nth)
    expect_outage(restored.get("metadata", {}).get("outage_seconds"), e, restored)

# The heartbeats name the ISP's edge, and every diagnosis they carry is one the faults
# explain.
words = {h["body"]["network"].get("diagnosis") for h in heartbeats()}
expect(words <= {None, "none", "partial", "dns_local", "service_unreachable", "tls_intercepted",
                 "dns", "captive_portal", "isp_access", "gateway_unreachable", "no_network"},
       f"diagnoses in heartbeats: {words}")
expect("partial" in words, f"no heartbeat says partial: {words}")
expect({h["body"]["network"].get("isp_edge") for h in heartbeats()} <= {None, "198.18.0.1"},
       "heartbeats name another ISP edge")
traced = logged("a", "path traced")
expect(traced and traced[0].get("isp_edge") == "198.18.0.1", f"first path traced: {traced[:1]}")
expect_log_form("a")
expect_clean_stop("a")
expect_nothing_lost(["a"])
PY
}

# The service refuses the first event upload (500) and answers the first check upload with
# garbage after taking it: both batches go out again under their ids, the second is
# answered as a duplicate and leaves the spool, and nothing is lost.
scenario_service_failing() {
  seed_config "$FAST"
  svc fault status500 --path events --count 1
  svc fault garbage --path checks --count 1
  start_agent a --server "$SERVER"
  wait_for 60 "a check batch after the duplicate" <<'PY'
def ready():
    cs = requests("/checks")
    dup = [r for r in cs if r.get("duplicate")]
    return dup and [r for r in cs if r["seq"] > dup[0]["seq"] and r.get("status") == 200]
PY
  stop_agent a
  check_py <<'PY'
ups = uploads()
ev, cs = requests("/events"), requests("/checks")
# The refused event batch ends its drain; the next drain sends it again, same id and records.
expect_eq("first upload: events, refused", (ups[0]["seq"], ups[0]["status"]), (ev[0]["seq"], 500))
expect_eq("next upload: the same event batch", (ups[1]["seq"], batch_id(ups[1])),
          (ev[1]["seq"], batch_id(ev[0])))
expect_eq("its records", body_records(ev[1]), body_records(ev[0]))
expect_eq("its reply", (ev[1]["status"], ev[1].get("duplicate")), (200, False))

# The check batch whose reply was garbage goes again under its id, is a duplicate, and
# the drain goes on with a new batch; it never goes a third time.
c1, c2, later = cs[0], cs[1], cs[2:]
expect_eq("first check upload", c1.get("fault"), "garbage")
expect_eq("next check upload: the same batch", batch_id(c2), batch_id(c1))
expect_eq("its records", body_records(c2), body_records(c1))
expect_eq("its reply", (c2["status"], c2.get("duplicate")), (200, True))
expect(later and all(batch_id(r) != batch_id(c1) for r in later),
       f"check batches after the duplicate: {[batch_id(r) for r in later]}")
expect(pending_batch("checks") != batch_id(c1), "the duplicate batch is still pending")

fails = [l.get("error", "") for l in before_stop("a")
         if l.get("message") == "telemetry upload failed; will retry"]
expect(len(fails) == 2 and "server returned 500 injected_fault: injected status 500" in fails[0],
       f"upload failures logged: {fails}")
expect_log_form("a")
expect_clean_stop("a")
expect_nothing_lost(["a"])
PY
}

# SIGTERM while a check upload hangs: exit 0, the batch stays pending, and the next start
# delivers it under the same id.
scenario_restart() {
  seed_config "$FAST"
  svc fault hang --path checks
  start_agent a --server "$SERVER"
  wait_for 40 "a check upload to hang" 'any(r.get("status") is None for r in requests("/checks"))'
  stop_agent a
  check_py <<'PY'
hung = [r for r in requests("/checks") if r.get("status") is None]
expect_eq("hanging check uploads", len(hung), 1)
expect_eq("pending check batch after the stop", pending_batch("checks"), batch_id(hung[0]))
# The stop cuts the hanging upload: one failure, and none before.
expect_eq("upload failures before the stop",
          [l for l in before_stop("a") if l.get("message") == "telemetry upload failed; will retry"], [])
expect_eq("upload failures", [l.get("error", "").endswith("/checks: operation cancelled")
                              for l in logged("a", "telemetry upload failed; will retry")], [True])
expect_clean_stop("a")
PY
  # The hanging request is answered once the fault is gone, to nobody: the double keeps the
  # batch, as a service that stored it before the agent gave up would.
  svc fault none
  start_agent b --server "$SERVER"
  wait_for 40 "the held batch after the restart" <<'PY'
def ready():
    hung = [r for r in requests("/checks") if r.get("status") is None][0]
    return any(batch_id(r) == batch_id(hung) for r in requests("/checks", hung["seq"]))
PY
  stop_agent b
  check_py <<'PY'
hung = [r for r in requests("/checks") if r.get("status") is None][0]
after = requests("/checks", hung["seq"])
expect_eq("first check upload after the restart", batch_id(after[0]), batch_id(hung))
expect_eq("its records", body_records(after[0]), body_records(hung))
expect_eq("its status", after[0]["status"], 200)
expect_eq("times it went out after the restart", [batch_id(r) for r in after].count(batch_id(hung)), 1)
runs = [e["metadata"]["run_id"] for e in events() if e["event_type"] == "agent_started"]
expect(len(runs) == 2 and runs[0] != runs[1], f"run ids {runs}")
expect_log_form("b")
expect_clean_stop("b")
expect_nothing_lost(["a", "b"])
PY
}

# --server local: checks run and are kept, nothing is sent, nothing is written but the
# serial and the spool.
scenario_local() {
  start_agent a --server local
  wait_for 30 "check results of every kind in the log" \
    'len({l.get("check") for l in logged("a", "check result")}) == 5'
  stop_agent a
  check_py <<'PY'
expect_eq("requests at the double", requests(), [])
expect("config.json" not in os.listdir(DATA), f"data directory: {sorted(os.listdir(DATA))}")
expect_eq("standard output", stdout("a"), "")
prefix = "running local-only (checks and logs, no upload); remove --server local to report to "
warned = [l for l in log("a") if l.get("message", "").startswith(prefix)]
expect_eq("local-only warnings", [(l["level"], list(l)) for l in warned],
          [("warn", ["level", "time", "message"])])
default_url = os.environ.get("E2E_DEFAULT_SERVER_URL")
if warned and default_url:
    expect_eq("local-only warning", warned[0]["message"], prefix + default_url)
expect_eq("server in agent starting", logged("a", "agent starting")[0].get("server"), "")
expect_eq("events kept", [e["event_type"] for e in spooled("events")], ["agent_started"])
expect_log_form("a")
expect_clean_stop("a")
expect_nothing_lost(["a"])
PY
}

# A second run on a data directory in use fails after the spool's wait, with one line.
scenario_spool_locked() {
  start_agent a --server local
  local rc err began=$SECONDS
  bash "$TESTNET_SH" exec -- timeout 60 "$CORVANE_AGENT" run --data-dir "$DATA" --server local \
    >"$W/second.out" 2>"$W/second.stderr"
  rc=$?
  err="$(cat "$W/second.stderr")"
  echo "  second run: exit $rc after about $((SECONDS - began)) s: $err"
  expect_eq "second run: exit code" "$rc" 1
  [[ "$err" =~ ^corvane-agent:\ open\ spool:\ [^$'\n']+$ ]] ||
    fail "second run: standard error should be one \"corvane-agent: open spool: ...\" line: '$err'"
  expect_eq "second run: standard output" "$(cat "$W/second.out")" ""
  alive "${PID[a]}" || fail "the first agent ended"
  stop_agent a
  check_py <<'PY'
expect_log_form("a")
expect_clean_stop("a")
expect_nothing_lost(["a"])
PY
}

# The data directory on a small file system that fills up while the service is reachable:
# records that cannot be stored are logged as lost ("spool check"), the agent goes on checking
# and reporting, and once space is freed it stores and delivers again by itself. Everything
# it stored before, during and after reaches the double.
scenario_disk_full() {
  mkdir -p "$DATA"
  mount -t tmpfs -o size=4m,mode=0700 corvane-e2e "$DATA" || { fail "mount a small file system"; abort; }
  # Unmounted on every way out, before the network's directory is removed.
  trap 'rc=$?; umount -l "$DATA" 2>/dev/null; (exit $rc); net_down' EXIT
  seed_config "$FAST"
  start_agent a --server "$SERVER"
  wait_for 30 "check records delivered" 'len(checks()) >= 5'

  # Fill what is left; the write that finds no space ends dd.
  dd if=/dev/zero of="$DATA/filler" bs=64k status=none 2>/dev/null
  wait_for 30 "a check result the spool could not store" 'logged("a", "spool check")'
  local since
  since="$(seq_now)"
  wait_for 30 "checking and heartbeats going on with the disk full" <<PY
def ready():
    first = [i for i, l in enumerate(log("a")) if l.get("message") == "spool check"][0]
    later = [l for l in log("a")[first:] if l.get("message") == "check result"]
    return len(later) >= 10 and len(heartbeats($since)) >= 2
PY

  rm -f "$DATA/filler"
  date +%s.%N >"$W/freed"
  wait_for 60 "records stored after the space came back, delivered" <<'PY'
def ready():
    freed = float(open(os.path.join(WORK, "freed")).read())
    return len([c for c in checks() if ts(c["occurred_at"]) > freed + 1]) >= 5
PY
  stop_agent a
  check_py <<'PY'
failed = logged("a", "spool check")
expect_eq("spool check records", {(l["level"], "full" in l.get("error", "")) for l in failed},
          {("error", True)})
freed = float(open(os.path.join(WORK, "freed")).read())
late = [l for l in failed if ts(l["time"]) > freed + 1]
expect(not late, f"{len(late)} records not stored more than a second after space was freed")
note(f"{len(failed)} check results could not be stored while the disk was full")
expect_log_form("a")
expect_clean_stop("a")
expect_nothing_lost(["a"], unstored=len(failed))
PY
  umount "$DATA" || fail "unmount the data directory"
}

# A stop that lands while the internet check is under way: the probes it cuts short say
# nothing about the network, so no loss of the internet may be recorded. With tcp-blocked,
# the connect to 8.8.8.8:443 waits out its 5 s while the rest of the step passes (a
# reachable verdict); the stop comes during that wait.
scenario_stop_mid_check() {
  switch_all on tcp-blocked
  start_agent a --server local
  stop_agent a
  check_py <<'PY'
ended = [l for l in before_stop("a") if l.get("message") == "check result" and
         l.get("target") == "8.8.8.8:443"]
expect(not ended, "the connect to 8.8.8.8:443 ended before the stop: nothing was tested")
expect_eq("events kept", [e["event_type"] for e in spooled("events")], ["agent_started"])
expect_eq("reachability changes logged",
          [(l.get("reachable"), l.get("ok"), l.get("supported"))
           for l in logged("a", "internet reachability changed")], [])
expect_log_form("a")
expect_clean_stop("a")
PY
}

# The service hands out a configuration with new intervals and targets; an invalid one;
# then a restart that must keep the first without asking for it again.
scenario_config() {
  local since
  seed_config '{"gateway_interval_seconds": 4, "internet_interval_seconds": 4,
    "dns_interval_seconds": 4, "http_interval_seconds": 4}'
  cat >"$W/good.json" <<'JSON'
{"revision": 3, "interface": "", "gateway_interval_seconds": 1, "internet_interval_seconds": 2,
 "dns_interval_seconds": 2, "http_interval_seconds": 2,
 "public_targets": ["203.0.113.10", "203.0.113.20:443"], "update_channel": "stable",
 "log_level": "info"}
JSON
  cat >"$W/bad.json" <<'JSON'
{"revision": 4, "interface": "", "gateway_interval_seconds": 1, "internet_interval_seconds": 1,
 "dns_interval_seconds": 1, "http_interval_seconds": 0, "public_targets": ["203.0.113.30"],
 "update_channel": "stable", "log_level": "info"}
JSON
  # Waiting at the double when the agent starts: its first heartbeat fetches it.
  svc set config=@"$W/good.json" desired_config_revision=3
  start_agent a --server "$SERVER"
  wait_for 20 "the configuration applied" 'logged("a", "configuration applied", revision=3)'
  # A loop takes a new interval after the wait it is in (4 s here).
  wait_for 60 "check records of the new configuration" <<'PY'
def ready():
    applied = ts(request_with_event("config_applied")[1]["occurred_at"]) + 4.5
    new = [c for c in checks() if ts(c["occurred_at"]) > applied]
    return (len([c for c in new if c["check_type"] == "gateway"]) >= 5 and
            len([c for c in new if c["check_type"] == "icmp"]) >= 2)
PY
  cp "$DATA/config.json" "$W/config.applied.json"
  check_py <<'PY'
good = json.load(open(os.path.join(WORK, "good.json")))
stored = json.load(open(os.path.join(DATA, "config.json")))
expect_eq("config.json", stored, {"server_url": SERVER, "managed": good})
expect_eq("config.json managed keys", list(stored.get("managed", {})),
          [k for k in MANAGED_KEYS if k in good])
expect_eq("configuration fetches", len(requests("/config")), 1)

r, e = request_with_event("config_applied")
expect_prompt("config_applied", r)
expect_eq("config_applied", {k: v for k, v in e.items() if k != "occurred_at"},
          {"event_type": "config_applied", "metadata": {"revision": "3"}})
applied = ts(e["occurred_at"])

def targets(kind, after=None, before=None):
    return {c["target"] for c in checks() if c["check_type"] == kind and
            (after is None or ts(c["occurred_at"]) > after) and
            (before is None or ts(c["occurred_at"]) < before)}

# Steps that began before the change (normally the first) used the stored targets.
expect(targets("icmp", before=applied) <= {"1.1.1.1", "8.8.8.8"},
       f"icmp targets before the change: {targets('icmp', before=applied)}")
expect_eq("icmp targets after", targets("icmp", after=applied + 4.5), {"203.0.113.10"})
expect_eq("tcp targets after", targets("tcp", after=applied + 4.5), {"203.0.113.20:443"})
expect_eq("status of the new targets",
          {c["status"] for c in checks() if c["target"].startswith("203.0.113.")}, {"ok"})
gw = sorted(ts(c["occurred_at"]) for c in checks()
            if c["check_type"] == "gateway" and ts(c["occurred_at"]) > applied + 4.5)
gaps = [b - a for a, b in zip(gw, gw[1:])]
note(f"gateway records {min(gaps):.2f}..{max(gaps):.2f} s apart at 1 s (4 s before)")
expect(min(gaps) >= 0.99, f"gateway records {min(gaps):.2f} s apart at an interval of 1 s")
expect(statistics.median(gaps) < 3, f"gateway records {statistics.median(gaps):.2f} s apart (median) at 1 s")
fetch = requests("/config")[0]["seq"]
expect_eq("revision in heartbeats after the fetch",
          {h["body"]["config_revision"] for h in heartbeats(fetch)}, {3})
PY

  svc set config=@"$W/bad.json" desired_config_revision=4
  wait_for 20 "the invalid configuration rejected" \
    'logged("a", "rejected invalid configuration", revision=4)'
  wait_for 30 "config_failed at the double" 'request_with_event("config_failed")[0]'
  svc set config=null desired_config_revision=3
  since="$(seq_now)"
  wait_for 20 "a heartbeat that asks for revision 3" \
    "any(h['reply']['desired_config_revision'] == 3 for h in heartbeats($since))"
  stop_agent a
  check_py <<'PY'
expect(open(os.path.join(DATA, "config.json"), "rb").read() ==
       open(os.path.join(WORK, "config.applied.json"), "rb").read(),
       "config.json changed after the invalid configuration")
r, e = request_with_event("config_failed")
expect_eq("config_failed", {k: v for k, v in e.items() if k != "occurred_at"},
          {"event_type": "config_failed", "severity": "warning", "metadata": {"revision": "4"}})
rejected = logged("a", "rejected invalid configuration")[0]
expect_eq("rejected invalid configuration", (rejected["level"], list(rejected)[1:-2]),
          ("error", ["revision"]))
expect_eq("configurations applied", [l["revision"] for l in logged("a", "configuration applied")], [3])
failed_at = ts(e["occurred_at"])
expect_eq("icmp targets after the invalid configuration",
          {c["target"] for c in checks() if c["check_type"] == "icmp" and ts(c["occurred_at"]) > failed_at},
          {"203.0.113.10"})
bad_fetch = [r for r in requests("/config") if r["reply"]["config"]["revision"] == 4][0]["seq"]
expect_eq("revision in heartbeats after the invalid one",
          {h["body"]["config_revision"] for h in heartbeats(bad_fetch)}, {3})
expect_log_form("a")
expect_clean_stop("a")
PY

  # The double would now hand out its default configuration for revision 3: only a fetch
  # could bring the built-in targets back.
  since="$(seq_now)"
  start_agent b --server "$SERVER"
  wait_for 40 "check records of the restarted agent" \
    "any(c['check_type'] == 'icmp' for c in delivered('checks', $since))"
  stop_agent b
  E2E_SINCE=$since check_py <<'PY'
since = int(os.environ["E2E_SINCE"])
expect_eq("config_revision in agent starting", logged("b", "agent starting")[0].get("config_revision"), 3)
expect_eq("configuration fetches after the restart", requests("/config", since), [])
expect_eq("revision in the heartbeats after the restart",
          {h["body"]["config_revision"] for h in heartbeats(since)}, {3})
runs = [e["metadata"]["run_id"] for e in events() if e["event_type"] == "agent_started"]
b_started = [e for e in events() if e["event_type"] == "agent_started"][-1]["occurred_at"]
recs = [c for c in delivered("checks", since) if ts(c["occurred_at"]) >= ts(b_started)]
expect_eq("icmp targets after the restart", {c["target"] for c in recs if c["check_type"] == "icmp"},
          {"203.0.113.10"})
expect_eq("tcp targets after the restart", {c["target"] for c in recs if c["check_type"] == "tcp"},
          {"203.0.113.20:443"})
expect(open(os.path.join(DATA, "config.json"), "rb").read() ==
       open(os.path.join(WORK, "config.applied.json"), "rb").read(),
       "config.json rewritten by the restart")
expect_log_form("b")
expect_clean_stop("b")
expect_nothing_lost(["a", "b"])
PY
}

# Claimed from the start: "agent claimed" and an upload at once, no notice. Unclaimed, then
# claimed again: the notice, once, and an upload at once.
scenario_claim() {
  local since
  seed_config "$FAST"
  svc set claim_status=claimed site_id=site-e2e
  start_agent a --server "$SERVER"
  wait_for 20 "agent claimed" 'logged("a", "agent claimed")'
  wait_for 20 "the upload the claim asks for" 'uploads()'
  svc set claim_status=unclaimed
  since="$(seq_now)"
  wait_for 20 "an unclaimed heartbeat" \
    "any(h['reply']['claim_status'] == 'unclaimed' for h in heartbeats($since))"
  # Just after a drain, the timer is as far away as it gets.
  since="$(seq_now)"
  wait_for 30 "a drain" "uploads($since)"
  since="$(seq_now)"
  svc set claim_status=claimed
  wait_for 20 "the claimed notice" 'CLAIMED_NOTICE in stdout("a")'
  wait_for 20 "an upload after the claim" "uploads($since)"
  wait_for 20 "more claimed heartbeats" \
    "len([h for h in heartbeats($since) if h['reply']['claim_status'] == 'claimed']) >= 3"
  stop_agent a
  E2E_SINCE=$since check_py <<'PY'
since = int(os.environ["E2E_SINCE"])
expect_eq("standard output", stdout("a"), live_banner(SERVER + "/a/" + serial()) + CLAIMED_NOTICE)
claims = logged("a", "agent claimed")
expect_eq("agent claimed", [(l["level"], l.get("site_id")) for l in claims],
          [("info", "site-e2e"), ("info", "site-e2e")])
expect_prompt("first upload (the first claim)", uploads()[0])
expect_prompt("upload after the second claim", uploads(since)[0])
expect_log_form("a")
expect_clean_stop("a")
expect_nothing_lost(["a"])
PY
}

# The agent killed (SIGKILL) at random moments and started again, CRASH_KILLS times (default
# 24; CRASH_SEED repeats a run), while the double takes turns at answering, failing (500),
# hanging and answering garbage after taking a batch (whose resend it then answers as a
# duplicate), and hands out a new configuration for every run. After every kill config.json
# is a whole file and the serial is the same; every run opens its spool; at the end, with
# the double healthy and the backlog drained, nothing logged is missing and no record went
# out under two batch ids.
scenario_crash() {
  local kills="${CRASH_KILLS:-24}" seed="${CRASH_SEED:-$$}" i name first fault pid
  local faults=(none none none status500 hang garbage cut)
  RANDOM=$seed
  echo "  $kills kills, CRASH_SEED=$seed"
  seed_config "$FAST"
  cp "$DATA/config.json" "$W/seed.json"
  svc set claim_status=claimed
  # secs LOW SPAN: a random time from LOW to LOW+SPAN seconds, in hundredths.
  secs() {
    local v=$(((RANDOM * 32768 + RANDOM) % ($2 * 100 + 1)))
    printf '%d.%02d' $(($1 + v / 100)) $((v % 100))
  }
  pick_fault() {
    fault="${faults[RANDOM % ${#faults[@]}]}"
    svc fault "$fault"
  }
  for i in $(seq "$kills"); do
    # A new revision each run: its first heartbeat fetches it and rewrites config.json.
    printf '{"revision": %d, "interface": "", "gateway_interval_seconds": 1,
      "internet_interval_seconds": 2, "dns_interval_seconds": 2, "http_interval_seconds": 2,
      "public_targets": null, "update_channel": "stable", "log_level": "info"}\n' "$i" \
      >"$W/served-$i.json"
    svc set config=@"$W/served-$i.json" desired_config_revision="$i"
    pick_fault
    name="k$i"
    start_agent "$name" --server "$SERVER"
    pid="${PID[$name]}"
    [ -n "${first:-}" ] || first="$(cat "$DATA/serial")"
    # Mostly within the start and its first exchanges, now and then past a timed drain.
    if ((RANDOM % 4)); then sleep "$(secs 0 2)"; else sleep "$(secs 2 9)"; fi
    ((RANDOM % 2)) || { pick_fault; sleep "$(secs 0 1)"; }
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    expect_eq "serial after kill $i" "$(cat "$DATA/serial")" "$first"
    check_py <<<'expect_whole_config()'
  done

  svc fault none
  start_agent final --server "$SERVER"
  local killed
  killed="$(printf '"%s",' "${RUNS[@]:0:$kills}")"
  # What is missing then is named by the checks below.
  wait_until 120 "" "crash_drained([$killed], 'final')" ||
    fail "waited 120 s for the backlog of the killed runs delivered"
  stop_agent final
  E2E_KILLS=$kills check_py <<PY
expect_whole_config()
expect_crash_survived([$killed], "final", int(os.environ["E2E_KILLS"]))
expect_log_form("final")
expect_clean_stop("final")
PY
}

# The README's run command, as a user types it (scripts/run-agent.sh: it installs what is
# missing, builds, and runs the agent) on a first run: no configuration stored, the short
# check intervals come from the service. Not a ctest: scripts/test.sh runs it once the
# command's build exists ($CORVANE_AGENT is that build's program; the command rebuilds it if
# anything is stale).
scenario_readme_command() {
  AGENT_RUN=(bash "$E2E_DIR/../../scripts/run-agent.sh")
  START_WAIT=600
  cat >"$W/fast.json" <<'JSON'
{"revision": 1, "interface": "", "gateway_interval_seconds": 1, "internet_interval_seconds": 2,
 "dns_interval_seconds": 2, "http_interval_seconds": 2, "public_targets": null,
 "update_channel": "stable", "log_level": "info"}
JSON
  svc set config=@"$W/fast.json" desired_config_revision=1
  start_agent a --server "$SERVER"
  wait_for 60 "check records of all five kinds" \
    'kinds_seen() >= {"gateway", "icmp", "tcp", "dns", "https"}'
  wait_for 90 "three uploads of check records" 'len(requests("/checks")) >= 3'
  stop_agent a
  check_py <<'PY'
first = (body_records(uploads()[0]) or [{}])[0]
expect_eq("first event", first.get("event_type"), "agent_started")
expect_eq("configuration applied", [e["metadata"] for e in events() if e["event_type"] == "config_applied"],
          [{"revision": "1"}])
expect(all(c["status"] == "ok" for c in checks()), "a check failed on a healthy network")
expect_eq("statuses answered", {r.get("status") for r in requests()}, {200})
expect(len(heartbeats()) >= 3, f"{len(heartbeats())} heartbeats")
expect_clean_stop("a")
expect_nothing_lost(["a"])
PY
}

main() {
  local scenario="${1:-}"
  [ -n "$scenario" ] || { echo "usage: $0 SCENARIO [DEFAULT_SERVER_URL]"; exit 2; }
  local fn="scenario_${scenario//-/_}"
  declare -F "$fn" >/dev/null || { echo "unknown scenario '$scenario'"; exit 2; }
  require_root
  [ -x "${CORVANE_AGENT:-}" ] || { echo "FAIL: CORVANE_AGENT is not a program"; exit 1; }
  command -v python3 >/dev/null || skip "python3 is missing"
  net_up

  W="$CORVANE_TESTNET/run-e2e"
  DATA="$W/data"
  mkdir -p "$W"
  TESTNET_QUIET=1 tn service start >/dev/null || { echo "FAIL: the service double did not start"; exit 1; }
  svc set poll_interval_seconds=1
  export E2E_WORK="$W" E2E_DATA="$DATA" E2E_SERVER="$SERVER" PYTHONDONTWRITEBYTECODE=1
  export E2E_REQUESTS="$CORVANE_TESTNET/service/requests.jsonl"
  export E2E_BATCHES="$CORVANE_TESTNET/service/batches.jsonl"
  export E2E_DEFAULT_SERVER_URL="${2:-}"
  E2E_VERSION="$("$CORVANE_AGENT" version | awk 'NR == 1 { print $2 }')"
  export E2E_VERSION

  "$fn"
  finish_run
}

main "$@"
