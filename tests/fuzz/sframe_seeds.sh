#!/usr/bin/env bash
# Seeds for sframe_fuzz, written into $1: the .sframe sections of the
# fixture objects (written byte by byte by the assembler sources, both byte
# orders), cut out of the objects by llvm-readelf's section table.
set -euo pipefail
out=$1
fix=$(cd "$(dirname "$0")/../fixtures/sframe" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
for src in sframe_a sframe_b sframe_norel; do
  for order in be le; do
    if [ $order = be ]; then triple=powerpc64-unknown-freebsd15.1; abi=1; else triple=powerpc64le-unknown-freebsd15.1; abi=3; fi
    llvm-mc -triple=$triple -filetype=obj --defsym=ABI=$abi "$fix/$src.s" -o "$tmp/$src.o"
    line=$(llvm-readelf -S -W "$tmp/$src.o" | grep ' \.sframe ')
    fields=$(echo "$line" | sed 's/.*PROGBITS *//')
    off=$((16#$(echo "$fields" | awk '{print $2}')))
    size=$((16#$(echo "$fields" | awk '{print $3}')))
    dd if="$tmp/$src.o" of="$out/$src-$order.sframe" bs=1 skip=$off count=$size status=none
  done
done
