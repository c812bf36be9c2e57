#!/usr/bin/env bash
# The diagnosis of `corvane-agent check` through the faults that only it tells apart: one
# test network, each fault switched on in turn, the real binary's check run under it, and
# the diagnosis line (and the exit code, which follows the verdict alone) checked. The
# faults that the report's own lines already show (wan-down, the portals, bad-cert, DNS)
# are check_e2e.sh's scenarios, which check their diagnosis too.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# check_under SWITCH|- WORD EXIT [EXPLANATION_ERE]: the check's diagnosis under the switch
# ("-" for none) is WORD, with an explanation that matches the expression when one is given.
check_under() {
  local sw="$1" word="$2" want_rc="$3" explanation="${4:-[A-Z].*\\.}"
  if [ "$sw" != - ] && ! TESTNET_QUIET=1 tn switch "$sw" on; then
    fail "switch $sw did not apply"
    return
  fi
  local out rc started=$SECONDS
  out="$(tn exec -- timeout 120 "$CORVANE_AGENT" check 2>/dev/null)"
  rc=$?
  # The diagnosis line; only quality lines come after it.
  local last
  last="$(printf '%s\n' "$out" | grep -v '^quality: ' | tail -n 1)"
  echo "--- $sw: exit $rc after $((SECONDS - started)) s"
  echo "$last"
  [[ "$last" =~ ^diagnosis:\ $word:\ ($explanation)$ ]] ||
    { fail "$sw: want $word /$explanation/"; printf '%s\n' "$out" | sed 's/^/    /'; }
  expect_eq "$sw: exit code" "$rc" "$want_rc"
  if [ "$sw" != - ] && ! TESTNET_QUIET=1 tn switch "$sw" off; then
    fail "switch $sw did not come off"
  fi
}

main() {
  require_root
  [ -x "${CORVANE_AGENT:-}" ] || { echo "FAIL: CORVANE_AGENT is not a program"; exit 1; }
  net_up

  # Quick ones first; the ones that wait out every probe (about 30 s each) last.
  check_under - none 0 "Nothing is wrong: the internet, DNS and HTTPS all answer\\."
  check_under no-route no_network 1
  check_under tls-intercept tls_intercepted 0
  # The agent's service plays no part in `check`.
  check_under service-down none 0
  # A router that ignores echo while it forwards is no fault.
  check_under gw-silent none 0 "Nothing is wrong; the gateway 192\\.168\\.77\\.1 does not .*"
  check_under dns-local-down dns_local 0
  check_under lan-down gateway_unreachable 1 "The gateway 192\\.168\\.77\\.1 does not answer.*"
  check_under isp-access-down isp_access 1 "The gateway 192\\.168\\.77\\.1 answers but .*"
  # The ISP's edge answers at TTL 2, and the diagnosis names it.
  check_under upstream-down upstream 1 "The ISP's network answers \\(198\\.18\\.0\\.1\\) .*"
  finish
}

main "$@"
