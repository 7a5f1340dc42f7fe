#!/usr/bin/env bash
# A first look at kavit: generates a small tree and copies it locally twice
# with -av --stats.  The first run sends everything; between the runs one
# large file changes in a few places, so the second run sends little more
# than the changed blocks and the report shows the speedup.
#
# Usage: bash scripts/demo.sh [path/to/kavit]
# Everything happens inside demo-scratch/ at the top of the source tree.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kavit=${1:-$root/build/release/kavit}
case "$kavit" in
  /*) ;;
  *) kavit=$PWD/$kavit ;;
esac
scratch=$root/demo-scratch

if [ ! -x "$kavit" ]; then
  echo "demo: no kavit binary at $kavit (run 'make release' first)" >&2
  exit 1
fi

# Only ever remove the scratch folder itself.
case "$scratch" in
  */demo-scratch) rm -rf -- "$scratch" ;;
  *) echo "demo: refusing to clean $scratch" >&2; exit 1 ;;
esac
mkdir -p "$scratch/src/docs" "$scratch/src/data/nested"
cd "$scratch"

echo "== generating a small tree in demo-scratch/src"
# Deterministic contents: a few text files and two larger "data" files.
for i in 1 2 3 4 5; do
  awk -v n="$i" 'BEGIN { for (l = 1; l <= 200; l++) printf "document %d, line %d: the quick brown fox\n", n, l }' \
    >"src/docs/note$i.txt"
done
awk 'BEGIN { srand(42); for (l = 1; l <= 40000; l++) printf "%08d %08x %08x %08x\n", l, int(rand()*2^31), int(rand()*2^31), int(rand()*2^31) }' \
  >src/data/big.dat
awk 'BEGIN { srand(7); for (l = 1; l <= 20000; l++) printf "%06d,%d,%d\n", l, int(rand()*100000), int(rand()*100000) }' \
  >src/data/nested/table.csv
ln -s ../docs/note1.txt src/data/link-to-note
chmod 0600 src/docs/note5.txt
du -sh src | sed 's/^/   /'

run() {
  echo
  echo "== $*"
  "$@"
}

run "$kavit" -av --stats src/ dst

echo
echo "== changing a few lines in the middle of src/data/big.dat"
awk 'NR % 10000 == 5000 { print "changed line " NR; next } { print }' src/data/big.dat >big.tmp
mv big.tmp src/data/big.dat
touch -d '+1 minute' src/data/big.dat 2>/dev/null || touch src/data/big.dat

run "$kavit" -av --stats src/ dst

echo
if diff -r src dst >/dev/null 2>&1; then
  echo "== done: demo-scratch/dst is an exact copy of demo-scratch/src"
else
  echo "== done, but demo-scratch/dst differs from demo-scratch/src:"
  diff -r src dst | head -20 || true
  exit 1
fi
