#!/usr/bin/env bash
# The whole test run, from a fresh checkout: install what is missing, then
# build and test natively (debug), under ThreadSanitizer (tsan), under
# AddressSanitizer with UndefinedBehaviorSanitizer (asan), both Windows
# builds under Wine (win32, win64), the release bundles (bundles), and a
# bounded libFuzzer run (fuzz).
#
#   bash scripts/test.sh                 every stage, as CI runs it
#   bash scripts/test.sh debug asan      only the stages named, in that order
#   bash scripts/test.sh stress          the native suites with both cores
#                                        loaded, the timing-sensitive ones
#                                        repeated (not part of the default)
#
# Every stage runs even when one before it failed; the command ends with a
# summary of each stage (ran, failed or skipped, and why, and its minutes)
# and fails if any stage failed. A test is only ever skipped because this
# machine cannot execute it. The win32 stage runs its 32-bit programs
# natively where the kernel takes them, else emulated through qemu-i386 in
# a private user namespace (tests/wine/emulated_i386.sh), else not at all:
# then the build and its checks that execute nothing still run, and ctest
# reports each test that would run a 32-bit program as skipped
# (KAVTEL_NO_32BIT=1 makes any machine answer so; KAVTEL_32BIT=emulated
# takes the emulated way where the native one would do). The summary says
# which way the 32-bit programs ran.
#
# Build jobs: CMAKE_BUILD_PARALLEL_LEVEL (default: the machine's cores);
# native test jobs: CTEST_PARALLEL_LEVEL (default: twice as many: most of
# the native tests wait on a pseudo-terminal, a broker or a browser rather
# than compute, and every one of them holds under two cores' worth of load,
# as the stress stage shows). The Wine stages run two tests at a time:
# they share a prefix and its COM ports, so a test that opens a port holds
# a lock that keeps the others out, and only the unit suites run beside
# it. The stress stage: STRESS_REPEAT rounds (default 5) of the
# timing-sensitive tests, STRESS_LABELS which (default
# "integration|bridge|panel|sim").
set -euo pipefail
cd "$(dirname "$0")/.."

all_stages=(debug tsan asan win32 win64 bundles fuzz)
extra_stages=(stress)
stages=("$@")
if [ ${#stages[@]} -eq 0 ]; then stages=("${all_stages[@]}"); fi
for stage in "${stages[@]}"; do
  case " ${all_stages[*]} ${extra_stages[*]} " in
    *" $stage "*) ;;
    *) echo "test.sh: no stage '$stage' (stages: ${all_stages[*]})" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh

build_jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
test_jobs="${CTEST_PARALLEL_LEVEL:-$((2 * build_jobs))}"
summary=()
failed=0

# A line of the summary; a stage's own line ends with its minutes.
stage_started=
say() {
  local minutes=
  if [ -n "$1" ] && [ -n "$stage_started" ]; then
    minutes=$(awk -v s="$stage_started" -v e="$(date +%s)" 'BEGIN { printf " (%.1f min)", (e - s) / 60 }')
  fi
  summary+=("$(printf '%-7s %s%s' "$1" "$2" "$minutes")")
}

# What ctest said of a run, counted from its line per test into $counted
# ("N passed, N failed, N skipped") and added to the command's totals.
total_passed=0 total_failed=0 total_skipped=0
counted=
count_ctest() {
  local log=$1 all passed skipped
  all=$(grep -cE 'Test +#[0-9]+: ' "$log" || true)
  passed=$(grep -cE 'Test +#[0-9]+: .* Passed +[0-9.]+ sec$' "$log" || true)
  skipped=$(grep -cE 'Test +#[0-9]+: .*\*\*\*Skipped' "$log" || true)
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + all - passed - skipped))
  total_skipped=$((total_skipped + skipped))
  counted="$passed passed, $((all - passed - skipped)) failed, $skipped skipped"
}

configure() {
  echo "=== $1: configure"
  cmake --preset "$1" >/dev/null || { say "$1" "FAILED: configure"; return 1; }
}

# Build and test one configured preset; its ctest output is kept in
# build/<preset>/ctest.log for the summary. A preset that registered no
# test at all fails: it would otherwise count as a clean run.
build_and_test() {
  local preset=$1 jobs=$2 log="build/$1/ctest.log"
  echo "=== ${preset}: build"
  if ! cmake --build --preset "$preset" --parallel "$build_jobs"; then
    say "$preset" "FAILED: build"; return 1
  fi
  echo "=== ${preset}: test"
  local rc=0
  ctest --preset "$preset" -j "$jobs" --no-tests=error 2>&1 | tee "$log" || rc=$?
  count_ctest "$log"
  if [ "$rc" -ne 0 ]; then say "$preset" "FAILED: $counted"; return 1; fi
  return 0
}

native_stage() {
  configure "$1" && build_and_test "$1" "$test_jobs" || return 1
  say "$1" "ran: $counted"
}

# The Wine tests of kavtel.dll run the native kavtel-sim as the treadmill.
native_sim() {
  [ -x build/debug/tools/sim/kavtel-sim ] && return 0
  echo "=== the native kavtel-sim for the Wine tests"
  cmake --preset debug >/dev/null && cmake --build --preset debug --parallel "$build_jobs" --target kavtel-sim
}

wine_prefix=
end_wine() {
  if [ -n "$wine_prefix" ]; then
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$wine_prefix"
    wine_prefix=
  fi
}
trap 'end_wine; end_load' EXIT

# One Windows build: built and tested in a throw-away prefix of its own kind
# (WINEARCH), made by the build's own loader; where the 32-bit programs are
# emulated, a 64-bit (WoW64) prefix made by the 64-bit loader, so that the
# prefix's own processes run natively and only the programs under test are
# emulated. The prefix goes once the stage is done.
wine_stage() {
  local preset=$1 arch=$2 reason loader mode
  if ! native_sim; then say "$preset" "FAILED: the native kavtel-sim did not build"; return 1; fi
  configure "$preset" || return 1
  reason=$(sed -n 's/^KAVTEL_WINE_SKIP_REASON:INTERNAL=//p' "build/$preset/CMakeCache.txt")
  loader=$(sed -n 's/^KAVTEL_WINE_LOADER:FILEPATH=//p' "build/$preset/CMakeCache.txt")
  mode=$(sed -n 's/^KAVTEL_WINE_MODE:INTERNAL=//p' "build/$preset/CMakeCache.txt")
  end_wine
  wine_prefix="$(mktemp -d -t "kavtel-$preset.XXXXXX")"
  export WINEPREFIX="$wine_prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ -z "$reason" ] && [ "$mode" = emulated ]; then
    # Under the emulation too: the prefix's 32-bit half is set up by 32-bit
    # programs.
    KAVTEL_EMULATION_DIR="$PWD/build/$preset/emulated_i386" bash tests/wine/emulated_i386.sh run \
      env WINELOADER=/usr/lib/wine/wine64 WINEARCH=win64 /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
  elif [ -z "$reason" ]; then
    WINELOADER="$loader" WINEARCH="$arch" "$loader" wineboot --init >/dev/null 2>&1 || true
  fi
  build_and_test "$preset" 2 || { end_wine; return 1; }
  end_wine
  if [ -n "$reason" ]; then
    say "$preset" "ran the checks that execute nothing: $counted"
    say "" "32-bit programs ran not at all, every test that executes one skipped: $reason"
  elif [ "$mode" = emulated ]; then
    say "$preset" "ran emulated (qemu-i386) under $loader: $counted"
  else
    say "$preset" "ran natively under $loader: $counted"
  fi
}

# The release bundles: scripts/release.sh builds the release preset and
# makes every bundle into build/release-bundles/ from it and from the win32
# and win64 trees, which it builds only where the win32 and win64 stages
# have not; then tests/bundles/check_bundles.py unpacks each bundle, holds
# it to its layout, and builds and runs the consumer projects against the
# Linux tar.gz and its own kavtel-sim.
bundles_stage() {
  local log=build/bundles.log rc=0 version
  mkdir -p build
  bash scripts/release.sh 2>&1 | tee "$log" || rc=$?
  if [ "$rc" -ne 0 ]; then say bundles "FAILED: scripts/release.sh, see $log"; return 1; fi
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
  /usr/bin/python3 tests/bundles/check_bundles.py build/release-bundles "$version" 2>&1 | tee -a "$log" || rc=$?
  if [ "$rc" -ne 0 ]; then say bundles "FAILED: see $log"; return 1; fi
  say bundles "ran: $(tail -n 1 "$log" | sed 's/^bundles: //'), in build/release-bundles"
}

fuzz_stage() {
  local log=build/fuzz-run.log rc=0
  mkdir -p build
  bash scripts/fuzz.sh 2>&1 | tee "$log" || rc=$?
  if [ "$rc" -ne 0 ]; then say fuzz "FAILED: see $log"; return 1; fi
  say fuzz "ran: $(grep -E '^=== fuzz: [0-9]+ inputs' "$log" | sed 's/^=== fuzz: //')"
}

# The native suites with both cores loaded by other processes, the
# timing-sensitive tests repeated until one fails: a test that fails one
# run in fifty shows here. The load ends with the stage.
load_pids=()
end_load() {
  if [ ${#load_pids[@]} -gt 0 ]; then kill "${load_pids[@]}" 2>/dev/null || true; fi
  load_pids=()
}
stress_stage() {
  local log=build/debug/stress.log rc=0 cores repeat="${STRESS_REPEAT:-5}"
  local labels="${STRESS_LABELS:-integration|bridge|panel|sim}"
  configure debug || return 1
  echo "=== stress: build"
  if ! cmake --build --preset debug --parallel "$build_jobs"; then say stress "FAILED: build"; return 1; fi
  cores=$(nproc)
  for _ in $(seq "$cores"); do
    sh -c 'while :; do :; done' &
    load_pids+=($!)
  done
  echo "=== stress: $cores busy loops; every native test once, then \"$labels\" until one fails, $repeat rounds at most"
  ctest --preset debug -j "$test_jobs" --no-tests=error 2>&1 | tee "$log" || rc=$?
  if [ "$rc" -eq 0 ]; then
    ctest --preset debug -j "$test_jobs" -L "$labels" --repeat "until-fail:$repeat" 2>&1 | tee -a "$log" || rc=$?
  fi
  end_load
  count_ctest "$log"
  if [ "$rc" -ne 0 ]; then say stress "FAILED: $counted, see $log"; return 1; fi
  say stress "ran under load: $counted (the timing-sensitive ones up to $repeat times each)"
}

for stage in "${stages[@]}"; do
  stage_started=$(date +%s)
  case "$stage" in
    debug | tsan | asan) native_stage "$stage" || failed=1 ;;
    win32) wine_stage win32 win32 || failed=1 ;;
    win64) wine_stage win64 win64 || failed=1 ;;
    bundles) bundles_stage || failed=1 ;;
    fuzz) fuzz_stage || failed=1 ;;
    stress) stress_stage || failed=1 ;;
  esac
done
stage_started=
for stage in "${all_stages[@]}"; do
  case " ${stages[*]} " in
    *" $stage "*) ;;
    *) say "$stage" "skipped: not named on the command line" ;;
  esac
done

echo "=== summary"
printf '%s\n' "${summary[@]}"
echo "ctest: ${total_passed} passed, ${total_failed} failed, ${total_skipped} skipped"
if [ "$failed" -ne 0 ]; then
  echo "test.sh: a stage failed" >&2
  exit 1
fi
