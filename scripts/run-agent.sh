#!/usr/bin/env bash
# Installs what is missing, builds the agent, and runs `corvane-agent run` with the given
# arguments, e.g.: scripts/run-agent.sh --data-dir /var/lib/corvane --verbose
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup-deps.sh" build
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$root/build/release" --target corvane-agent >/dev/null
exec "$root/build/release/corvane-agent" run "$@"
