#!/usr/bin/env bash
# Installs the Debian packages that building and testing kavit need and that
# this machine lacks.  This file holds the project's only list of packages:
# `make demo`, `make install`, `make test` and .ci/run all come through here.
#
# Usage: scripts/install-deps.sh [build|test|--list [build|test]]
#   build   what `make release`, `make demo` and `make install` need
#   test    everything: the build, the tests and their reference tools, the
#           sanitizers and the fuzzer, the benchmarks, the manual-page and
#           unit-file checkers (the default)
#   --list  print the packages of that group, one a line, and stop
#
# As root the missing packages are installed with apt-get.  Anyone else gets
# the exact apt-get command to run and a non-zero exit: nothing is installed
# behind their back.
set -euo pipefail

# The program: a C++20 compiler, CMake and Ninja, make, and strip for
# `make install`.
build_packages=(
  g++
  cmake
  ninja-build
  make
  binutils
)

# Everything else, on top of the build.
test_packages=(
  # The test framework.
  libgtest-dev
  libgmock-dev
  # Reference tools the tests compare against: gzip's decoder for the
  # compressor, libdeflate's headers and library for raw DEFLATE streams,
  # and a private OpenSSH server and client for transfers over ssh.
  gzip
  libdeflate-dev
  openssh-server
  openssh-client
  # The layout check of the plain stage (scripts/check-format.sh).
  clang-format
  # The fuzz targets (libFuzzer) and the sanitizer runtime they link; clang
  # also runs the lock analysis (-Wthread-safety) of `make test`.
  clang
  libclang-rt-14-dev
  # ThreadSanitizer's runtime for g++ (the tsan stage of `make test`).
  libtsan2
  # `make bench`: Google Benchmark, and libcrypto's MD4/MD5 as a speed
  # reference.
  libbenchmark-dev
  libssl-dev
  # Checks of the manual pages (groff, man -l) and of the systemd units
  # (systemd-analyze verify, systemd-socket-activate).
  groff-base
  man-db
  systemd
  # The daemon tests: setpriv (other groups, another user) and a private
  # mount namespace for the system-log test; mount for the private
  # /etc/hosts and /dev of the client and log tests; script(1) to give the
  # password prompt a terminal.
  util-linux
  mount
  bsdutils
)

group=test
list_only=0
case "${1:-}" in
  --list) list_only=1; group=${2:-test} ;;
  build | test) group=$1 ;;
  "") ;;
  *) echo "install-deps: unknown argument '$1' (use build, test or --list)" >&2; exit 2 ;;
esac
case "$group" in
  build) wanted=("${build_packages[@]}") ;;
  test) wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) echo "install-deps: unknown group '$group' (use build or test)" >&2; exit 2 ;;
esac

if [ "$list_only" = 1 ]; then
  printf '%s\n' "${wanted[@]}"
  exit 0
fi

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps: this is not a Debian-like system (no dpkg-query or apt-get)." >&2
  echo "install-deps: install the equivalents of these Debian packages yourself:" >&2
  echo "  ${wanted[*]}" >&2
  exit 1
fi

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  case "$status" in
    *" ok installed") ;;
    *) missing+=("$pkg") ;;
  esac
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#wanted[@]} packages for '$group' are installed"
  exit 0
fi

command=(apt-get install -y --no-install-recommends "${missing[@]}")
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing Debian packages: ${missing[*]}" >&2
  echo "install-deps: run this as root, then try again:" >&2
  echo "  apt-get update && ${command[*]}" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
"${command[@]}"

# Say so plainly if apt-get claimed success but a package is still missing.
for pkg in "${missing[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  case "$status" in
    *" ok installed") ;;
    *) echo "install-deps: $pkg is still not installed after apt-get" >&2; exit 1 ;;
  esac
done
echo "install-deps: done"
