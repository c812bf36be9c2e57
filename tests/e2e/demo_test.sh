#!/usr/bin/env bash
# scripts/demo.sh without a terminal, as a person would use it in a short session: the agent
# starts, the internet goes down, comes back, quit. The agent's verdict and the delivery of
# its events must show in the streams, and nothing of the demo may be left afterwards: no
# namespace, no process, no file.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

require_root
[ -x "${CORVANE_AGENT:-}" ] || { echo "FAIL: CORVANE_AGENT is not a program"; exit 1; }
command -v python3 >/dev/null || skip "python3 is missing"

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
# The internet's loss is the agent's own verdict (the service is out of reach then); the
# event and the failed checks reach the service once the internet is back.
timeout 200 bash "$E2E_DIR/../../scripts/demo.sh" --agent "$CORVANE_AGENT" \
  >"$out/shown" 2>"$out/err" <<'KEYS'
wait POST /events .*agent_started
1
wait internet reachability changed .*reachable=false
1
wait POST /events .*internet_lost
wait POST /checks .*not ok: .*icmp failed
q
KEYS
rc=$?
expect_eq "demo exit code" "$rc" 0

shown="$(cat "$out/shown")"
expect_eq "the switches" "$(grep '^>>>' <<<"$shown")" $'>>> internet down: on\n>>> internet down: off'
expect_match "the agent's console" "$shown" "^agent   │ .* INF agent stopped"

run="$(sed -n 's/^demo: network //p' "$out/err")"
id="$(basename "$run")"
if [[ ! "$id" =~ ^[0-9a-f]{6}$ ]]; then
  fail "no network named on standard error:"
  cat "$out/err"
else
  expect_eq "namespaces left" "$(ip netns list | grep -c "^cvt-$id-")" 0
  [ ! -e "$run" ] || fail "$run is left"
  [ ! -e "/etc/netns/cvt-$id-host" ] || fail "/etc/netns/cvt-$id-host is left"
  left=()
  for f in /proc/[0-9]*/cmdline; do
    { cmd="$(tr '\0' ' ' <"$f")"; } 2>/dev/null
    [[ "$cmd" == *"$run"* ]] && left+=("${f//[^0-9]/}: $cmd")
  done
  expect_eq "processes left" "$(printf '%s\n' "${left[@]}")" ""
fi
[ "$FAILURES" -eq 0 ] || { echo "----- demo's standard error"; cat "$out/err"; echo "----- shown"; cat "$out/shown"; }
finish
