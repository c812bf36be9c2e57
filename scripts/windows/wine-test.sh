#!/bin/bash
# Runs one Windows test program under Wine for ctest and test discovery (the toolchain's
# emulator). Under load Wine now and then ends a program before it runs a line of ours:
# exit status non-zero, nothing written at all, in a few hundredths of a second. A test
# program always writes to standard output before its first test, so a run that failed
# and wrote nothing never started; that run is tried once more, with Wine's own errors
# shown, and said so on standard error. A program that starts and fails is never retried.
set -u
out=$(mktemp)
trap 'rm -f "$out"' EXIT
set -o pipefail
wine "$@" | tee "$out"
status=$?
if [ "$status" -ne 0 ] && [ ! -s "$out" ]; then
  echo "wine-test: $1 wrote nothing and ended with status $status; Wine did not start it." \
    "Once more, with Wine's errors shown:" >&2
  WINEDEBUG=err+all wine "$@"
  status=$?
fi
exit "$status"
