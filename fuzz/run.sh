#!/usr/bin/env bash
# Builds every fuzz/*_fuzz.cc with clang's libFuzzer (plus AddressSanitizer
# and UndefinedBehaviorSanitizer) against all program sources except the
# entry point, and runs each for a while from its seed corpus in
# fuzz/corpus/<name>/.  Usage: fuzz/run.sh [build folder] [seconds per target]
# Any crash, sanitizer report or fuzz-target exit fails the run; the input
# that caused it is left in the build folder as <name>-crash-*.
set -euo pipefail
out=${1:-build/fuzz}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
targets=("$root"/fuzz/*_fuzz.cc)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
mkdir -p "$out/obj"
out=$(cd "$out" && pwd)
cxx=${CXX_FUZZ:-clang++}
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -I"$root/src")

# The program's sources once, a few at a time; each target then only links.
echo "fuzz: building the sources"
rm -f "$out"/obj/*.o
jobs=${FUZZ_JOBS:-4}
running=0
while IFS= read -r -d '' src; do
  rel=${src#"$root/src/"}
  "$cxx" "${flags[@]}" -c "$src" -o "$out/obj/${rel//\//_}.o" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done < <(find "$root/src" -name '*.cc' ! -path '*/driver/main.cc' -print0 | sort -z)
while [ "$running" -gt 0 ]; do
  wait -n
  running=$((running - 1))
done
objects=("$out"/obj/*.o)

failed=()
for t in "${targets[@]}"; do
  name=$(basename "$t" .cc)
  echo "fuzz: building $name"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer -o "$out/$name" "$t" "${objects[@]}"
  corpus="$out/corpus-$name"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  if [ -d "$root/fuzz/corpus/$name" ]; then
    cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  fi
  echo "fuzz: running $name for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
      "$out/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$out/$name-" -print_final_stats=1 "$corpus" > "$out/$name.log" 2>&1; then
    tail -n 40 "$out/$name.log"
    failed+=("$name")
  else
    grep -E '^(stat::number_of_executed_units|Done)' "$out/$name.log" || true
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: FAILED: ${failed[*]} (logs and inputs in $out)"
  exit 1
fi
echo "fuzz: all targets ran clean"
