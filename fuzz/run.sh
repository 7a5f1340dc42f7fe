#!/usr/bin/env bash
# Builds every fuzz/*_fuzz.cc with clang's libFuzzer and runs each for a while
# from its seed corpus in fuzz/corpus/<name>/.  A crash fails the run.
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
mkdir -p "$out"
core_sources=$(find "$root/src" -name '*.cc' ! -path '*/driver/main.cc' | sort)
flags="-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I$root/src"
for t in "${targets[@]}"; do
  name=$(basename "$t" .cc)
  echo "fuzz: building $name"
  clang++ $flags -o "$out/$name" "$t" $core_sources
  corpus="$out/corpus-$name"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  if [ -d "$root/fuzz/corpus/$name" ]; then
    cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  fi
  echo "fuzz: running $name for ${seconds}s"
  (cd "$out" && ASAN_OPTIONS=detect_leaks=0 ./"$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "$corpus")
done
