#!/usr/bin/env bash
# The command dispatcher of the real binary: which stream gets what, and the exit codes.
# Usage: dispatcher_test.sh PATH-TO-corvane-agent
set -uo pipefail
agent="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Nothing here should reach the network; the agent runs in a network namespace of its own
# with no way out all the same, so that a regression cannot send anything anywhere.
isolate=()
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  isolate=(unshare --net --)
fi

# run ARGS...: sets $code, $out and $err.
run() {
  "${isolate[@]}" "$agent" "$@" >"$tmp/out" 2>"$tmp/err"
  code=$?
  out="$(cat "$tmp/out"; echo x)"; out="${out%x}"
  err="$(cat "$tmp/err"; echo x)"; err="${err%x}"
}

usage='corvane-agent — Corvane network-monitoring agent

Usage:
  corvane-agent <command> [flags]

Commands:
  run       Start the agent in the foreground (Ctrl+C to stop)
  version   Print build and version information
  serial    Create the serial if it does not exist, print it, and exit
  check     Run one connectivity-check cycle, print results, and exit

Flags for run, serial, and check:
  --data-dir string   Agent data directory
                      (default "./.corvane"; also settable via CORVANE_DATA_DIR)
'

run
expect_eq "no arguments: exit code" "$code" 2
expect_eq "no arguments: stdout" "$out" ""
expect_eq "no arguments: usage on stderr" "$err" "$usage"

for help in help -h --help; do
  run "$help"
  expect_eq "$help: exit code" "$code" 0
  expect_eq "$help: usage on stdout" "$out" "$usage"
  expect_eq "$help: stderr" "$err" ""
done

run Run
expect_eq "Run: exit code" "$code" 2
expect_eq "Run: stdout" "$out" ""
expect_eq "Run: unknown command, blank line, usage" "$err" "corvane-agent: unknown command \"Run\"

$usage"

run version extra words
expect_eq "version extra words: exit code" "$code" 0
expect_eq "version extra words: stderr" "$err" ""
expect_eq "version extra words: ends with a line break" "${out: -1}" $'\n'
mapfile -t lines <<<"${out%$'\n'}"
expect_eq "version extra words: line count" "${#lines[@]}" 4
expect_match "version line" "${lines[0]}" '^corvane-agent [^ ]+$'
expect_match "commit line" "${lines[1]}" '^  commit:   ([0-9a-f]{7}|unknown)$'
expect_match "built line" "${lines[2]}" '^  built:    [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$'
expect_match "platform line" "${lines[3]}" '^  platform: linux/amd64 \(g\+\+ [0-9.]+\)$'

run version --data-dir x
expect_eq "version --data-dir: exit code" "$code" 2
expect_eq "version --data-dir: stdout" "$out" ""
expect_match "version --data-dir: names the flag" "$err" "data-dir"

if [ ${#isolate[@]} -eq 0 ]; then
  echo "note: not root, so 'run -h' is left out (it runs only in a network namespace)"
else
  run run -h
  expect_eq "run -h: exit code" "$code" 2
  expect_eq "run -h: stdout" "$out" ""
  expect_match "run -h: listing" "$err" "^Usage of run:"
  for flag in data-dir server verbose; do
    expect_match "run -h: lists $flag" "$err" "-$flag"
  done
fi

finish
