# Helpers shared by the end-to-end scripts (sourced, not run). They bring a test network
# up for one script, tear it down on every way out, and count failed expectations.
#
# Environment: CORVANE_TESTNET_SH (default: testnet/testnet.sh beside this file),
# CORVANE_AGENT (the binary under test), CORVANE_TESTNET_DELAYER.

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
TESTNET_SH="${CORVANE_TESTNET_SH:-$E2E_DIR/testnet/testnet.sh}"
FAILURES=0

require_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root to build network namespaces"
    exit 77
  fi
}

tn() { bash "$TESTNET_SH" "$@"; }

# Brings a network up for this script; it goes down when the script ends, whatever ends
# it. A network that outlives a killed script is removed by "testnet.sh gc" (its owner,
# this shell, is gone).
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

fail() {
  echo "FAIL: $*"
  FAILURES=$((FAILURES + 1))
}

expect_eq() { # what got want
  [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"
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
