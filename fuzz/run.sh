#!/usr/bin/env bash
# Builds every fuzz/*_fuzz.cc with clang's libFuzzer (plus AddressSanitizer
# and UndefinedBehaviorSanitizer) against all program sources except the
# entry point, and runs the targets from their seed corpora in
# fuzz/corpus/<name>/, several at a time.
#
# Usage: fuzz/run.sh [build folder] [seconds per target]
#   FUZZ_JOBS     targets (and compiles) at a time; default: the number of cores
#   FUZZ_SECONDS  seconds per target, when the second argument is not given;
#                 by default each target gets an equal share of FUZZ_BUDGET
#   FUZZ_BUDGET   wall-clock seconds for all the runs together (default 150),
#                 shared out so that each target runs between 15 and 60 s
#   CXX_FUZZ      the compiler (default clang++)
#
# Any crash, sanitizer report, time-out or fuzz-target exit fails that target;
# the input that caused it is left in the build folder as <name>-crash-* and
# the log as <name>.log.  The last line is "fuzz: N passed, N failed", and the
# same two numbers go to <build folder>/results for the test runner.
set -euo pipefail
out=${1:-build/fuzz}
seconds=${2:-${FUZZ_SECONDS:-}}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
targets=("$root"/fuzz/*_fuzz.cc)
mkdir -p "$out/obj"
out=$(cd "$out" && pwd)
rm -f "$out/results"
if [ ${#targets[@]} -eq 0 ]; then
  echo "0 0" >"$out/results"
  echo "fuzz: no targets"
  exit 0
fi
cxx=${CXX_FUZZ:-clang++}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx not found (scripts/install-deps.sh installs clang)" >&2
  echo "0 ${#targets[@]}" >"$out/results"
  exit 1
fi
jobs=${FUZZ_JOBS:-$(nproc)}
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
if [ -z "$seconds" ]; then
  budget=${FUZZ_BUDGET:-150}
  rounds=$(((${#targets[@]} + jobs - 1) / jobs))
  seconds=$((budget / rounds))
  [ "$seconds" -lt 15 ] && seconds=15
  [ "$seconds" -gt 60 ] && seconds=60
fi
# The release number, as CMake would pass it.
version=$(sed -n 's/^project(kavit VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -I"$root/src" -DKAVIT_VERSION_STRING="\"${version:-unknown}\"")

# Runs "$@" in the background, never more than $jobs at a time; wait_all
# waits for the rest.  Each job's exit code lands in $out/status/<tag>.
mkdir -p "$out/status"
rm -f "$out"/status/*
running=0
spawn() {
  local tag=$1
  shift
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  ( if "$@"; then echo 0; else echo $?; fi >"$out/status/$tag" ) &
  running=$((running + 1))
}
wait_all() {
  wait || true
  running=0
}

# The program's sources once; each target then only compiles its own file
# and links.
echo "fuzz: building the sources ($jobs at a time)"
rm -f "$out"/obj/*.o
while IFS= read -r -d '' src; do
  rel=${src#"$root/src/"}
  obj="$out/obj/${rel//\//_}.o"
  spawn "obj-${rel//\//_}" "$cxx" "${flags[@]}" -c "$src" -o "$obj"
done < <(find "$root/src" -name '*.cc' ! -path '*/driver/main.cc' -print0 | sort -z)
wait_all
if grep -qv '^0$' "$out"/status/obj-* 2>/dev/null; then
  echo "fuzz: the program's sources did not compile with $cxx" >&2
  echo "0 ${#targets[@]}" >"$out/results"
  exit 1
fi
objects=("$out"/obj/*.o)

# One target: link it, copy its seed corpus, run it for $seconds.
fuzz_one() {
  local t=$1 name
  name=$(basename "$t" .cc)
  if ! "$cxx" "${flags[@]}" -fsanitize=fuzzer -o "$out/$name" "$t" "${objects[@]}" \
      >"$out/$name.log" 2>&1; then
    echo "fuzz: $name did not build" >>"$out/$name.log"
    return 1
  fi
  local corpus="$out/corpus-$name"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  if [ -d "$root/fuzz/corpus/$name" ]; then
    cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  fi
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$out/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/$name-" -print_final_stats=1 "$corpus" >>"$out/$name.log" 2>&1
}

echo "fuzz: running ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
for t in "${targets[@]}"; do
  spawn "run-$(basename "$t" .cc)" fuzz_one "$t"
done
wait_all

passed=0
failed=()
for t in "${targets[@]}"; do
  name=$(basename "$t" .cc)
  status=$(cat "$out/status/run-$name" 2>/dev/null || echo missing)
  if [ "$status" = 0 ]; then
    passed=$((passed + 1))
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$name.log" | tail -n 1)
    echo "fuzz: $name ran clean (${runs:-?} inputs)"
  else
    failed+=("$name")
    echo "fuzz: $name FAILED (status $status); the end of $out/$name.log:"
    tail -n 40 "$out/$name.log" | sed 's/^/    /'
  fi
done
echo "$passed ${#failed[@]}" >"$out/results"
if [ ${#failed[@]} -ne 0 ]; then
  # The cause of each failure again, last, where a reader of only the end of
  # the output still sees it: the sanitizer's or libFuzzer's first report
  # line and the first frame in our own code.
  for name in "${failed[@]}"; do
    cause=$(grep -m 1 -E 'ERROR: |runtime error|deadly signal|out-of-memory|[Tt]imeout|did not build' \
      "$out/$name.log" || true)
    frame=$(grep -m 1 -E '#[0-9]+ .* in kavit' "$out/$name.log" || true)
    echo "fuzz: $name: ${cause:-no report line found}"
    [ -n "$frame" ] && echo "fuzz: $name: first frame of ours:$(echo "$frame" | sed 's/^ *#[0-9]* 0x[0-9a-f]* in//')"
    for input in "$out/$name"-crash-* "$out/$name"-oom-* "$out/$name"-timeout-* "$out/$name"-leak-*; do
      [ -f "$input" ] && echo "fuzz: $name: input (base64): $(head -c 3000 "$input" | base64 -w 0)"
    done
  done
  echo "fuzz: FAILED: ${failed[*]} (logs and inputs in $out)"
fi
echo "fuzz: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
