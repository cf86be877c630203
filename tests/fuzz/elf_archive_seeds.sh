#!/usr/bin/env bash
# Seeds for elf_archive_fuzz, written into $1: llvm-ar archives of PowerPC
# objects in the GNU, BSD and Darwin formats, with and without a symbol
# index, a thin archive, and a nested one.
set -euo pipefail
out=$1
fix=$(cd "$(dirname "$0")/../fixtures/fuzz" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
cd "$tmp"
for t in powerpc64-unknown-freebsd15.1 powerpc64le-unknown-freebsd15.1 powerpc-unknown-freebsd15.1; do
  s=${t%%-*}
  clang --target=$t -c -fintegrated-as -O1 -o a.o "$fix/seed.c"
  llvm-mc --triple=$t -filetype=obj -o a_member_with_a_long_name.o "$fix/seed_groups.s"
  for f in gnu bsd darwin; do
    llvm-ar --format=$f rcs "$out/$s-$f.a" a.o a_member_with_a_long_name.o
  done
  llvm-ar --format=gnu rcS "$out/$s-noindex.a" a.o a_member_with_a_long_name.o
  llvm-ar --format=gnu rcsT "$out/$s-thin.a" a.o a_member_with_a_long_name.o
  rm -f a.o a_member_with_a_long_name.o
done
cp "$out/powerpc64-gnu.a" inner.a
llvm-ar --format=gnu rc "$out/nested.a" inner.a
