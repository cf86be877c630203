#!/usr/bin/env bash
# Seeds for dwarf_fuzz, written into $1: objects and ld.lld-linked programs
# of the three PowerPC triples with DWARF 2, 4 and 5 (one with a section per
# function, one with compressed debug sections).
set -euo pipefail
out=$1
fix=$(cd "$(dirname "$0")/../fixtures" && pwd)
mkdir -p "$out"
for t in powerpc64-unknown-freebsd15.1 powerpc64le-unknown-freebsd15.1 powerpc-unknown-freebsd15.1; do
  s=${t%%-*}
  for g in -gdwarf-2 -gdwarf-4 -gdwarf-5; do
    clang --target=$t -c -fintegrated-as -O1 -ffreestanding $g -o "$out/$s$g.o" "$fix/dwarf_tables.c"
    ld.lld -static -e _start -o "$out/$s$g" "$out/$s$g.o"
  done
  clang --target=$t -c -fintegrated-as -O1 -ffreestanding -g -ffunction-sections \
    -o "$out/$s-sections.o" "$fix/dwarf_tables.c"
  clang --target=$t -c -fintegrated-as -O1 -ffreestanding -g -gz=zlib \
    -o "$out/$s-gz.o" "$fix/dwarf_tables.c"
done
