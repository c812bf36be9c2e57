#!/usr/bin/env bash
# Probe figures of `corvane-agent check` in the test network with added latency, beside
# what ordinary tools measure for the same targets. Prints figures; asserts nothing.
#
#   bench/testnet_probe_bench.sh [--agent PATH] [--delay MS] [--runs N]
#
# Needs root (it builds its own test network and tears it down). Defaults: the agent in
# build/, 50 ms of added latency into "the internet", 5 runs of each measurement.
#
# It prints:
#   1. latency per probe: the agent's figure (median over the runs) beside ping, curl
#      and dig for the same target;
#   2. the wall time of one check cycle beside the sum of its nine probes' latencies
#      (the rest is start-up, probe set-up and the time between probes);
#   3. CPU time (perf's task-clock, all threads) of a whole cycle, and per probe of
#      each kind, estimated from variants of the network in which that kind costs next to
#      nothing: ICMP forbidden, the HTTPS endpoint refusing connections, DNS servers
#      silent. The TCP figure is what is left once all of those are gone, so it is an
#      upper bound that still holds the command's own overhead. Differences of a few
#      tenths of a millisecond are within the noise of a shared machine.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
agent="${CORVANE_AGENT:-$root/build/corvane-agent}"
delay=50
runs=5
while [ $# -gt 0 ]; do
  case "$1" in
    --agent) agent="$2"; shift 2 ;;
    --delay) delay="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    *) echo "usage: $0 [--agent PATH] [--delay MS] [--runs N]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
[ -x "$agent" ] || { echo "no agent at $agent (build it, or pass --agent)" >&2; exit 1; }
agent="$(cd "$(dirname "$agent")" && pwd)/$(basename "$agent")"

testnet="$root/tests/e2e/testnet/testnet.sh"
tn() { TESTNET_QUIET=1 bash "$testnet" "$@"; }
CORVANE_TESTNET="$(tn up --owner $$)"
export CORVANE_TESTNET
trap 'tn down' EXIT
trap 'exit 130' INT TERM
tn switch latency on "$delay"

readonly URL=https://connectivitycheck.gstatic.com/generate_204
readonly LABELS=("gateway" "icmp 1.1.1.1" "icmp 8.8.8.8" "tcp 1.1.1.1:443" "tcp 8.8.8.8:443"
  "https quick" "dns via host resolver" "dns via 1.1.1.1" "https detailed")
work="$(mktemp -d)"
trap 'tn down; rm -rf "$work"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) printf "%.1f\n", v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs the agent under perf stat (CPU time of every thread, and elapsed time, both far
# finer than rusage's 10 ms); appends "wall_ms cpu_ms" to $work/$1.time.
measure() { # variant, then the agent's arguments
  local variant="$1"
  shift
  tn exec -- perf stat -e task-clock -o "$work/perf" -- "$agent" "$@" 2>/dev/null || true
  awk '/msec task-clock/ { cpu = $1 } /seconds time elapsed/ { wall = $1 * 1000 }
       END { print wall, cpu }' "$work/perf" >>"$work/$variant.time"
}

# One check run; also appends the nine latencies (ms, "-" for a probe that was not ok) to
# $work/$1.lat, one run per line.
run_check() {
  local variant="$1" report
  report="$(measure "$variant" check)"
  # The nine result lines sit between the first and the second empty line.
  awk 'BEGIN { block = 0 }
       /^$/ { block++; next }
       block == 1 {
         if (match($0, / ok +[0-9]+\.[0-9] ms/)) {
           s = substr($0, RSTART, RLENGTH); sub(/ ok +/, "", s); sub(/ ms/, "", s); printf "%s ", s
         } else printf "- "
       }
       END { print "" }' <<<"$report" >>"$work/$variant.lat"
}

# The median of column N (1-based) of a file of runs.
col_median() { awk -v c="$2" '$c != "-" { print $c }' "$1" | median; }
# CPU milliseconds per run, the least of the runs: other load on the machine only ever adds
# CPU time (cache misses, migrations), so the minimum is the steadiest figure.
cpu_ms() { awk '{ print $2 }' "$work/$1.time" | sort -g | head -n 1; }

variant() { # name, then the switches to throw (and undo afterwards)
  local name="$1"
  shift
  local s
  for s in "$@"; do set_state "$s" on; done
  for _ in $(seq "$runs"); do run_check "$name"; done
  for s in "$@"; do set_state "$s" off; done
}

# The switches of testnet.sh, plus one of this benchmark's own: the HTTPS endpoint
# refuses connections, so the fetches end before any TLS work.
set_state() {
  case "$1" in
    https-refused)
      if [ "$2" = on ]; then
        tn exec --ns net -- nft -f - <<'EOF'
table inet bench_https_refused {
  chain input {
    type filter hook input priority filter; policy accept;
    ip daddr 203.0.113.20 tcp dport 443 reject with tcp reset
  }
}
EOF
      else
        tn exec --ns net -- nft delete table inet bench_https_refused
      fi
      ;;
    *) tn switch "$1" "$2" ;;
  esac
}

echo "corvane-agent probe benchmark: $runs runs, ${delay} ms added into \"the internet\""
echo "agent: $agent"
echo

variant full
variant no-icmp icmp-forbidden
variant no-tls https-refused
variant no-tls-no-dns https-refused dns-down
variant bare icmp-forbidden https-refused dns-down
for _ in $(seq "$runs"); do measure version version >/dev/null; done

# What the ordinary tools see.
tool_ping() { tn exec -- ping -n -q -c "$runs" -i 0.2 "$1" | awk -F/ '/^rtt/ { print $5 }'; }
tool_connect() {
  for _ in $(seq "$runs"); do
    tn exec -- curl -sk -o /dev/null --max-time 5 -w '%{time_connect}\n' "https://$1/" |
      awk '{ print $1 * 1000 }'
  done | median
}
tool_fetch() { # curl field
  for _ in $(seq "$runs"); do
    tn exec -- curl -s -o /dev/null --max-time 5 -w "%{$1}\n" "$URL" | awk '{ print $1 * 1000 }'
  done | median
}
tool_dig() {
  for _ in $(seq "$runs"); do
    tn exec -- dig @"$1" +tries=1 +time=3 www.google.com | awk '/Query time/ { print $4 }'
  done | median
}

echo "1. latency per probe, ms (median of $runs)"
printf '   %-24s %10s   %-34s %10s\n' probe agent "same target, other tool" tool
printf '   %-24s %10s   %-34s %10s\n' "${LABELS[0]}" "$(col_median "$work/full.lat" 1)" \
  "ping 192.168.77.1 (avg)" "$(tool_ping 192.168.77.1)"
printf '   %-24s %10s   %-34s %10s\n' "${LABELS[1]}" "$(col_median "$work/full.lat" 2)" \
  "ping 1.1.1.1 (avg)" "$(tool_ping 1.1.1.1)"
printf '   %-24s %10s   %-34s %10s\n' "${LABELS[2]}" "$(col_median "$work/full.lat" 3)" \
  "ping 8.8.8.8 (avg)" "$(tool_ping 8.8.8.8)"
printf '   %-24s %10s   %-34s %10s\n' "${LABELS[3]}" "$(col_median "$work/full.lat" 4)" \
  "curl time_connect 1.1.1.1:443" "$(tool_connect 1.1.1.1)"
printf '   %-24s %10s   %-34s %10s\n' "${LABELS[4]}" "$(col_median "$work/full.lat" 5)" \
  "curl time_connect 8.8.8.8:443" "$(tool_connect 8.8.8.8)"
printf '   %-24s %10s   %-34s %10s\n' "${LABELS[5]}" "$(col_median "$work/full.lat" 6)" \
  "curl time_starttransfer" "$(tool_fetch time_starttransfer)"
printf '   %-24s %10s   %-34s %10s\n' "${LABELS[6]}" "$(col_median "$work/full.lat" 7)" \
  "dig @192.168.77.1 (query time)" "$(tool_dig 192.168.77.1)"
printf '   %-24s %10s   %-34s %10s\n' "${LABELS[7]}" "$(col_median "$work/full.lat" 8)" \
  "dig @1.1.1.1 (query time)" "$(tool_dig 1.1.1.1)"
printf '   %-24s %10s   %-34s %10s\n' "${LABELS[8]}" "$(col_median "$work/full.lat" 9)" \
  "curl time_total" "$(tool_fetch time_total)"
echo

echo "2. one check cycle, ms (median of $runs)"
wall="$(awk '{ print $1 }' "$work/full.time" | median)"
sum="$(awk '{ s = 0; for (i = 1; i <= NF; i++) if ($i != "-") s += $i; print s }' "$work/full.lat" | median)"
printf '   %-40s %10s\n' "wall time of the check command" "$wall"
printf '   %-40s %10s\n' "sum of its nine probes' latencies" "$sum"
printf '   %-40s %10s\n' "difference" "$(awk -v a="$wall" -v b="$sum" 'BEGIN { printf "%.1f", a - b }')"
echo

echo "3. CPU time (task-clock, every thread), ms (least of $runs)"
full="$(cpu_ms full)" no_icmp="$(cpu_ms no-icmp)" no_tls="$(cpu_ms no-tls)"
no_dns="$(cpu_ms no-tls-no-dns)" bare="$(cpu_ms bare)" version="$(cpu_ms version)"
printf '   %-52s %10s\n' "check, whole cycle" "$full"
printf '   %-52s %10s\n' "version (process start-up alone)" "$version"
per() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%.2f", (a - b) / n }'; }
printf '   %-52s %10s\n' "per ICMP echo (3 echoes: full - ICMP forbidden)" "$(per "$full" "$no_icmp" 3)"
printf '   %-52s %10s\n' "per HTTPS fetch, TLS and HTTP (2 fetches)" "$(per "$full" "$no_tls" 2)"
printf '   %-52s %10s\n' "per DNS lookup (2 probes + the fetches' 2 lookups)" "$(per "$no_tls" "$no_dns" 4)"
printf '   %-52s %10s\n' "per TCP connect, upper bound (2 connects)" "$(per "$bare" "$version" 2)"
echo
echo "   variants, CPU ms: full $full, no ICMP $no_icmp, no TLS $no_tls," \
  "no TLS/DNS $no_dns, bare $bare"
