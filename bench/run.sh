#!/usr/bin/env bash
# Runs every benchmark program built in the given build folder (default
# build/release), one after the other, and prints their figures.
set -uo pipefail
dir=${1:-build/release}
shopt -s nullglob
programs=()
for p in "$dir"/*_bench; do
  [ -f "$p" ] && [ -x "$p" ] && programs+=("$p")
done
if [ ${#programs[@]} -eq 0 ]; then
  echo "bench: no *_bench programs in $dir (is Google Benchmark installed?)"
  exit 0
fi
status=0
for p in "${programs[@]}"; do
  echo "=== $(basename "$p")"
  if ! "$p"; then
    echo "bench: $(basename "$p") failed"
    status=1
  fi
  echo
done
exit $status
