#!/usr/bin/env bash
# Plays a fresh machine: checks that a new clone of this repository passes
# `make demo` and `make test` on a machine that lacks the given Debian
# packages, without touching the real machine.
#
# Inside a private mount namespace /usr, /etc and /var become overlays whose
# upper layers live in SCRATCH; the packages are purged in that view alone
# (their files turn into whiteouts in the upper layers, their dpkg records
# go), so the view is the machine as it was before they were installed.
# Then a fresh clone of HEAD runs `make demo` and `make test`, pinned to
# two cores (CORES, default 0,1), and install-deps.sh installs what is
# missing into the view.  When the namespace ends, the mounts go with it.
#
# Usage (as root): scripts/check-fresh-machine.sh SCRATCH PACKAGE...
# SCRATCH must be a new or empty folder outside /usr, /etc and /var.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 SCRATCH PACKAGE..." >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "check-fresh-machine: needs root (mount namespaces and overlays)" >&2
  exit 1
fi
scratch=$1
shift
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)
case "$scratch" in
  /usr | /usr/* | /etc | /etc/* | /var | /var/*)
    echo "check-fresh-machine: SCRATCH may not be under /usr, /etc or /var" >&2
    exit 2
    ;;
esac
if [ -n "$(ls -A "$scratch")" ]; then
  echo "check-fresh-machine: $scratch is not empty" >&2
  exit 2
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
cores=${CORES:-0,1}

# The part that runs inside the namespace, from a file so that nothing it
# starts can read the rest of it from standard input.
cat >"$scratch/inner.sh" <<'INNER'
set -euo pipefail
scratch=$1 repo=$2 cores=$3
shift 3
for d in usr etc var; do
  mkdir -p "$scratch/$d.upper" "$scratch/$d.work"
  mount -t overlay overlay \
    -o "lowerdir=/$d,upperdir=$scratch/$d.upper,workdir=$scratch/$d.work" "/$d"
done

echo "== hiding $* in this view"
present=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q ' ok installed$' && present+=("$p")
done
if [ ${#present[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive dpkg --purge --force-depends "${present[@]}" >"$scratch/purge.log" 2>&1
fi
for p in "$@"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q ' ok installed$'; then
    echo "check-fresh-machine: $p is still installed in the view" >&2
    exit 1
  fi
done
echo "   libdeflate.h: $(ls /usr/include/libdeflate.h 2>&1 | sed 's/^ls: //')"
echo "   sshd: $(command -v sshd || ls /usr/sbin/sshd 2>&1 | sed 's/^ls: //')"

echo "== a fresh clone of $(git -C "$repo" rev-parse --short HEAD)"
git clone -q --no-hardlinks "$repo" "$scratch/clone"
git -C "$scratch/clone" checkout -q "$(git -C "$repo" rev-parse HEAD)"
cd "$scratch/clone"

status=0
for target in demo test; do
  echo "== make $target, on cores $cores"
  start=$(date +%s)
  if taskset -c "$cores" make "$target" >"$scratch/make-$target.log" 2>&1; then
    result=passed
  else
    result=FAILED
    status=1
  fi
  end=$(date +%s)
  echo "   make $target $result in $((end - start)) s; its last lines:"
  tail -n 8 "$scratch/make-$target.log" | sed 's/^/   | /'
done
echo "== packages in the view afterwards:"
for p in "$@"; do
  printf '   %-24s %s\n' "$p" "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || echo not known)"
done
exit $status
INNER
exec unshare --mount --propagation private -- bash "$scratch/inner.sh" "$scratch" "$repo" "$cores" "$@" </dev/null
