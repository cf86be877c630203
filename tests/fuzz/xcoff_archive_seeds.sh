#!/usr/bin/env bash
# Seeds for xcoff_archive_fuzz, written into $1: small ("<aiaff>") and big
# ("<bigaf>") XCOFF archives of one clang XCOFF32 object, with a symbol
# index naming it, laid out field by field.
set -euo pipefail
out=$1
fix=$(cd "$(dirname "$0")/../fixtures" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
clang --target=powerpc-ibm-aix -fintegrated-as -c -o "$tmp/a.o" "$fix/xcoff_basic.c"
size=$(stat -c %s "$tmp/a.o")
pad=$((size & 1))
# field WIDTH VALUE: VALUE left-aligned in WIDTH characters.
field() { printf "%-$1s" "$2"; }
make() {  # make FORM(small|big) OUT
  local hw fw w word
  if [ "$1" = small ]; then hw=68; fw=88; w=12; word=4; else hw=128; fw=112; w=20; word=8; fi
  local m=$hw
  local table=$((m + fw + 2 + 2 + size + pad))
  local index=$((table + fw + 2 + w + w + 2))
  {
    if [ "$1" = small ]; then
      printf '<aiaff>\n'; field 12 $table; field 12 $index; field 12 $m; field 12 $m; field 12 0
    else
      printf '<bigaf>\n'; field 20 $table; field 20 $index; field 20 0; field 20 $m; field 20 $m; field 20 0
    fi
    field $w $size; field $w $table; field $w 0; field 12 0; field 12 0; field 12 0; field 12 644; field 4 3
    printf 'a.o\0`\n'; cat "$tmp/a.o"; [ $pad = 1 ] && printf '\0'
    field $w $((w + w + 2)); field $w $index; field $w $m; field 12 0; field 12 0; field 12 0; field 12 0; field 4 0
    printf '`\n'; field $w 1; field $w $m; printf 'a.o\0'
    local isz=$((word + word + 5 + 1))
    field $w $isz; field $w 0; field $w $table; field 12 0; field 12 0; field 12 0; field 12 0; field 4 0
    printf '`\n'
    if [ $word = 4 ]; then printf '\0\0\0\1'; printf "\\x00\\x00\\x00\\x$(printf %02x $m)";
    else printf '\0\0\0\0\0\0\0\1'; printf "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x$(printf %02x $m)"; fi
    printf 'func\0\0'
  } > "$2"
}
make small "$out/small.a"
make big "$out/big.a"
