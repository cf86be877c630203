#!/usr/bin/env bash
# Seeds for elf_shared_intake_fuzz, written into $1: versioned shared
# libraries of the three PowerPC triples with SONAME, DT_NEEDED and run
# paths.
set -euo pipefail
out=$1
fix=$(cd "$(dirname "$0")/../fixtures/fuzz" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
for t in powerpc64-unknown-freebsd15.1 powerpc64le-unknown-freebsd15.1 powerpc-unknown-freebsd15.1; do
  s=${t%%-*}
  clang --target=$t -c -fintegrated-as -O1 -fPIC -o "$tmp/$s.o" "$fix/seed.c"
  ld.lld -shared -soname libdep.so.1 -o "$tmp/libdep-$s.so" "$tmp/$s.o" 2>/dev/null || continue
  ld.lld -shared --hash-style=both -soname libseed.so.1 --version-script "$fix/seed.map" \
    -rpath '$ORIGIN/../lib' -o "$out/$s.so" "$tmp/$s.o" "$tmp/libdep-$s.so" 2>/dev/null || true
done
