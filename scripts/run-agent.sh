#!/usr/bin/env bash
# Installs what is missing, builds the agent, and runs `corvane-agent run` with the given
# arguments, e.g.: scripts/run-agent.sh --data-dir /var/lib/corvane --verbose
set -euo pipefail

agent="$("$(dirname "${BASH_SOURCE[0]}")/build-agent.sh")"
exec "$agent" run "$@"
