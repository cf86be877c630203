#!/bin/sh
# Seeds for vkelf_hints_fuzz: small hints files in both byte orders,
# written into the directory $1.
set -e
out=$1
mkdir -p "$out"
list='/lib:/usr/lib:rel'
len=$(printf '%s' "$list" | wc -c)
# Header: magic, version 1, string table at 128, its size, list at 0, length.
le32() { printf "\\$(printf '%03o' $(($1 & 255)))\\$(printf '%03o' $((($1 >> 8) & 255)))\\$(printf '%03o' $((($1 >> 16) & 255)))\\$(printf '%03o' $((($1 >> 24) & 255)))"; }
be32() { printf "\\$(printf '%03o' $((($1 >> 24) & 255)))\\$(printf '%03o' $((($1 >> 16) & 255)))\\$(printf '%03o' $((($1 >> 8) & 255)))\\$(printf '%03o' $(($1 & 255)))"; }
for order in le32 be32; do
  {
    $order 1953384517; $order 1; $order 128; $order $((len + 1)); $order 0; $order "$len"
    i=0; while [ $i -lt 26 ]; do $order 0; i=$((i + 1)); done
    printf '%s\0' "$list"
  } > "$out/hints-$order"
done
