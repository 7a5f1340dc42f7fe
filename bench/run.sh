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
# The end-to-end benchmark compares against rclone when it is there; it is a
# benchmark reference only, so it is installed here and not with the build's
# packages.
if ! command -v rclone >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends rclone >/dev/null 2>&1 ||
    echo "bench: rclone could not be installed; its comparison is skipped"
fi
# perf, for profiling what bounds a benchmark (`perf record -g` on a run);
# the benchmarks run without it.
if ! command -v perf >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends linux-perf >/dev/null 2>&1 ||
    echo "bench: linux-perf could not be installed (only needed for profiling)"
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
