#!/usr/bin/env bash
# The line-quality sampler's figures in the test network. Prints figures; asserts nothing.
#
#   bench/quality_figures.sh [--agent PATH] [--seconds N] [--loss-echoes N] [--loss-only]
#
# 1. Median RTT: the running agent samples 1.1.1.1 (one echo a second) while fping sends
#    to the same address from the same namespace at the same rate over the same span
#    (--seconds, default 60, one window), without and with 40 ms of added delay (the test
#    network's "latency" switch).
# 2. Loss: the agent at five echoes a second with 1%, 5% and 20% of the echo requests
#    dropped (the "loss" switch), --loss-echoes echoes each (default 1000; the figures of
#    note were taken with 10000), summed over its closed windows.
# Needs root and fping (only ever run inside the test network's namespaces).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
agent="$root/build/corvane-agent"
seconds=60
loss_echoes=1000
median=1
while [ $# -gt 0 ]; do
  case "$1" in
    --agent) agent="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --loss-echoes) loss_echoes="$2"; shift 2 ;;
    --loss-only) median=0; shift ;;
    *) echo "usage: $0 [--agent PATH] [--seconds N] [--loss-echoes N] [--loss-only]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
command -v fping >/dev/null || { echo "needs fping" >&2; exit 1; }
agent="$(realpath "$agent")"

testnet="$root/tests/e2e/testnet/testnet.sh"
tn() { TESTNET_QUIET=1 bash "$testnet" "$@"; }
CORVANE_TESTNET="$(tn up --owner $$)"
export CORVANE_TESTNET
work="$(mktemp -d)"
agent_pid=""
cleanup() {
  [ -z "$agent_pid" ] || kill -TERM "$agent_pid" 2>/dev/null || true
  [ -z "$agent_pid" ] || wait "$agent_pid" 2>/dev/null || true
  tn down || true
  rm -rf "$work"
}
trap cleanup EXIT

# start_agent RATE WINDOW_SECONDS: `run`, local-only, sampling at RATE with windows of
# WINDOW_SECONDS, its log in $work/agent.err.
start_agent() {
  rm -rf "$work/data"
  mkdir -p "$work/data"
  printf '{"managed": {"gateway_interval_seconds": 60, "internet_interval_seconds": 60,
    "dns_interval_seconds": 3600, "http_interval_seconds": 3600,
    "quality_rate_per_second": %s}}\n' "$1" >"$work/data/config.json"
  # testnet.sh exec and env replace themselves with the agent, so $! is the agent's pid
  # (through the tn function it would be a subshell's).
  TESTNET_QUIET=1 bash "$testnet" exec -- env CORVANE_TEST_QUALITY_WINDOW_SECONDS="$2" \
    "$agent" run --server local --data-dir "$work/data" --verbose \
    >/dev/null 2>"$work/agent.err" &
  agent_pid=$!
}
stop_agent() {
  kill -TERM "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=""
}

# The sampler's closed windows of 1.1.1.1 in the agent's log, one JSON object a line.
windows() {
  grep -a '"message":"line quality window"' "$work/agent.err" | grep -a '"target":"1.1.1.1"' || true
}

median_run() { # LABEL
  start_agent 1 "$seconds"
  # fping's own count and spacing; its per-echo times go to standard error.
  tn exec -- fping -C "$seconds" -p 1000 -q 1.1.1.1 2>"$work/fping.txt" || true
  sleep 4  # the window closes two seconds after its end
  stop_agent
  python3 - "$1" "$work/fping.txt" <<PY
import json, statistics, sys
label, fping_file = sys.argv[1], sys.argv[2]
windows = [json.loads(l) for l in """$(windows)""".splitlines() if l.strip()]
rtts = []
for line in open(fping_file):
    if ":" in line:
        rtts += [float(v) for v in line.split(":", 1)[1].split() if v != "-"]
agent = windows[0]["rtt_p50_ms"] if windows else "none"
fp = f"{statistics.median(rtts):.3f}" if rtts else "none"
diff = f"{abs(float(agent) - float(fp)):.3f}" if windows and rtts else "-"
print(f"{label}: agent p50 {agent} ms over {windows[0]['echo_sent'] if windows else 0} echoes; "
      f"fping median {fp} ms over {len(rtts)} echoes; difference {diff} ms")
PY
}

if [ "$median" = 1 ]; then
  echo "== median RTT to 1.1.1.1, agent and fping side by side ($seconds s each)"
  median_run "no added delay"
  tn switch latency on 40
  median_run "40 ms added"
  tn switch latency off
fi

echo "== reported against injected loss (five echoes a second, $loss_echoes echoes each)"
window=20
for pct in 1 5 20; do
  tn switch loss on "$pct"
  start_agent 5 "$window"
  # Windows of 100 echoes; one more for the start.
  sleep $(( (loss_echoes / 100 + 1) * window + 3 ))
  stop_agent
  tn switch loss off
  cp "$work/agent.err" "${QUALITY_FIGURES_KEEP:-/dev/null}" 2>/dev/null || true
  windows | python3 -c "
import json, sys
ws = []
for l in sys.stdin:
    try:
        ws.append(json.loads(l))
    except ValueError:
        print('unreadable log line:', l.strip())
sent = sum(int(w['echo_sent']) for w in ws)
lost = sum(round(int(w['echo_sent']) * float(w['loss_pct']) / 100) for w in ws)
print(f'injected $pct%: reported {100 * lost / max(sent, 1):.2f}% over {sent} echoes in {len(ws)} windows')"
done
