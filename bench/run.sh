#!/usr/bin/env bash
# Runs every benchmark program built in the given build folder (default
# build/release), one after the other, and prints their figures in two
# tables: on the first 7 CPUs this script may use, then on the first 2, each
# program pinned with taskset (what it starts inherits the same CPUs).  The
# programs whose figures do not depend on the number of cores, and the rows
# whose goals are set on 7 cores (compression, the 1 GiB copies), run in
# the first table only.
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
# The CPUs allowed here, in order ("0-3,8" -> 0 1 2 3 8).
allowed=()
list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
IFS=, read -ra ranges <<<"$list"
for r in "${ranges[@]}"; do
  if [[ $r == *-* ]]; then
    for ((c = ${r%-*}; c <= ${r#*-}; c++)); do allowed+=("$c"); done
  else
    allowed+=("$r")
  fi
done
first() { local IFS=,; echo "${allowed[*]:0:$1}"; }
seven=$(first 7)
two=$(first 2)

pin() { taskset -c "$@"; }
if ! command -v taskset >/dev/null 2>&1; then
  echo "bench: taskset not found: the programs run on every allowed CPU and the tables are the same"
  pin() { shift; "$@"; }
fi

status=0
# run_table TITLE CPUS ARGS_OF: runs each program on CPUS with the arguments
# ARGS_OF prints for it; a program ARGS_OF answers "-" for is left out.
run_table() {
  local title=$1 cpus=$2 args_of=$3 p name args
  echo "################ $title (CPUs $cpus)"
  echo
  for p in "${programs[@]}"; do
    name=$(basename "$p")
    args=$("$args_of" "$name")
    if [ "$args" = "-" ]; then
      echo "=== $name: runs in the first table only"
      echo
      continue
    fi
    echo "=== $name $args"
    # shellcheck disable=SC2086
    if ! pin "$cpus" "$p" $args; then
      echo "bench: $name failed on CPUs $cpus"
      status=1
    fi
    echo
  done
}
args_first() { echo ""; }
args_second() {
  case $1 in
    e2e_bench) echo "--skip-real --skip-big --skip-ssh --skip-z" ;;
    daemon_bench) echo "--skip-ssh" ;;
    *) echo "-" ;;
  esac
}
t0=$(date +%s)
n=${#allowed[@]}
[ "$n" -gt 7 ] && n=7
run_table "Table 1: $n cores" "$seven" args_first
if [ ${#allowed[@]} -ge 2 ]; then
  run_table "Table 2: 2 cores" "$two" args_second
else
  echo "bench: one CPU allowed: the two-core table is skipped"
fi
echo "bench: the tables took $(($(date +%s) - t0)) s"
exit $status
