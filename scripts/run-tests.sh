#!/usr/bin/env bash
# The stages of `make test`, each in its own build folder:
#   plain  RelWithDebInfo with -Werror, every ctest test (unit and e2e); first
#          scripts/include-graph.sh, one test that fails when the folders of
#          src/ include each other in a cycle, and scripts/check-format.sh,
#          one test that fails when a C++ file is not as clang-format writes it
#   asan   Debug with AddressSanitizer and UndefinedBehaviorSanitizer, the
#          same tests
#   tsan   ThreadSanitizer, the tests whose processes run helper threads
#          (unit and e2e, TSAN_PATTERN); a report fails its test
#   thread-safety
#          the library built by clang with -Wthread-safety, every finding an
#          error; counts as one test
#   fuzz   fuzz/run.sh: every fuzz target for a bounded time
# Every stage runs even when an earlier one failed, and the last line totals
# them all: "total: N passed, N failed, N skipped".  The exit code is 0 only
# when nothing failed.
#
# Usage: scripts/run-tests.sh [plain] [asan] [tsan] [thread-safety] [fuzz]
#        (default: all five)
# Environment: JOBS (default: the number of cores), CMAKE, FUZZ_SECONDS.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${JOBS:-$(nproc)}
cmake=${CMAKE:-cmake}
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(plain asan tsan thread-safety fuzz)

# The tests that run helper threads: the thread module's own, the writers,
# the look-ahead, the scripted peers of the receiver and sender, and the
# transfer table (local copies use every helper).  The race test is left out:
# it counts runs within a time limit, which ThreadSanitizer's slowness misses.
# So is the test that stops the sender once a read-ahead helper waits for room
# with a file open: under ThreadSanitizer's scheduling that state did not come
# within its time (seen in every run; the plain and asan stages run it).
TSAN_EXCLUDE='^ScriptedReceiver\.SmallFileWrittenWhileReadAhead$'
TSAN_PATTERN='^(Workers|DeflateSplit|ReceiverWriters|LookAheadTest|LookAheadSender|Options/LookAhead|ScriptedReceiver|Requests/ScriptedReceiverRequests|Table/Transfer|TransferCompressed|HardLinks|MatchTest|SenderTest|ReceiverTest|GeneratorTest|SignatureTest)[./]'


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
  report+=("$(printf '  %-13s %5d passed %5d failed %5d skipped %5d s%s' "$stage" "$p" "$f" "$s" \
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
  local select=()
  while [ "${1:-}" = "-R" ] || [ "${1:-}" = "-E" ]; do
    select+=("$1" "$2")
    shift 2
  done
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
    --output-junit "$junit" "${select[@]}"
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
      echo "== plain: the include graph of the src/ folders"
      if bash scripts/include-graph.sh; then
        count layers 1 0 0
      else
        count layers 0 1 0 " (the folders include each other in a cycle)"
      fi
      echo "== plain: every C++ file as clang-format writes it"
      if bash scripts/check-format.sh; then
        count format 1 0 0
      else
        count format 0 1 0 " (scripts/check-format.sh --fix rewrites them)"
      fi
      stage_start=$SECONDS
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
    tsan)
      # A report ends the process with code 66, which fails its test.
      TSAN_OPTIONS="halt_on_error=1 exitcode=66 report_signal_unsafe=1" \
        ctest_stage tsan build/tsan -R "$TSAN_PATTERN" -E "$TSAN_EXCLUDE" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKAVIT_WERROR=ON -DKAVIT_TSAN=ON -DKAVIT_BENCH=OFF
      ;;
    thread-safety)
      # clang's lock analysis over the library; its other warnings stay
      # warnings (this stage is about what guards the shared data).
      echo "== thread-safety: building the library with clang -Wthread-safety"
      if "$cmake" -S . -B build/thread-safety -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=Debug -DKAVIT_TESTS=OFF -DKAVIT_BENCH=OFF \
        "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror=thread-safety" &&
        "$cmake" --build build/thread-safety -j "$jobs" --target kavit_core; then
        count thread-safety 1 0 0
      else
        echo "== thread-safety: the analysis found a fault (or the build failed)"
        count thread-safety 0 1 0
      fi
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
      echo "run-tests: unknown stage '$stage' (use plain, asan, tsan, thread-safety or fuzz)" >&2
      exit 2
      ;;
  esac
done

echo
echo "== totals by stage ($jobs jobs, $SECONDS s in all)"
printf '%s\n' "${report[@]}"
echo "total: $total_passed passed, $total_failed failed, $total_skipped skipped"
[ "$total_failed" -eq 0 ]
