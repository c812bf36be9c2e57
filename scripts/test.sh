#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the normal build with all tests (unit and end-to-end), then the README's run command
#      in the test network,
#   2. the naming and thread-safety check (clang-tidy) over our sources, with that build's
#      compile commands, run beside its tests (and, before any build, the check that no
#      file includes another module's internal headers),
#   3. every unit test under AddressSanitizer + UndefinedBehaviorSanitizer,
#   4. the fuzz targets (clang, libFuzzer, ASan+UBSan), each run briefly from its corpus,
#   5. the tests that exercise concurrency under ThreadSanitizer,
#   6. the Windows x86-64 cross build, its unit tests run under Wine.
# Around them: the Release build of the run command and its Debian package (lintian, the
# unit's checks, the installed program), and the Windows bundle (its program started in an
# empty Wine prefix).
# Ends with a summary of the stages; exits non-zero when any of them failed.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/setup-deps.sh" test || exit 1

jobs="$(nproc)"
declare -a summary
status=0

# The compiler cache serves every clone, wherever it lies: paths below the checkout are
# hashed relative to it, and the build directory's own path is left out of the hash.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# What this run took from the cache, shown with the summary.
export CCACHE_STATSLOG="$root/build/ccache-stats.log"
mkdir -p "$root/build"
rm -f "$CCACHE_STATSLOG"

# The libraries the fuzz and Windows stages link (each kept in the user's cache, built only
# when its key is new) start building now, in the idle scheduling and I/O classes, and each
# stage later waits for its libraries through the cache's lock. Run in a session of its own,
# outside this shell's jobs, and ended with the run. Where the kernel schedules each session
# as a group (autogroup), the idle class holds only inside that group: the build then takes
# an equal share of the CPU beside the run, not just what the run leaves unused.
prebuild_log="$root/build/prebuild.log"
(
  setsid chrt --idle 0 ionice -c 3 bash -c '"$1" --cached; "$2" --cached' prebuild \
    "$root/scripts/fuzz-deps.sh" "$root/scripts/windows/build-deps.sh" >"$prebuild_log" 2>&1 &
  echo $! >"$root/build/prebuild.pid"
)
trap 'kill -- -"$(cat "$root/build/prebuild.pid")" 2>/dev/null' EXIT

# $after_build, when set, names a command run between the build and the tests;
# $build_target, when set, the one target to build (else everything).
stage() {  # name build-dir ctest-args -- cmake-args...
  local name="$1" dir="$2" ctest_args="$3"
  shift 4
  echo "=== $name ==="
  local started=$SECONDS
  if ! cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null ||
     ! cmake --build "$dir" -j "$jobs" ${build_target:+--target "$build_target"}; then
    summary+=("$name: BUILD FAILED")
    status=1
    return
  fi
  [ -z "${after_build:-}" ] || "$after_build"
  local log="$dir/ctest-summary.txt"
  # shellcheck disable=SC2086
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" $ctest_args 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E 'tests passed' "$log" | tail -n 1)
  summary+=("$name: ${line:-no tests ran} ($((SECONDS - started)) s)")
  [ "$rc" -eq 0 ] || status=1
}

# Warnings are errors here, and only here: a user's or a packager's build never stops on one.
werror=-DCORVANE_WERROR=ON
# Line tables and function names, not full debug information: enough for the sanitizers'
# reports and the stacks of a hung test program, and the builds are much cheaper.
lines=-DCORVANE_DEBUG_INFO=lines

# Module boundaries: a module's internal/ headers are included only from inside that
# module (tools/check_internal_includes.py). Needs no build, so it runs first.
include_boundary_check() {
  local name="module boundaries (internal headers)"
  echo "=== $name ==="
  if python3 "$root/tools/check_internal_includes.py" "$root"; then
    summary+=("$name: no findings")
  else
    summary+=("$name: FINDINGS (see above)")
    status=1
  fi
}
include_boundary_check

# What the README's run command builds, built by the script that command uses
# (scripts/build-agent.sh: Release, in build/release). An optimised build warns about things
# the others do not see, and the user's build must not stop on a warning, so here a warning
# in its log fails the stage instead (the compiler cache replays a cached compile's warnings).
# The run command's step and the Debian package then use this same build.
release_stage() {
  local name="release build of the agent (as scripts/run-agent.sh)" started=$SECONDS agent
  echo "=== $name ==="
  if ! agent=$("$root/scripts/build-agent.sh"); then
    summary+=("$name: BUILD FAILED")
    status=1
  elif grep -E 'warning:' "$root/build/release/build.log"; then
    summary+=("$name: WARNINGS (see above)")
    status=1
  elif "$agent" version; then
    summary+=("$name: built ($((SECONDS - started)) s)")
  else
    summary+=("$name: FAILED ($((SECONDS - started)) s)")
    status=1
  fi
}
release_stage

# The Debian package, from the release build above: lintian finds no error, systemd accepts
# the unit and rates its exposure at most 2.0, and the program installed into a throw-away
# root starts.
deb_checks() {
  local name="Debian package" started=$SECONDS
  echo "=== $name ==="
  local deb tmp rc=0 exposure="" lint
  if ! deb=$("$root/scripts/package-deb.sh" --build-dir build/release --out build/ci-package); then
    summary+=("$name: BUILD FAILED")
    status=1
    return
  fi
  dpkg-deb --field "$deb" Version Depends
  tmp=$(mktemp -d)
  lint=$(lintian --fail-on error "$deb") || rc=1
  [ -n "$lint" ] && echo "$lint"
  local errors warnings
  errors=$(grep -c '^E:' <<<"$lint")
  warnings=$(grep -c '^W:' <<<"$lint")
  if dpkg -x "$deb" "$tmp"; then
    local unit=lib/systemd/system/corvane-agent.service
    # The root gets the system's targets and slices, which the unit's ordering names; a
    # warning (an unknown key, a value that does not parse) fails the step like an error.
    mkdir -p "$tmp/usr/lib/systemd/system"
    cp /lib/systemd/system/*.target /lib/systemd/system/*.slice "$tmp/usr/lib/systemd/system/"
    local verify
    verify=$(systemd-analyze verify --man=false --root="$tmp" "$tmp/$unit" 2>&1) || rc=1
    [ -z "$verify" ] || { echo "$verify"; rc=1; }
    # Exposure is rated 0 to 10; the threshold is in tenths.
    if ! systemd-analyze security --offline=true --threshold=20 --root="$tmp" "$tmp/$unit" \
         >"$tmp/security.txt" 2>&1; then
      cat "$tmp/security.txt"
      rc=1
    fi
    exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]* [A-Z]*\).*/\1/p' \
      "$tmp/security.txt")
    echo "unit exposure: ${exposure:-not rated}"
    "$tmp/usr/bin/corvane-agent" version || rc=1
  else
    rc=1
  fi
  rm -rf "$tmp"
  local what="lintian $errors errors, $warnings warnings; unit exposure ${exposure:-not rated}"
  if [ "$rc" -eq 0 ]; then
    summary+=("$name: passed, $what ($((SECONDS - started)) s)")
  else
    summary+=("$name: FAILED, $what ($((SECONDS - started)) s)")
    status=1
  fi
}
deb_checks

# The names of STYLE.md (.clang-tidy's readability-identifier-naming options) and clang's
# thread-safety analysis (-Wthread-safety: what a Mutex guards, base/thread_annotations.h),
# and only those, so that the stage stays quick and says one thing: both come out of the
# one parse of each file that clang-tidy makes anyway. Generated sources (*_gen.cc) are left
# out. clang-tidy 19 is the first whose C++ mode reads our standard library's <expected>. It
# needs only the sources and the first stage's compile commands, so it runs beside that
# stage's tests, which spend most of their time waiting on networks and timers: in the idle
# scheduling class, it takes only the CPU they leave unused.
naming_start() {
  naming_started=$SECONDS
  chrt --idle 0 run-clang-tidy-19 -p build/ci -clang-tidy-binary clang-tidy-19 -quiet -j "$jobs" \
    -checks='-*,readability-identifier-naming,clang-diagnostic-thread-safety*' \
    -warnings-as-errors='*' -extra-arg=-Wthread-safety \
    -extra-arg=-Wno-error -extra-arg=-Wno-unknown-warning-option \
    "^$root/src/.*(?<!_gen)\.cc\$" >build/ci/naming-check.log 2>&1 &
  naming_pid=$!
}
after_build=naming_start stage "build and all tests" build/ci "" -- \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "$werror" "$lines"
# The README's run command itself (scripts/run-agent.sh, as a user types it) in the test
# network against the service double, for a few check, heartbeat and upload cycles, ended by
# SIGTERM. Needs root for the network's namespaces. The command's build is made first by the
# same script the command uses, so that the agent's version is known; the command then finds
# it up to date.
readme_command_step() {
  local name="the README's run command in the test network" started=$SECONDS agent rc
  echo "=== $name ==="
  if [ "$(id -u)" -ne 0 ]; then
    summary+=("$name: SKIPPED (needs root)")
    return
  fi
  if ! agent=$("$root/scripts/build-agent.sh"); then
    summary+=("$name: BUILD FAILED")
    status=1
    return
  fi
  CORVANE_AGENT="$agent" timeout 900 bash "$root/tests/e2e/run_e2e.sh" readme-command
  rc=$?
  case "$rc" in
    0) summary+=("$name: passed ($((SECONDS - started)) s)") ;;
    *)
      summary+=("$name: FAILED ($((SECONDS - started)) s)")
      status=1
      ;;
  esac
}
readme_command_step

# The naming check's result, once it has finished beside the tests (see naming_start).
naming_stage() {
  local name="naming and thread-safety check (clang-tidy)" rc
  echo "=== $name ==="
  if [ -z "${naming_pid:-}" ]; then
    summary+=("$name: NOT RUN, the first stage did not build")
    status=1
    return
  fi
  wait "$naming_pid"
  rc=$?
  cat build/ci/naming-check.log
  if [ "$rc" -eq 0 ]; then
    summary+=("$name: no findings ($((SECONDS - naming_started)) s, beside the tests)")
  else
    summary+=("$name: FINDINGS (see above)")
    status=1
  fi
}
naming_stage

stage "unit tests under ASan+UBSan" build/ci-asan "-L unit" -- \
  -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE="address;undefined" -DCORVANE_BUILD_BENCHMARKS=OFF \
  "$werror" "$lines"
# The fuzz targets (fuzz/), built with clang under ASan+UBSan, each run for a few seconds
# from its corpus. The checked-in corpus is only read; what a run adds goes to the build
# directory. A crash, a sanitizer's report, a hang or a property that does not hold fails
# the stage; the input that did it is left in build/ci-fuzz/findings/NAME/ (add it to
# fuzz/corpus/NAME once fixed, so the replay tests keep it fixed).
fuzz_stage() {
  local name="fuzz targets (libFuzzer, ASan+UBSan, ${CORVANE_FUZZ_SECONDS:-10} s each)"
  local started=$SECONDS dir=build/ci-fuzz deps
  echo "=== $name ==="
  # c-ares and expat instrumented like our code (kept in the user's cache between runs), so
  # that the DNS and XML targets see inside the parsers they feed.
  if ! deps=$("$root/scripts/fuzz-deps.sh" --cached); then
    summary+=("$name: DEPENDENCY BUILD FAILED ($((SECONDS - started)) s)")
    status=1
    return
  fi
  # No warnings-as-errors: clang warns inside g++ 12's standard library, which the g++
  # stages build warning-free. Configured afresh, so that a new prefix of the libraries
  # replaces the one found before (objects whose commands did not change are kept).
  if ! cmake --fresh -S "$root" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang-19 \
       -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON \
       -DCORVANE_FUZZ_DEPS="$deps" -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCHMARKS=OFF \
       "$lines" >/dev/null ||
     ! cmake --build "$dir" -j "$jobs" --target fuzz; then
    summary+=("$name: BUILD FAILED")
    status=1
    return
  fi
  local fuzzer target log runs failed=() total=0
  rm -rf "$dir/findings"
  # As many targets at once as there are cores; each leaves its exit status beside its log.
  # In a subshell, whose jobs and wait see these runs and nothing else of this script.
  (
    for fuzzer in "$dir"/fuzz/*_fuzz; do
      target=$(basename "$fuzzer" _fuzz)
      log="$dir/findings/$target.log"
      mkdir -p "$dir/corpus/$target" "$dir/findings/$target"
      while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
      # -timeout: one input running longer counts as a hang; timeout(1) bounds the whole run.
      (
        timeout 300 "$fuzzer" -max_total_time="${CORVANE_FUZZ_SECONDS:-10}" -timeout=20 \
          -print_final_stats=1 -artifact_prefix="$dir/findings/$target/" \
          "$dir/corpus/$target" "$root/fuzz/corpus/$target" >"$log" 2>&1
        echo $? >"$log.status"
      ) &
    done
    wait
  )
  for fuzzer in "$dir"/fuzz/*_fuzz; do
    target=$(basename "$fuzzer" _fuzz)
    log="$dir/findings/$target.log"
    if [ "$(cat "$log.status")" = 0 ]; then
      runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
      echo "$target: ${runs:-?} runs, $(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1)"
      total=$((total + ${runs:-0}))
    else
      failed+=("$target")
      tail -n 60 "$log"
    fi
  done
  if [ ${#failed[@]} -eq 0 ]; then
    summary+=("$name: no findings, $total runs ($((SECONDS - started)) s)")
  else
    summary+=("$name: FINDINGS in ${failed[*]} (see above; $((SECONDS - started)) s)")
    status=1
  fi
}
fuzz_stage

# libcrypto's own locking is invisible to ThreadSanitizer (tools/tsan.supp says why). Only
# the test programs this stage runs are built.
TSAN_OPTIONS="suppressions=$root/tools/tsan.supp ${TSAN_OPTIONS:-}" build_target=concurrency_tests \
  stage "concurrency tests under TSan" build/ci-tsan "-L concurrency" -- \
  -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=thread -DCORVANE_BUILD_BENCHMARKS=OFF "$werror" \
  "$lines"

# The Windows stage: libraries cross-built from Debian's sources (kept in the user's cache
# between runs and clones), a Wine prefix of the stage's own, and its wineserver started
# before the build because test discovery already runs the test programs.
windows_stage() {
  local name="Windows build, unit tests under Wine" started=$SECONDS
  local deps
  echo "=== $name: dependencies ==="
  if ! deps=$("$root/scripts/windows/build-deps.sh" --cached); then
    summary+=("$name: DEPENDENCY BUILD FAILED ($((SECONDS - started)) s)")
    status=1
    return
  fi
  summary+=("$name: libraries ready in $((SECONDS - started)) s ($deps)")
  export WINEPREFIX="$root/build/wine" WINEARCH=win64 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  # A persistent wineserver and one finished start-up, or every test program waits seconds
  # for Wine's background processes.
  wineserver -p
  wine cmd /c exit 0 >/dev/null 2>&1
  # Test programs run side by side, each bounded. A program that outlives its watchdog
  # prints the stacks of every program of the wineserver before ctest's bound ends it.
  CORVANE_TEST_WATCHDOG=120 stage "$name" build/ci-win "-L unit --timeout 300" -- \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" -DCORVANE_WIN_DEPS="$deps" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_BENCHMARKS=OFF "$werror" "$lines"
  wineserver -k || true
  unset WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES
}
windows_stage

# --- Windows whole-program checks: begin ------------------------------------------------
# tests/edges/program_test.sh on the Windows program under Wine: exact bytes on a redirected
# standard output, non-ASCII data directories by flag and by environment, sub-command help
# that touches nothing. A step of its own after the Windows stage: it rebuilds (a no-op when
# the stage built) only the program, so it never tests a stale one, and runs in a subshell
# with its own Wine settings and wineserver.
windows_program_checks() {
  local name="Windows program under Wine (tests/edges)" started=$SECONDS
  echo "=== $name ==="
  if ! cmake --build build/ci-win --target corvane-agent >/dev/null; then
    summary+=("$name: NOT RUN (the Windows program did not build)")
    status=1
    return
  fi
  if (
    export WINEPREFIX="$root/build/wine" WINEARCH=win64 WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    wineserver -p
    wine cmd /c exit 0 >/dev/null 2>&1
    timeout 600 bash "$root/tests/edges/program_test.sh" build/ci-win/corvane-agent.exe
    rc=$?
    wineserver -k || true
    exit "$rc"
  ); then
    summary+=("$name: passed ($((SECONDS - started)) s)")
  else
    summary+=("$name: FAILED ($((SECONDS - started)) s)")
    status=1
  fi
}
windows_program_checks
# --- Windows whole-program checks: end --------------------------------------------------

# The Windows bundle: the zip of the program and its README, made from the Windows stage's
# build, whose program must start in a Wine prefix made afresh, with nothing installed.
windows_bundle_checks() {
  local name="Windows bundle" started=$SECONDS
  echo "=== $name ==="
  local zip
  if ! zip=$("$root/scripts/package-windows.sh" --build-dir build/ci-win --out build/ci-package); then
    summary+=("$name: NOT MADE")
    status=1
    return
  fi
  echo "$zip"
  if (
    tmp=$(mktemp -d)
    trap 'wineserver -k 2>/dev/null; rm -rf "$tmp"' EXIT
    export WINEPREFIX="$tmp/prefix" WINEARCH=win64 WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    unzip -q "$zip" -d "$tmp/unpacked" || exit 1
    exe=$(find "$tmp/unpacked" -name corvane-agent.exe)
    out=$(timeout 300 wine "$exe" version 2>/dev/null) || exit 1
    echo "$out"
    [[ "$out" == "corvane-agent "* ]]
  ); then
    summary+=("$name: $(basename "$zip"), starts in an empty Wine prefix ($((SECONDS - started)) s)")
  else
    summary+=("$name: FAILED ($((SECONDS - started)) s)")
    status=1
  fi
}
windows_bundle_checks

echo
echo "=== summary ==="
printf '%s\n' "${summary[@]}"
echo "whole run: $((SECONDS / 60)) min $((SECONDS % 60)) s"
if command -v ccache >/dev/null && [ -e "$CCACHE_STATSLOG" ]; then
  ccache --show-log-stats | grep -E '^ *(Hits|Misses):' | sed 's/^ */compiler cache: /'
fi
if [ "$status" -eq 0 ]; then echo "ALL STAGES PASSED"; else echo "SOME STAGES FAILED"; fi
exit "$status"
