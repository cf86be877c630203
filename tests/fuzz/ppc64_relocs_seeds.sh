#!/bin/sh
# Seeds of ppc64_relocs_fuzz: PowerPC64 objects of both byte orders and
# both ABIs, and an ELFv1 executable, written into the directory $1.
set -eu
out=$1
here=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
n=0
for t in powerpc64-unknown-freebsd15.1 powerpc64le-unknown-freebsd15.1; do
  n=$((n + 1))
  clang --target=$t -c -fintegrated-as -O1 -fPIC "$here/fixtures/ppc64/relocs.c" -o "$out/relocs$n.o"
  llvm-mc -triple=$t -mcpu=pwr10 -filetype=obj "$here/fixtures/ppc64/reloc_kinds.s" -o "$out/kinds$n.o"
done
clang --target=powerpc64-unknown-freebsd15.1 -mabi=elfv1 -c -fintegrated-as -O1 \
  "$here/fixtures/ppc64/relocs.c" -o "$out/relocs_v1.o"
if command -v ld.lld >/dev/null 2>&1; then
  clang --target=powerpc64-unknown-freebsd15.1 -c -fintegrated-as -O1 -fPIC \
    "$here/fixtures/ppc64/lib.c" -o "$tmp/lib.o"
  ld.lld -shared -z undefs "$tmp/lib.o" -o "$out/lib.so"
fi
