#!/usr/bin/env bash
# The stages of `make test`, each in its own build folder:
#   plain  RelWithDebInfo with -Werror, every ctest test (unit and e2e)
#   asan   Debug with AddressSanitizer and UndefinedBehaviorSanitizer, the
#          same tests
#   fuzz   fuzz/run.sh: every fuzz target for a bounded time
# Every stage runs even when an earlier one failed, and the last line totals
# them all: "total: N passed, N failed, N skipped".  The exit code is 0 only
# when nothing failed.
#
# Usage: scripts/run-tests.sh [plain] [asan] [fuzz]     (default: all three)
# Environment: JOBS (default: the number of cores), CMAKE, FUZZ_SECONDS.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${JOBS:-$(nproc)}
cmake=${CMAKE:-cmake}
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(plain asan fuzz)

total_passed=0
total_failed=0
total_skipped=0
report=()

# Adds one stage's counts to the totals and to the report printed at the end,
# with the stage's wall-clock time (from stage_start).
stage_start=$SECONDS
count() {
  local stage=$1 p=$2 f=$3 s=$4 note=${5:-}
  total_passed=$((total_passed + p))
  total_failed=$((total_failed + f))
  total_skipped=$((total_skipped + s))
  report+=("$(printf '  %-6s %5d passed %5d failed %5d skipped %5d s%s' "$stage" "$p" "$f" "$s" \
    $((SECONDS - stage_start)) "$note")")
}

# Reads one attribute of the <testsuite> element of a ctest JUnit file.
junit_attr() {
  tr '\n' ' ' <"$1" | grep -o '<testsuite [^>]*>' | head -n 1 |
    grep -o "[[:space:]]$2=\"[0-9]*\"" | grep -o '[0-9]\+'
}

# Configures and builds one folder, then runs ctest in it.  A failed build
# counts as one failure: none of its tests ran.
ctest_stage() {
  local stage=$1 dir=$2
  shift 2
  echo "== $stage: configuring and building $dir"
  if ! "$cmake" -S . -B "$dir" -G Ninja "$@" || ! "$cmake" --build "$dir" -j "$jobs"; then
    echo "== $stage: the build failed"
    count "$stage" 0 1 0 " (the build failed)"
    return
  fi
  echo "== $stage: running the tests"
  local junit=$root/$dir/junit.xml
  rm -f "$junit"
  # make test runs the install script first, so here a test that needs one of
  # the tools it installs (sshd, groff, ...) fails instead of skipping.
  KAVIT_REQUIRE_TOOLS=1 ctest --test-dir "$dir" --output-on-failure -j "$jobs" \
    --output-junit "$junit"
  local rc=$?
  if [ ! -s "$junit" ]; then
    count "$stage" 0 1 0 " (ctest exited with $rc and wrote no results)"
    return
  fi
  local tests failures skipped disabled
  tests=$(junit_attr "$junit" tests)
  failures=$(junit_attr "$junit" failures)
  skipped=$(junit_attr "$junit" skipped)
  disabled=$(junit_attr "$junit" disabled)
  tests=${tests:-0} failures=${failures:-0} skipped=$((${skipped:-0} + ${disabled:-0}))
  local note=""
  if [ "$rc" -ne 0 ] && [ "$failures" -eq 0 ]; then
    failures=1
    note=" (ctest exited with $rc)"
  fi
  count "$stage" $((tests - failures - skipped)) "$failures" "$skipped" "$note"
}

for stage in "${stages[@]}"; do
  stage_start=$SECONDS
  case "$stage" in
    plain)
      ctest_stage plain build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVIT_WERROR=ON \
        -DKAVIT_BENCH=OFF
      ;;
    asan)
      # Leaks are checked in every process, tests and program alike; the
      # suppressions file names the few allocations that are not ours.
      ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp \
        UBSAN_OPTIONS=print_stacktrace=1 \
        ctest_stage asan build/asan -DCMAKE_BUILD_TYPE=Debug -DKAVIT_WERROR=ON -DKAVIT_SANITIZE=ON \
        -DKAVIT_BENCH=OFF
      ;;
    fuzz)
      echo "== fuzz: building and running the fuzz targets"
      FUZZ_JOBS=${FUZZ_JOBS:-$jobs} bash fuzz/run.sh build/fuzz ${FUZZ_SECONDS:-}
      if read -r p f <build/fuzz/results 2>/dev/null; then
        count fuzz "$p" "$f" 0
      else
        count fuzz 0 1 0 " (fuzz/run.sh wrote no results)"
      fi
      ;;
    *)
      echo "run-tests: unknown stage '$stage' (use plain, asan or fuzz)" >&2
      exit 2
      ;;
  esac
done

echo
echo "== totals by stage ($jobs jobs, $SECONDS s in all)"
printf '%s\n' "${report[@]}"
echo "total: $total_passed passed, $total_failed failed, $total_skipped skipped"
[ "$total_failed" -eq 0 ]
