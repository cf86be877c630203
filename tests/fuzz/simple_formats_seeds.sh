#!/usr/bin/env bash
# Seeds for simple_formats_fuzz: a small program in Intel Hex (from
# llvm-objcopy), S-records and Tektronix records written by hand.
set -euo pipefail
out=$1
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
here=$(cd "$(dirname "$0")/.." && pwd)
clang --target=powerpc64-unknown-freebsd15.1 -c -fintegrated-as -O1 -ffreestanding -fno-builtin \
  "$here/fixtures/copy_start.c" -o "$tmp/p.o"
ld.lld -static -e _start "$tmp/p.o" -o "$tmp/p"
llvm-objcopy -O ihex "$tmp/p" "$out/program.hex"
printf ':0400000001020304F2\r\n:020000021000EC\r\n:0100050007F3\r\n:0400000512345678E3\r\n:00000001FF\r\n' >"$out/records.hex"
printf 'S00600004844521B\r\nS107010001020304ED\r\nS5030001FB\r\nS2080123450102030484\r\nS9030100FB\r\n' >"$out/records.srec"
printf '$$ prog\r\n  start $100\r\n$$ \r\nS10501000102F6\r\nS9030100FB\r\n' >"$out/symbols.srec"
printf '%%1361D31000102030405\n%%1F3475.text13100312035start3100\n%%0781010\n' >"$out/records.tek"
