#!/usr/bin/env bash
# Runs a set of ctest tests many times on a chosen set of cores and prints,
# for every test that failed at least once, its failures out of the runs.
# Tests that depend on timing fail here long before they fail a CI run.
#
# Usage: scripts/stress-tests.sh [-b BUILD_DIR] [-n RUNS] [-c CPUS] [-j JOBS]
#                                (-L LABEL | -R PATTERN)...
#   -b  a configured and built ctest folder (default build/test)
#   -n  how many times each test runs (default 20)
#   -c  the cores every run is pinned to, as taskset -c takes them
#       (default 0,1: a two-core machine)
#   -j  tests at once (default: the number of cores in -c)
#   -L, -R  passed to ctest: a label (unit, e2e) or a name pattern
# Environment: ASAN_OPTIONS and the like pass through; for a sanitizer build
# run it as make test does, e.g. ASAN_OPTIONS=detect_leaks=0.
# Not part of make test.  Exit code 0 when no run of any test failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/test
runs=20
cpus=0,1
jobs=
select=()
while getopts "b:n:c:j:L:R:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    n) runs=$OPTARG ;;
    c) cpus=$OPTARG ;;
    j) jobs=$OPTARG ;;
    L) select+=(-L "$OPTARG") ;;
    R) select+=(-R "$OPTARG") ;;
    *) sed -n '2,17p' "$0" >&2; exit 2 ;;
  esac
done
if [ ${#select[@]} -eq 0 ]; then
  echo "stress-tests: name the tests with -L LABEL or -R PATTERN" >&2
  exit 2
fi
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "stress-tests: $build is not a built ctest folder" >&2
  exit 2
fi
if [ -z "$jobs" ]; then
  jobs=$(taskset -c "$cpus" nproc) || { echo "stress-tests: bad core list $cpus" >&2; exit 2; }
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

start=$SECONDS
for ((i = 1; i <= runs; i++)); do
  KAVIT_REQUIRE_TOOLS=1 taskset -c "$cpus" ctest --test-dir "$build" "${select[@]}" -j "$jobs" --output-on-failure \
    --output-junit "$out/run$i.xml" >"$out/run$i.log" 2>&1
  failed=$(grep -o 'status="fail"' "$out/run$i.xml" 2>/dev/null | wc -l)
  echo "run $i/$runs: ${failed:-?} failed ($((SECONDS - start)) s so far)"
  if [ ! -s "$out/run$i.xml" ]; then
    echo "stress-tests: ctest wrote no results; its output:" >&2
    tail -n 20 "$out/run$i.log" >&2
    exit 1
  fi
  # Keep the output of failing runs for the report below.
  [ "${failed:-0}" -gt 0 ] && cp "$out/run$i.log" "$build/stress-run$i.log"
done

# Every test's name with the number of runs it failed.
total=$(grep -ho '<testcase name="[^"]*"' "$out"/run1.xml | wc -l)
echo
echo "== $total tests x $runs runs on cores $cpus, $jobs at once, $((SECONDS - start)) s"
report=$(grep -ho '<testcase name="[^"]*"[^>]*status="fail"' "$out"/run*.xml |
  sed 's/<testcase name="\([^"]*\)".*/\1/' | sort | uniq -c | sort -rn)
if [ -z "$report" ]; then
  echo "no failures"
  exit 0
fi
while read -r n name; do
  printf '%4d/%d  %s\n' "$n" "$runs" "$name"
done <<<"$report"
echo "(the output of each failing run is in $build/stress-run*.log)"
exit 1
