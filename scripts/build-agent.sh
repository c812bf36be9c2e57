#!/usr/bin/env bash
# Installs what the build needs, builds the agent the way the README's run command does
# (Release, in build/release, nothing but the program) and prints the program's path.
# The build's output goes to build/release/build.log; its end is shown when it fails.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$root/build/release"
"$root/scripts/setup-deps.sh" build >&2
mkdir -p "$dir"
log="$dir/build.log"
if ! { cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
         -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCHMARKS=OFF &&
       cmake --build "$dir" --target corvane-agent; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "build-agent: the build failed; the whole output is in $log" >&2
  exit 1
fi
echo "$dir/corvane-agent"
