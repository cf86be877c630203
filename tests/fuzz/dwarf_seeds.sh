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
# DWARF version 1: a unit with a function and a line table, by llvm-mc.
for t in powerpc64-unknown-freebsd15.1 powerpc-unknown-freebsd15.1; do
  printf '%s\n' '  .text' 'f:' '  .space 0x40' \
    '  .section .debug,"",@progbits' '.Ld:' '  .long .La_end-.Ld' '  .short 0x11' \
    '  .short 0x0038' '  .asciz "a.c"' '  .short 0x0111' '  .long 0' '  .short 0x0121' \
    '  .long 0x40' '  .short 0x0106' '  .long 0' '  .short 0x0012' '  .long .Lend-.Ld' '.La_end:' \
    '.Lf:' '  .long .Lf_end-.Lf' '  .short 0x06' '  .short 0x0038' '  .asciz "f"' \
    '  .short 0x0111' '  .long 0' '  .short 0x0121' '  .long 0x40' '.Lf_end:' '.Lend:' \
    '  .section .line,"",@progbits' '.Ll:' '  .long .Ll_end-.Ll' '  .long 0' \
    '  .long 3' '  .short 0' '  .long 0' '  .long 4' '  .short 0' '  .long 0x20' \
    '  .long 5' '  .short 0' '  .long 0x40' '.Ll_end:' \
    | llvm-mc -triple=$t -filetype=obj -o "$out/${t%%-*}-dwarf1.o"
done
