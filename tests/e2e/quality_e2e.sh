#!/usr/bin/env bash
# The quality lines of `corvane-agent check` on a lossy line: one test network, the "loss"
# switch on (echo requests into "the internet" dropped at random), then off again. The
# gateway, which sits before the loss, must stay clean; the public targets must show it.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

readonly GW=192.168.77.1
# High enough that a train of 20 echoes without a loss is a 1 in 25,000 chance.
readonly LOSS_PCT=40

# Runs check; sets QUALITY to its quality lines.
run_check() {
  local out
  out="$(tn exec -- timeout 120 "$CORVANE_AGENT" check 2>/dev/null)"
  mapfile -t QUALITY < <(printf '%s\n' "$out" | grep '^quality: ')
  printf '%s\n' "${QUALITY[@]}"
}

# The loss percentage on TARGET's quality line, if there is one.
loss_of() {
  local q
  for q in "${QUALITY[@]}"; do
    [[ "$q" =~ ^quality:\ $1\ loss\ ([0-9.]+)% ]] && { echo "${BASH_REMATCH[1]}"; return; }
  done
}

main() {
  require_root
  [ -x "${CORVANE_AGENT:-}" ] || { echo "FAIL: CORVANE_AGENT is not a program"; exit 1; }
  net_up

  TESTNET_QUIET=1 tn switch loss on "$LOSS_PCT" || { fail "switch loss did not apply"; finish; }
  # A target whose single echo is lost sends no train; a few runs give each target its
  # chance of a line.
  local run target loss seen=0
  for run in 1 2 3; do
    echo "--- loss $LOSS_PCT%, run $run"
    run_check
    expect_eq "run $run: gateway loss" "$(loss_of "$GW")" 0
    for target in 1.1.1.1 8.8.8.8; do
      loss="$(loss_of "$target")"
      [ -n "$loss" ] || continue
      seen=$((seen + 1))
      awk -v l="$loss" 'BEGIN { exit !(l > 0 && l < 100) }' ||
        fail "run $run: $target loss $loss%, want some but not all"
    done
  done
  [ "$seen" -gt 0 ] || fail "no quality line for a public target in three runs"

  TESTNET_QUIET=1 tn switch loss off || fail "switch loss did not come off"
  echo "--- loss off"
  run_check
  for target in "$GW" 1.1.1.1 8.8.8.8; do
    expect_eq "loss off: $target loss" "$(loss_of "$target")" 0
  done
  finish
}

main "$@"
