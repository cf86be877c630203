#!/bin/sh
# Seeds of ppc32_object_fuzz: PowerPC32 objects of both byte orders, PIC and
# not, written into the directory $1.
set -eu
out=$1
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
n=0
for t in powerpc-unknown-freebsd15.1 powerpcle-unknown-freebsd15.1; do
  for pic in -fno-pic -fPIC; do
    n=$((n + 1))
    clang --target=$t -c -fintegrated-as -O1 $pic "$here/fixtures/ppc32/relocs.c" -o "$out/relocs$n.o"
  done
done
