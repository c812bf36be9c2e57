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
