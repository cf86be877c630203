#!/usr/bin/env bash
# Seeds for ehframe_fuzz, written into $1: objects with .eh_frame sections
# made by clang from the frame fixtures (C and C++ with cleanups, both byte
# orders and the 32-bit target).
set -euo pipefail
out=$1
fix=$(cd "$(dirname "$0")/../fixtures/link" && pwd)
mkdir -p "$out"
for t in powerpc64-unknown-freebsd15.1 powerpc64le-unknown-freebsd15.1 powerpc-unknown-freebsd15.1; do
  for src in ehframe/main.cpp ehframe/lib.cpp ehframe/util.c; do
    name=$(basename "$src" | tr . _)
    clang --target=$t -c -fintegrated-as -O1 -ffreestanding -fexceptions -fno-rtti \
      -fasynchronous-unwind-tables -I"$fix/rt" "$fix/$src" -o "$out/$name-$t.o"
  done
done
