#!/usr/bin/env bash
# Seeds for elf_final_link_fuzz, written into $1: objects of the three
# PowerPC triples and of ELFv1 (function descriptors in .opd), plain, position-independent with thread-local data,
# with compressed DWARF, and with COMDAT groups.
set -euo pipefail
out=$1
fix=$(cd "$(dirname "$0")/../fixtures/fuzz" && pwd)
mkdir -p "$out"
for t in powerpc64-unknown-freebsd15.1 powerpc64le-unknown-freebsd15.1 powerpc-unknown-freebsd15.1 \
         powerpc64-unknown-freebsd12.0; do
  s=${t%%-*}
  [ "$t" = powerpc64-unknown-freebsd12.0 ] && s=powerpc64-elfv1
  clang --target=$t -c -fintegrated-as -O1 -o "$out/$s.o" "$fix/seed.c"
  clang --target=$t -c -fintegrated-as -O1 -fPIC -o "$out/$s-pic.o" "$fix/seed.c"
  clang --target=$t -c -fintegrated-as -O1 -g -gz=zlib -o "$out/$s-gz.o" "$fix/seed.c"
  llvm-mc --triple=$t -filetype=obj -o "$out/$s-groups.o" "$fix/seed_groups.s"
done
