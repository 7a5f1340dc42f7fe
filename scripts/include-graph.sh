#!/usr/bin/env bash
# Prints the include graph of the folders under src/ (each folder, then the
# folders it includes), then the folders in layered order, bottom first.
# Exits 1, naming the folders involved, when the graph has a cycle.
#
# Usage: scripts/include-graph.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/src"

# "from to" for every include of another folder's header.
edges=$(grep -H -o '^#include "[a-z_0-9]*/' -- */*.h */*.cc |
  sed -E 's#^([^/]+)/[^:]+:\#include "([^/]+)/#\1 \2#' | awk '$1 != $2' | sort -u)
folders=$(ls -d -- */ | tr -d / | sort)

for f in $folders; do
  printf '%-10s -> %s\n' "$f" "$(awk -v f="$f" '$1 == f { printf "%s ", $2 }' <<<"$edges")"
done

# tsort lists a folder before the ones it includes; every folder takes part,
# even one that includes nothing.  On a cycle it names the folders in it.
loops=$(mktemp)
trap 'rm -f "$loops"' EXIT
if ! order=$( { printf '%s\n' "$edges"; for f in $folders; do echo "$f $f"; done; } |
  tsort 2>"$loops") || [ -s "$loops" ]; then
  echo "include-graph: the folders include each other in a cycle:" >&2
  sed 's/^tsort: /  /' "$loops" >&2
  exit 1
fi
echo "layered order, bottom first:"
tac <<<"$order" | sed 's/^/  /'
