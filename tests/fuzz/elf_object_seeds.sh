#!/usr/bin/env bash
# Seeds for elf_object_fuzz, written into $1: objects of the three PowerPC
# triples (with and without DWARF, with compressed debug sections),
# COMDAT groups, versions, notes, stabs, and versioned shared libraries.
set -euo pipefail
out=$1
fix=$(cd "$(dirname "$0")/../fixtures/fuzz" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
for t in powerpc64-unknown-freebsd15.1 powerpc64le-unknown-freebsd15.1 powerpc-unknown-freebsd15.1; do
  s=${t%%-*}
  clang --target=$t -c -fintegrated-as -O1 -o "$out/$s.o" "$fix/seed.c"
  clang --target=$t -c -fintegrated-as -O1 -g -gz=zlib -o "$out/$s-gz.o" "$fix/seed.c"
  clang --target=$t -c -fintegrated-as -O1 -fPIC -o "$tmp/$s-pic.o" "$fix/seed.c"
  llvm-mc --triple=$t -filetype=obj -o "$out/$s-groups.o" "$fix/seed_groups.s"
  llvm-mc --triple=$t -filetype=obj -o "$out/$s-stabs.o" "$fix/seed_stabs.s"
  ld.lld -shared --hash-style=both -soname libseed.so --version-script "$fix/seed.map" -o "$out/$s.so" "$tmp/$s-pic.o" \
    "$out/$s-groups.o" 2>/dev/null || true
done
