#!/usr/bin/env bash
# Builds a release kavit of an older commit, for the benchmark rows that are
# held to "today's" time, and prints the binary's path (the only line on
# standard output; the build's own output goes to standard error).
#
#   bash bench/reference.sh COMMIT DIR
#
# DIR/src is a detached git worktree of COMMIT (made once, reused while it
# is at that commit), DIR/build its build folder.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: bench/reference.sh COMMIT DIR" >&2
  exit 2
fi
commit=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)
repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
want=$(git -C "$repo" rev-parse --verify --quiet "$commit^{commit}") || {
  echo "bench/reference.sh: no commit $commit in $repo" >&2
  exit 1
}
src=$dir/src
if [ -e "$src/.git" ] && [ "$(git -C "$src" rev-parse HEAD)" != "$want" ]; then
  git -C "$repo" worktree remove --force "$src" >&2
fi
if [ ! -e "$src/.git" ]; then
  rm -rf "$src"
  git -C "$repo" worktree prune
  git -C "$repo" worktree add --detach "$src" "$want" >&2
fi
cmake=${CMAKE:-cmake}
"$cmake" -S "$src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVIT_TESTS=OFF \
  -DKAVIT_BENCH=OFF >&2
"$cmake" --build "$dir/build" -j "${JOBS:-$(nproc)}" --target kavit >&2
echo "$dir/build/kavit"
