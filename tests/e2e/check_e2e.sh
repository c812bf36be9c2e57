#!/usr/bin/env bash
# `corvane-agent check` in the test network, with one switch thrown per scenario:
#
#   check_e2e.sh SCENARIO
#
# SCENARIO: healthy, wan-down, icmp-forbidden, tcp-blocked, portal-200, portal-302,
# bad-cert, nxdomain, dns-down, dns-servfail, latency. Runs the real binary ($CORVANE_AGENT) in the
# host namespace and checks the report line by line, its verdict, the diagnosis and the exit
# code. (tests/e2e/diagnosis_e2e.sh runs the faults that only the diagnosis tells apart.)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

readonly GW=192.168.77.1
readonly URL=https://connectivitycheck.gstatic.com/generate_204
readonly NAME=www.google.com
readonly DELAY_MS=150
readonly MS='[0-9]+\.[0-9] ms'
readonly QMS='([0-9]+\.[0-9]{3}|-) ms'

# The nine results in report order: gateway, the internet check (two echoes, two
# connects, the quick fetch), the two DNS lookups and the detailed fetch.
declare -a TYPES TARGETS
set_targets() { # gateway address, dns label of the host's resolver
  TYPES=(gateway icmp icmp tcp tcp https dns dns https)
  TARGETS=("$1" 1.1.1.1 8.8.8.8 1.1.1.1:443 8.8.8.8:443 "$URL" "$NAME via $2"
    "$NAME via 1.1.1.1" "$URL")
}

# Runs the check; sets REPORT (stdout lines), RC, ERR (stderr) and RESULTS (the nine lines).
run_check() {
  local out errfile
  errfile="$(mktemp)"
  out="$(tn exec -- timeout 120 "$CORVANE_AGENT" check 2>"$errfile")"
  RC=$?
  ERR="$(cat "$errfile")"
  rm -f "$errfile"
  mapfile -t REPORT <<<"$out"
  echo "--- report (exit $RC)"
  printf '%s\n' "${REPORT[@]}"
  [ -z "$ERR" ] || { echo "--- stderr"; echo "$ERR"; }
  echo "---"
  if [ -z "$out" ]; then
    fail "no report on standard output"
    finish
  fi

  # The gateway and resolver lines follow what the report says of the host; only the
  # healthy case insists that the host's route and resolvers were read.
  local i=1 label=system
  ROUTE_GW=""
  if [[ "${REPORT[0]}" =~ ^default\ route:\ \ ([^ ]+)\ via\  ]]; then
    ROUTE_GW="${BASH_REMATCH[1]}"
  fi
  if [[ "${REPORT[1]:-}" == "dns resolvers: "* ]]; then
    local first="${REPORT[1]#dns resolvers: }"
    label="${first%%, *}"
    i=2
  fi
  set_targets "$ROUTE_GW" "$label"

  # Layout: route line, resolver line when there are resolvers, an empty line, the nine
  # results, an empty line, the verdict, the diagnosis, then only quality lines.
  [[ "${REPORT[0]:-}" == "default route:  "* ]] || fail "first line: '${REPORT[0]:-}'"
  expect_eq "line after the header" "${REPORT[$i]-<none>}" ""
  RESULTS=("${REPORT[@]:$((i + 1)):9}")
  expect_eq "line after the results" "${REPORT[$((i + 10))]-<none>}" ""
  VERDICT="${REPORT[$((i + 11))]:-}"
  DIAGNOSIS="${REPORT[$((i + 12))]:-}"
  QUALITY=("${REPORT[@]:$((i + 13))}")
  local q
  for q in "${QUALITY[@]}"; do
    [[ "$q" =~ ^quality:\ [^\ ]+\ loss\ [0-9]+(\.[0-9])?%\ p50\ $QMS\ p95\ $QMS\ jitter\ $QMS$ ]] ||
      fail "not a quality line: '$q'"
  done
  local n
  for n in $(seq 0 8); do
    local prefix
    prefix="$(printf '%-8s %-38s ' "${TYPES[$n]}" "${TARGETS[$n]}")"
    [[ "${RESULTS[$n]:-}" == "$prefix"* ]] ||
      fail "result $((n + 1)) should be ${TYPES[$n]} ${TARGETS[$n]}: '${RESULTS[$n]:-}'"
  done
}

# expect N STATUS EXTRA_ERE: result N (1-9) has this status, and its extra text matches
# the whole expression.
expect() {
  local n=$(($1 - 1)) status="$2" extra="$3"
  local prefix line rest
  prefix="$(printf '%-8s %-38s %-12s ' "${TYPES[$n]}" "${TARGETS[$n]}" "$status")"
  line="${RESULTS[$n]:-}"
  if [[ "$line" != "$prefix"* ]]; then
    fail "result $1 should be ${TYPES[$n]} ${TARGETS[$n]} $status: '$line'"
    return
  fi
  rest="${line#"$prefix"}"
  [[ "$rest" =~ ^($extra)$ ]] || fail "result $1 ($status): '$rest' does not match /$extra/"
}

# The gateway line: STATUS and EXTRA when the report has a default route; without one the
# check cannot know a gateway and says so.
expect_gateway() {
  if [ -z "$ROUTE_GW" ]; then
    expect 1 unsupported "unsupported on this platform.*"
  else
    expect 1 "$@"
  fi
}

expect_verdict() { # verdict-line exit-code
  expect_eq "verdict" "$VERDICT" "$1"
  expect_eq "exit code" "$RC" "$2"
}

# The diagnosis line: "diagnosis: WORD: " and one sentence.
expect_diagnosis() {
  [[ "$DIAGNOSIS" =~ ^diagnosis:\ $1:\ [A-Z].*\.$ ]] ||
    fail "diagnosis should be $1: '$DIAGNOSIS'"
}

# expect_quality TARGET...: exactly these targets have a quality line, in this order, each
# from an answered train of 20 echoes (so at most 95% loss).
expect_quality() {
  local want=("$@") n
  expect_eq "quality lines" "${#QUALITY[@]}" "${#want[@]}"
  for n in "${!want[@]}"; do
    [[ "${QUALITY[$n]:-}" == "quality: ${want[$n]} loss "* ]] ||
      fail "quality line $((n + 1)) should be for ${want[$n]}: '${QUALITY[$n]:-}'"
  done
}

# The figure after WORD ("loss", "p50", ...) on quality line N (from 1).
quality_of() { [[ "${QUALITY[$(($1 - 1))]}" =~ \ $2\ ([0-9.]+) ]] && echo "${BASH_REMATCH[1]}"; }

# The latency of result N in milliseconds (its first number).
latency_of() { [[ "${RESULTS[$(($1 - 1))]}" =~ \ ([0-9]+\.[0-9])\ ms ]] && echo "${BASH_REMATCH[1]}"; }

expect_latency_at_least() { # N ms
  local got
  got="$(latency_of "$1")"
  if [ -z "$got" ] || ! at_least "$got" "$2"; then
    fail "result $1: latency '${got:-none}' ms, want at least $2 ms"
  fi
}

main() {
  local scenario="${1:-}"
  [ -n "$scenario" ] || { echo "usage: $0 SCENARIO"; exit 2; }
  require_root
  [ -x "${CORVANE_AGENT:-}" ] || { echo "FAIL: CORVANE_AGENT is not a program"; exit 1; }
  net_up

  case "$scenario" in
    healthy) ;;
    latency) tn switch latency on "$DELAY_MS" ;;
    wan-down | icmp-forbidden | tcp-blocked | portal-200 | portal-302 | bad-cert | nxdomain | dns-down | dns-servfail)
      tn switch "$scenario" on ;;
    *) echo "unknown scenario '$scenario'"; exit 2 ;;
  esac || { echo "FAIL: switch $scenario did not apply"; exit 1; }

  run_check

  case "$scenario" in
    healthy)
      # The host's own view, as its namespace was built.
      expect_eq "route line" "${REPORT[0]}" "default route:  $GW via eth0"
      expect_eq "resolver line" "${REPORT[1]:-}" "dns resolvers: $GW"
      expect_gateway ok "$MS"
      for n in 2 3 4 5 7 8; do expect "$n" ok "$MS"; done
      expect 6 ok "$MS  \(http 204\)"
      expect 9 ok "$MS  \(http 204, ttfb $MS\)"
      expect_verdict "internet: reachable (5/5 checks succeeded)" 0
      expect_diagnosis none
      # A clean line: no echo of the three trains lost.
      expect_quality "$GW" 1.1.1.1 8.8.8.8
      for n in 1 2 3; do expect_eq "quality $n: loss" "$(quality_of "$n" loss)" 0; done
      ;;
    wan-down)
      # The LAN and the gateway's own resolver still work; beyond it the gateway answers
      # "network unreachable", which unconnected ICMP sockets never see.
      expect_gateway ok "$MS"
      expect 2 failed "timeout: .+"
      expect 3 failed "timeout: .+"
      expect 4 failed "unreachable: .+"
      expect 5 failed "unreachable: .+"
      expect 6 failed "unreachable: .+"
      expect 7 ok "$MS"
      # The stub resolver may give up on the unreachable server or wait it out.
      expect 8 failed "(timeout|dns_error): .+"
      expect 9 failed "unreachable: .+"
      expect_verdict "internet: NOT reachable (0/5 checks succeeded)" 1
      expect_diagnosis isp_access
      # Only an answered echo sends a train.
      [ -z "$ROUTE_GW" ] || expect_quality "$GW"
      ;;
    icmp-forbidden)
      # Left out of the quorum: the verdict is over the other three.
      local icmp_err="unsupported on this platform: unprivileged ICMP unavailable: .*[Pp]ermission denied.*"
      expect_gateway unsupported "$icmp_err"
      for n in 2 3; do expect "$n" unsupported "$icmp_err"; done
      for n in 4 5 7 8; do expect "$n" ok "$MS"; done
      expect 6 ok "$MS  \(http 204\)"
      expect 9 ok "$MS  \(http 204, ttfb $MS\)"
      expect_verdict "internet: reachable (3/3 checks succeeded)" 0
      expect_diagnosis none
      expect_quality
      ;;
    tcp-blocked)
      expect_gateway ok "$MS"
      for n in 2 3 7 8; do expect "$n" ok "$MS"; done
      expect 4 failed "connection_refused: .+"
      expect 5 failed "timeout: .+"
      expect 6 ok "$MS  \(http 204\)"
      expect 9 ok "$MS  \(http 204, ttfb $MS\)"
      expect_verdict "internet: reachable (3/5 checks succeeded)" 0
      expect_diagnosis partial
      ;;
    portal-200 | portal-302)
      local code="${scenario#portal-}"
      expect_gateway ok "$MS"
      for n in 2 3 4 5 7 8; do expect "$n" ok "$MS"; done
      # Any answer will do for the quick fetch; the detailed one sees the portal.
      expect 6 ok "$MS  \(http $code\)"
      expect 9 failed "captive_portal_suspected: expected status 204, got $code  \(http $code, ttfb $MS\)"
      expect_verdict "internet: reachable (5/5 checks succeeded)" 0
      expect_diagnosis captive_portal
      ;;
    bad-cert)
      expect_gateway ok "$MS"
      for n in 2 3 4 5 7 8; do expect "$n" ok "$MS"; done
      # A failed exchange has no detail, so no "(http" part either.
      expect 6 failed "error: [^(]+"
      expect 9 failed "error: [^(]+"
      expect_verdict "internet: reachable (4/5 checks succeeded)" 0
      expect_diagnosis tls_intercepted
      ;;
    nxdomain)
      expect_gateway ok "$MS"
      for n in 2 3 4 5; do expect "$n" ok "$MS"; done
      expect 6 ok "$MS  \(http 204\)"
      expect 7 failed "nxdomain: .+"
      expect 8 failed "nxdomain: .+"
      expect 9 ok "$MS  \(http 204, ttfb $MS\)"
      expect_verdict "internet: reachable (5/5 checks succeeded)" 0
      expect_diagnosis dns
      ;;
    dns-down)
      # Nothing answers: the lookups run out of time, and so does the HTTPS name.
      expect_gateway ok "$MS"
      for n in 2 3 4 5; do expect "$n" ok "$MS"; done
      for n in 6 7 8 9; do expect "$n" failed "timeout: .+"; done
      expect_verdict "internet: reachable (4/5 checks succeeded)" 0
      expect_diagnosis dns
      ;;
    dns-servfail)
      # The host's resolver answers SERVFAIL: the HTTPS lines report what the lookup of
      # their name found, as the DNS line of that resolver does; the public one works.
      expect_gateway ok "$MS"
      for n in 2 3 4 5 8; do expect "$n" ok "$MS"; done
      expect 7 failed "dns_error: .+: server failure"
      for n in 6 9; do expect "$n" failed "dns_error: .+"; done
      expect_verdict "internet: reachable (4/5 checks succeeded)" 0
      expect_diagnosis dns_local
      ;;
    latency)
      # Every packet into "the internet" waits DELAY_MS: one wait per round trip, and a
      # fetch takes at least three (TCP, TLS, the request). Only lower bounds: a slow
      # machine may add any amount.
      expect_gateway ok "$MS"
      for n in 2 3 4 5 7 8; do expect "$n" ok "$MS"; done
      expect 6 ok "$MS  \(http 204\)"
      expect 9 ok "$MS  \(http 204, ttfb $MS\)"
      for n in 2 3 4 5 8; do expect_latency_at_least "$n" "$DELAY_MS"; done
      expect_latency_at_least 6 $((3 * DELAY_MS))
      expect_quality "$GW" 1.1.1.1 8.8.8.8
      for n in 2 3; do
        local p50
        p50="$(quality_of "$n" p50)"
        [ -n "$p50" ] && at_least "$p50" "$DELAY_MS" ||
          fail "quality $n: p50 '${p50:-none}' ms, want at least $DELAY_MS ms"
      done
      expect_latency_at_least 9 $((3 * DELAY_MS))
      [[ "${RESULTS[8]}" =~ ttfb\ ([0-9.]+)\ ms ]] && at_least "${BASH_REMATCH[1]}" $((3 * DELAY_MS)) ||
        fail "detailed fetch: ttfb below $((3 * DELAY_MS)) ms"
      expect_verdict "internet: reachable (5/5 checks succeeded)" 0
      expect_diagnosis none
      ;;
  esac
  finish
}

main "$@"
