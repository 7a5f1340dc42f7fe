#!/usr/bin/env bash
# Counts the mutable objects at namespace scope in the built library: every
# data and bss symbol (nm types d, D, b, B) less function-local statics,
# guard variables, typeinfo, vtables and the standard library's own.  Prints
# the list (object file, then the name), then the count; a second line says
# how many of them lie in .data.rel.ro (tables of pointers, constant once
# the loader has relocated them).
#
# Usage: scripts/count-globals.sh [BUILD_DIR]      (default: build/test)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lib=${1:-$root/build/test}/libkavit_core.a
[ -f "$lib" ] || { echo "count-globals: $lib not built" >&2; exit 2; }

list=$(nm -C "$lib" | awk '
  /^[^ ]+\.o:$/ { obj = substr($1, 1, length($1) - 1); next }
  NF >= 3 && $2 ~ /^[dDbB]$/ {
    name = $0; sub(/^[^ ]+ [^ ]+ /, "", name)
    if (name ~ /^(guard variable for|typeinfo|vtable for|std::|__gnu_cxx::)/) next
    plain = name; gsub(/\(anonymous namespace\)/, "", plain)
    if (plain ~ /\)::/) next         # a static inside a function
    if (name ~ /^\./) next           # compiler-made names
    if (name == "__tls_guard") next  # the guard of thread_local objects of a file
    print obj ": " name
  }' | sort -u)
relro_names=$(objdump -t -C "$lib" | awk '$3 == "O" && $4 ~ /^\.data\.rel\.ro/' |
  sed -E 's/^([^\t]*\t[0-9a-f]+ )//' | sort -u)
relro=$(printf '%s\n' "$list" | sed 's/^[^:]*: //' | sort -u | grep -cxF -f <(printf '%s\n' "$relro_names") || true)
printf '%s\n' "$list"
echo "count: $(printf '%s\n' "$list" | grep -c .)"
echo "of which in .data.rel.ro (constant after relocation): $relro"
