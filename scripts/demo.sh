#!/usr/bin/env bash
# The agent at work, without the internet: the test network (a customer's LAN, its gateway
# and a small "internet", all network namespaces of this machine; see README, "The test
# network") with the service double as the hosted service, and the real agent running in
# it. On screen: the agent's console as a customer sees it, beside it what the service
# receives, and below a menu whose keys switch faults of the network on and off. When it
# ends, however it ends, it takes down everything it made: namespaces, processes, files.
#
#   sudo scripts/demo.sh [--agent PROGRAM] [--no-tmux]
#
#   --agent PROGRAM  run this corvane-agent instead of building one (as scripts/run-agent.sh)
#   --no-tmux        one stream of prefixed lines instead of tmux panes
#
# Without tmux, or with standard output not a terminal, the streams are interleaved, each
# line prefixed. With standard input not a terminal, commands are read one a line instead of
# keys: a key of the menu, "sleep SECONDS", or "wait REGEX" (until a line shown since the
# last key matches the extended regular expression; the demo fails after 120 s).
# It ends at "q", at Ctrl+C, or at the end of its input.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
self="$root/scripts/demo.sh"
testnet_sh="$root/tests/e2e/testnet/testnet.sh"
readonly SERVER=https://api.corvane.test

# key|how|what the person sees; "how" is a switch of testnet.sh (with its argument), or
# "service" for the double answering errors.
readonly FAULTS=(
  "1|wan-down|internet down (the gateway's uplink is cut)"
  "2|dns-down|DNS down (both resolvers drop every query)"
  "3|portal-302|captive portal (HTTPS is redirected to a login page)"
  "4|bad-cert|bad certificate (the HTTPS endpoint's CA is unknown)"
  "5|latency 400|slow link (400 ms more on every packet)"
  "6|service|service failing (it answers 503; the agent keeps its results)"
)

die() { echo "demo: $*" >&2; exit 1; }
tn() { TESTNET_QUIET=1 bash "$testnet_sh" "$@"; }

# --- the menu: the same in a tmux pane and in the interleaved stream ---------------------------

# The faults in force are files in $DEMO_DIR/on, so that the menu pane and the script agree.
fault_on() { [ -e "$DEMO_DIR/on/$1" ]; }

show_menu() {
  local f key what mark
  echo "Faults (press the key to switch one on or off):"
  for f in "${FAULTS[@]}"; do
    IFS='|' read -r key _ what <<<"$f"
    mark=" "
    if fault_on "$key"; then mark="*"; fi
    echo "  [$key] $mark $what"
  done
  echo "  [0]   all off        [q] quit"
}

# Switches the fault of key $1 over; prints what it did.
toggle() {
  local key="$1" f k how what state
  for f in "${FAULTS[@]}"; do
    IFS='|' read -r k how what <<<"$f"
    [ "$k" = "$key" ] || continue
    state=on
    if fault_on "$key"; then state=off; fi
    local -a name cmd
    read -ra name <<<"$how"
    if [ "$how" != service ]; then
      cmd=(switch "${name[0]}" "$state" "${name[@]:1}")
    elif [ "$state" = on ]; then
      cmd=(service fault status503)
    else
      cmd=(service fault none)
    fi
    tn "${cmd[@]}" >/dev/null || { echo ">>> could not switch ${what%% (*} $state"; return 0; }
    if [ "$state" = on ]; then : >"$DEMO_DIR/on/$key"; else rm -f "$DEMO_DIR/on/$key"; fi
    echo ">>> ${what%% (*}: $state"
    return 0
  done
  return 1
}

all_off() {
  local f key
  for f in "${FAULTS[@]}"; do
    key="${f%%|*}"
    if fault_on "$key"; then toggle "$key"; fi
  done
}

# One command of the menu; false for "q".
menu_command() {
  case "$1" in
    q | Q) return 1 ;;
    0) all_off ;;
    "") ;;
    *) toggle "$1" || echo ">>> no key '$1'" ;;
  esac
  return 0
}

# The bottom pane in tmux: keys until "q" or Ctrl+C, then the session ends.
menu_pane() {
  trap 'tmux -S "$DEMO_DIR/tmux.sock" kill-session 2>/dev/null; exit 0' INT TERM
  local key last=""
  while :; do
    clear
    show_menu
    [ -z "$last" ] || echo "$last"
    read -rsn1 key || break
    case "$key" in q | Q) break ;; esac
    last="$(menu_command "$key" 2>&1)"
  done
  tmux -S "$DEMO_DIR/tmux.sock" kill-session 2>/dev/null || true
}

# --- bring-up and cleanup ----------------------------------------------------------------------

# Every process group started here, the tmux server's socket, the network.
declare -a GROUPS_STARTED=()
TMUX_SOCK=""

# The agent gets SIGTERM first so that it stops as it would on a service stop; the network's
# teardown ends whatever is left in its namespaces.
stop_agent() {
  local ns pids
  ns="$(sed -n 's/^HOST_NS=//p' "$CORVANE_TESTNET/names" 2>/dev/null)" || return 0
  [ -n "$ns" ] || return 0
  pids="$(ip netns pids "$ns" 2>/dev/null)" || return 0
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null
  for _ in $(seq 150); do
    [ -n "$(ip netns pids "$ns" 2>/dev/null)" ] || return 0
    sleep 0.1
  done
}

groups_alive() {
  local g
  for g in "${GROUPS_STARTED[@]}"; do kill -0 -- "-$g" 2>/dev/null && return 0; done
  return 1
}

cleanup() {
  local rc=$?
  # A second Ctrl+C must not cut the cleanup short.
  trap '' INT TERM HUP
  trap - EXIT
  set +e
  if [ -n "${CORVANE_TESTNET:-}" ]; then stop_agent; fi
  # What the streams still carry (the agent's last words) before they are cut.
  sleep 0.3
  if [ -n "$TMUX_SOCK" ]; then tmux -S "$TMUX_SOCK" kill-server 2>/dev/null; fi
  local g
  for g in "${GROUPS_STARTED[@]}"; do kill -TERM -- "-$g" 2>/dev/null; done
  for _ in $(seq 30); do
    groups_alive || break
    sleep 0.1
  done
  for g in "${GROUPS_STARTED[@]}"; do kill -KILL -- "-$g" 2>/dev/null; done
  wait 2>/dev/null
  if [ -n "${CORVANE_TESTNET:-}" ]; then
    echo "demo: taking the test network down" >&2
    tn down
    echo "demo: the test network is down ($CORVANE_TESTNET)" >&2
  fi
  exit "$rc"
}

# A command in a process group of its own, so that the cleanup ends all of it.
start_group() {
  setsid "$@" &
  GROUPS_STARTED+=("$!")
}

bring_up() {
  trap cleanup EXIT
  trap 'exit 130' INT TERM HUP
  echo "demo: bringing up the test network" >&2
  # --owner: a demo that is killed outright leaves a network that "testnet.sh gc" removes.
  CORVANE_TESTNET="$(tn up --owner $$)" || die "the test network did not come up"
  export CORVANE_TESTNET
  echo "demo: network $CORVANE_TESTNET" >&2
  DEMO_DIR="$CORVANE_TESTNET/demo"
  export DEMO_DIR
  mkdir -p "$DEMO_DIR/on"
  tn service start >/dev/null || die "the service double did not start"
  # Short intervals, so that a fault shows within seconds: a configuration made in the
  # dashboard, which the service serves and an earlier run of the agent has stored (a loop
  # would keep a default interval, up to a minute, until its first wait ends).
  local managed='{"revision": 1, "interface": "", "gateway_interval_seconds": 2,
    "internet_interval_seconds": 3, "dns_interval_seconds": 5, "http_interval_seconds": 5,
    "public_targets": null, "update_channel": "stable", "log_level": "info"}'
  echo "$managed" >"$DEMO_DIR/managed.json"
  tn service set poll_interval_seconds=5 desired_config_revision=1 \
    config=@"$DEMO_DIR/managed.json" >/dev/null
  printf '{"server_url": "%s", "managed": %s}\n' "$SERVER" "$managed" \
    >"$CORVANE_TESTNET/data/config.json"
}

# The agent in the host namespace (its data directory lies in the network's directory), and
# the service's stream, as scripts of their own for tmux's panes or for the interleaved stream.
write_pane_scripts() {
  {
    echo 'exec bash '"$(printf '%q ' "$testnet_sh" exec -- "$AGENT" run --server "$SERVER" \
      --data-dir "$CORVANE_TESTNET/data")"
  } >"$DEMO_DIR/agent.sh"
  echo 'exec bash '"$(printf '%q ' "$testnet_sh" service tail --all)" >"$DEMO_DIR/service.sh"
}

# --- the two ways to show it -------------------------------------------------------------------

run_tmux() {
  TMUX_SOCK="$DEMO_DIR/tmux.sock"
  local t=(tmux -S "$TMUX_SOCK" -f /dev/null) d="$DEMO_DIR"
  printf '%s\n' "$(sed 's/^exec //' "$d/agent.sh")" "echo; echo '[the agent has stopped]'" \
    'exec sleep infinity' >"$d/agent-pane.sh"
  printf '%s\n' "$(printf 'export CORVANE_TESTNET=%q DEMO_DIR=%q' "$CORVANE_TESTNET" "$d")" \
    "exec bash $(printf %q "$self") --menu-pane" >"$d/menu.sh"
  "${t[@]}" new-session -d -s demo -x "$(tput cols)" -y "$(tput lines)" "bash $d/agent-pane.sh"
  "${t[@]}" set-option -g pane-border-status top
  "${t[@]}" set-option -g pane-border-format ' #{pane_title} '
  "${t[@]}" set-option -g status off
  "${t[@]}" select-pane -t demo:0.0 -T "the agent's console (corvane-agent run)"
  "${t[@]}" split-window -v -l 10 -t demo:0.0 "bash $d/menu.sh"
  "${t[@]}" select-pane -t demo:0.1 -T "faults"
  "${t[@]}" split-window -h -t demo:0.0 "bash $d/service.sh"
  "${t[@]}" select-pane -t demo:0.1 -T "what the service receives"
  "${t[@]}" select-pane -t demo:0.2
  # Leaving tmux (the menu's "q", or detaching) ends the demo.
  "${t[@]}" attach-session -t demo >/dev/null || true
}

# Interleaved: each stream's lines prefixed, and a copy kept for "wait".
run_interleaved() {
  local shown="$DEMO_DIR/shown.log" bar=$'\u2502'
  : >"$shown"
  # The agent on a terminal of its own (script), so that it writes its console form.
  start_group bash -c "script -qfec 'bash $DEMO_DIR/agent.sh' /dev/null </dev/null |
    sed -u 's/\r\$//; s/^/agent   $bar /' | tee -a $shown"
  start_group bash -c "bash $DEMO_DIR/service.sh | sed -u 's/^/service $bar /' | tee -a $shown"
  if [ -t 0 ]; then
    show_menu
    local key
    while read -rsn1 key; do
      menu_command "$key" || break
      [ "$key" != "" ] || show_menu
    done
  else
    local line mark=0
    while IFS= read -r line; do
      case "$line" in
        "sleep "*) sleep "${line#sleep }" ;;
        "wait "*) wait_shown "$mark" "${line#wait }" || return 1 ;;
        *)
          mark="$(wc -l <"$shown")"
          echo "demo    $bar $line"
          menu_command "$line" || break
          ;;
      esac
    done
  fi
}

# wait_shown LINES REGEX: until a line after the first LINES of the shown streams matches.
wait_shown() {
  local from=$(($1 + 1)) regex="$2"
  for _ in $(seq 600); do
    tail -n "+$from" "$DEMO_DIR/shown.log" | grep -Eq -- "$regex" && return 0
    sleep 0.2
  done
  echo "demo: waited 120 s for /$regex/" >&2
  return 1
}

main() {
  local tmux_ok=1
  AGENT=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --agent) AGENT="$(realpath "$2")"; shift 2 ;;
      --no-tmux) tmux_ok=0; shift ;;
      --menu-pane) menu_pane; exit 0 ;;
      -h | --help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$self"; exit 0 ;;
      *) die "unknown argument '$1' (see --help)" ;;
    esac
  done
  [ "$(id -u)" -eq 0 ] || die "needs root for the network's namespaces: sudo $0"
  "$root/scripts/setup-deps.sh" demo
  if [ -z "$AGENT" ]; then
    echo "demo: building the agent (the first time takes a few minutes)" >&2
    AGENT="$("$root/scripts/build-agent.sh")"
  fi
  [ -x "$AGENT" ] || die "no program at $AGENT"
  # Colours only for a person.
  [ -t 1 ] || export NO_COLOR=1
  bring_up
  write_pane_scripts
  if [ "$tmux_ok" = 1 ] && [ -t 0 ] && [ -t 1 ] && command -v tmux >/dev/null; then
    run_tmux
  else
    run_interleaved
  fi
}

main "$@"
