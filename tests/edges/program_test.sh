#!/usr/bin/env bash
# The program at its edges: standard output redirected to a file gets exactly the bytes
# written, and a data directory whose name lies outside the ANSI code pages, given by
# --data-dir or CORVANE_DATA_DIR, is created and used under that exact name. Written for the
# Windows program under Wine (arguments, environment and output cross a conversion there),
# it runs the Linux program as well. Only commands that touch nothing but the data
# directory are run, never `check` or `run`.
#
#   tests/edges/program_test.sh BUILD/corvane-agent[.exe]
#
# A .exe runs under wine, which needs a Wine prefix (WINEPREFIX and the rest as in the
# README's Windows build).
set -uo pipefail

exe="$(realpath "${1:?usage: $0 corvane-agent[.exe]}")"
runner=()
[[ "$exe" == *.exe ]] && runner=(wine)
# Wine takes arguments, environment and file names from the Unix side in this locale's
# encoding; the Windows side keeps its ANSI code page (1252), which has no Cyrillic or CJK.
export LC_ALL=C.UTF-8
unset CORVANE_DATA_DIR CORVANE_SERVER_URL
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0

check() {  # description command...
  local what="$1"
  shift
  if "$@"; then
    echo "ok    $what"
  else
    echo "FAIL  $what"
    failures=$((failures + 1))
  fi
}

agent() {  # runs the program in $tmp; standard error to $tmp/err
  (cd "$tmp" && "${runner[@]}" "$exe" "$@" 2>"$tmp/err")
}

is_serial_line() { grep -Eqx 'KVR(-[2-9A-HJKMNP-TV-Z]{4}){4}' "$1" && [ "$(wc -l <"$1")" -eq 1 ]; }

# --- Standard output redirected to a file: exactly the serial and "\n", no "\r".
agent serial --data-dir "$tmp/plain" >"$tmp/out"
check "serial > file: one serial line" is_serial_line "$tmp/out"
check "serial > file: exactly the stored serial and \"\\n\"" cmp -s "$tmp/out" "$tmp/plain/serial"
check "serial > file: 24 bytes" test "$(wc -c <"$tmp/out")" -eq 24

# The usage text's em dash arrives as its UTF-8 bytes.
agent help >"$tmp/usage"
check "help > file: first line byte for byte" \
  test "$(head -n 1 "$tmp/usage")" = "corvane-agent — Corvane network-monitoring agent"
no_cr() { ! grep -q $'\r' "$1"; }
check "help > file: no \"\\r\"" no_cr "$tmp/usage"

# --- Non-ASCII data directories: created under the exact name, and used again.
name="Jürgen-Жук-日本"
only_entries() {  # dir names...: the directory holds exactly these entries
  local dir="$1"
  shift
  [ "$(cd "$dir" && ls -A | LC_ALL=C sort)" = "$(printf '%s\n' "$@" | LC_ALL=C sort)" ]
}

mkdir "$tmp/flag"
agent serial --data-dir "$tmp/flag/$name" >"$tmp/first"
check "--data-dir: that exact directory holds the serial" test -f "$tmp/flag/$name/serial"
check "--data-dir: no other directory made" only_entries "$tmp/flag" "$name"
agent serial --data-dir "$tmp/flag/$name" >"$tmp/second"
check "--data-dir: the same serial the second time" cmp -s "$tmp/first" "$tmp/second"
CORVANE_DATA_DIR="$tmp/flag/$name" agent serial >"$tmp/third"
check "CORVANE_DATA_DIR: reuses the directory --data-dir made" cmp -s "$tmp/first" "$tmp/third"

mkdir "$tmp/env"
CORVANE_DATA_DIR="$tmp/env/$name" agent serial >"$tmp/env-first"
check "CORVANE_DATA_DIR: that exact directory holds the serial" test -f "$tmp/env/$name/serial"
check "CORVANE_DATA_DIR: no other directory made" only_entries "$tmp/env" "$name"
check "CORVANE_DATA_DIR: prints the stored serial" cmp -s "$tmp/env-first" "$tmp/env/$name/serial"
agent serial --data-dir "$tmp/env/$name" >"$tmp/env-second"
check "--data-dir: reuses the directory CORVANE_DATA_DIR made" \
  cmp -s "$tmp/env-first" "$tmp/env-second"

# --- A sub-command's help touches no data directory.
mkdir "$tmp/help"
agent serial --data-dir "$tmp/help/by-flag" -h >"$tmp/help-out"
check "serial -h: exit code 2" test $? -eq 2
CORVANE_DATA_DIR="$tmp/help/by-env" agent serial -h >>"$tmp/help-out"
check "serial -h: nothing on standard output" test ! -s "$tmp/help-out"
check "serial -h: the flags listed on standard error" grep -q "data-dir" "$tmp/err"
check "serial -h: no data directory made" only_entries "$tmp/help"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
