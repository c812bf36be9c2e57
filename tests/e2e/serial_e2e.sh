#!/usr/bin/env bash
# `corvane-agent serial` as users run it: the data directory and the serial file it
# creates, what it prints where, and its refusals. Needs no network and uses none: every
# run happens in a network namespace of its own when the host allows one, and, where
# strace works, a run is checked to open no socket at all.
#
#   serial_e2e.sh AGENT DEFAULT_SERVER_URL
set -uo pipefail

agent="$(realpath "$1")"
default_url="$2"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

isolate=()
if unshare --net true 2>/dev/null; then isolate=(unshare --net); fi

# run [VAR=value...] -- args...: sets $code, $out, $err.
run() {
  local envs=()
  while [ "$1" != "--" ]; do envs+=("$1"); shift; done
  shift
  env -u CORVANE_DATA_DIR -u CORVANE_SERVER_URL "${envs[@]}" "${isolate[@]}" \
    "$agent" "$@" >"$work/out" 2>"$work/err"
  code=$?
  out="$(cat "$work/out"; echo x)"; out="${out%x}"
  err="$(cat "$work/err"; echo x)"; err="${err%x}"
}

mode() { stat -c %a "$1"; }
listing() { (cd "$1" && ls -A | tr '\n' ' '); }

serial_re='^KVR(-[23456789ABCDEFGHJKMNPQRSTVWXYZ]{4}){4}$'

# A new data directory, created with its parents, owner-only.
dir="$work/new/a/b"
run CORVANE_SERVER_URL=https://svc.test// -- serial --data-dir "$dir"
expect_eq "first run exit code" "$code" 0
serial="${out%$'\n'}"
[[ "$serial" =~ $serial_re ]] || fail "first run printed $(printf %q "$out")"
expect_eq "first run stdout" "$out" "$serial"$'\n'
expect_eq "agent url with trailing slashes" "$err" "agent url: https://svc.test/a/$serial"$'\n'
expect_eq "data directory mode" "$(mode "$dir")" 700
expect_eq "parent directory mode" "$(mode "$work/new/a")" 700
expect_eq "serial file mode" "$(mode "$dir/serial")" 600
expect_eq "serial file content" "$(cat "$dir/serial"; echo x)" "$serial"$'\n'x
expect_eq "data directory content" "$(listing "$dir")" "serial "

# Again: the same serial, nothing new.
before="$(stat -c '%i %Y %s' "$dir/serial")"
run CORVANE_SERVER_URL=https://svc.test/ -- serial --data-dir "$dir"
expect_eq "second run exit code" "$code" 0
expect_eq "second run stdout" "$out" "$serial"$'\n'
expect_eq "second run agent url" "$err" "agent url: https://svc.test/a/$serial"$'\n'
expect_eq "serial file untouched" "$(stat -c '%i %Y %s' "$dir/serial")" "$before"
expect_eq "nothing created" "$(listing "$dir")" "serial "

# Where the server URL comes from, and "local".
write_config() { printf '%s' "$2" >"$1/config.json"; }
run -- serial --data-dir "$dir"
expect_eq "default server" "$err" "agent url: ${default_url%/}/a/$serial"$'\n'
run CORVANE_SERVER_URL=local -- serial --data-dir "$dir"
expect_eq "local from the environment: stdout" "$out" "$serial"$'\n'
expect_eq "local from the environment: stderr" "$err" ""
write_config "$dir" '{"server_url":"https://stored.test/"}'
run -- serial --data-dir "$dir"
expect_eq "stored server" "$err" "agent url: https://stored.test/a/$serial"$'\n'
run CORVANE_SERVER_URL=https://env.test -- serial --data-dir "$dir"
expect_eq "environment over stored" "$err" "agent url: https://env.test/a/$serial"$'\n'
write_config "$dir" '{"server_url":"local"}'
run -- serial --data-dir "$dir"
expect_eq "stored local: exit code" "$code" 0
expect_eq "stored local: stdout" "$out" "$serial"$'\n'
expect_eq "stored local: stderr" "$err" ""

# A config.json that cannot be used costs only the agent URL line.
write_config "$dir" 'server_url = "https://x.test"'
run -- serial --data-dir "$dir"
expect_eq "malformed config.json: exit code" "$code" 0
expect_eq "malformed config.json: stdout" "$out" "$serial"$'\n'
expect_eq "malformed config.json: stderr" "$err" ""
rm "$dir/config.json" && mkdir "$dir/config.json"
run -- serial --data-dir "$dir"
expect_eq "unreadable config.json: exit code" "$code" 0
expect_eq "unreadable config.json: stdout" "$out" "$serial"$'\n'
expect_eq "unreadable config.json: stderr" "$err" ""
expect_eq "config.json never rewritten" "$(listing "$dir")" "config.json serial "

# The environment names the data directory when the flag does not; a relative one lies in
# the working directory.
run CORVANE_DATA_DIR="$dir" CORVANE_SERVER_URL=local -- serial
expect_eq "data directory from the environment" "$out" "$serial"$'\n'
cd "$work/new/a"
run CORVANE_SERVER_URL=local -- serial --data-dir b
cd - >/dev/null
expect_eq "relative data directory" "$out" "$serial"$'\n'

# A serial file that is there but unusable is never replaced.
bad="$work/bad"
mkdir -m 700 "$bad"
printf 'kvr-7xq2-m9pa-4htc-zr8d\n' >"$bad/serial"
run -- serial --data-dir "$bad"
expect_eq "malformed serial: exit code" "$code" 1
expect_eq "malformed serial: stdout" "$out" ""
expect_eq "malformed serial: stderr" "$err" \
  "corvane-agent: serial file $bad/serial is malformed (refusing to generate a replacement serial; move the file aside only as an explicit administrative action)"$'\n'
expect_eq "malformed serial: file kept" "$(cat "$bad/serial")" "kvr-7xq2-m9pa-4htc-zr8d"
expect_eq "malformed serial: nothing written" "$(listing "$bad")" "serial "
rm "$bad/serial" && mkdir "$bad/serial"
run -- serial --data-dir "$bad"
expect_eq "unreadable serial: exit code" "$code" 1
expect_eq "unreadable serial: stdout" "$out" ""
expect_eq "unreadable serial: stderr" "$err" \
  "corvane-agent: read serial file $bad/serial: read $bad/serial: is a directory (refusing to generate a replacement serial)"$'\n'
expect_eq "unreadable serial: nothing written" "$(listing "$bad")" "serial "

run -- serial --bogus
expect_eq "unknown flag" "$code" 2
expect_eq "unknown flag: stdout" "$out" ""

# Not a single socket, whatever the server setting.
if strace -f -qq -o /dev/null true 2>/dev/null; then
  env -u CORVANE_DATA_DIR CORVANE_SERVER_URL=https://svc.test \
    strace -f -qq -e trace=socket,connect,sendto,sendmsg -e signal=none -o "$work/trace" \
    "$agent" serial --data-dir "$work/traced" >/dev/null 2>&1
  if [ -s "$work/trace" ]; then fail "serial used the network: $(head -3 "$work/trace")"; fi
else
  echo "note: strace unavailable, network use not traced" >&2
fi

finish
