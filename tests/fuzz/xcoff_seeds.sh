#!/usr/bin/env bash
# Seeds for xcoff_fuzz, written into $1: XCOFF32 objects made by clang from
# the XCOFF fixtures, with and without DWARF, optimised, with commons and
# with data sections.  (XCOFF64 inputs are made by the test tree's builder;
# the fuzzer reaches that format by its magic.)
set -euo pipefail
out=$1
fix=$(cd "$(dirname "$0")/../fixtures" && pwd)
mkdir -p "$out"
cc() { clang --target=powerpc-ibm-aix -fintegrated-as -c "$@"; }
cc -o "$out/basic.o" "$fix/xcoff_basic.c"
cc -g -o "$out/basic-g.o" "$fix/xcoff_basic.c"
cc -O2 -o "$out/basic-O2.o" "$fix/xcoff_basic.c"
cc -g -O1 -fdata-sections -o "$out/basic-ds.o" "$fix/xcoff_basic.c"
cc -fcommon -o "$out/common.o" "$fix/xcoff_common.c"
