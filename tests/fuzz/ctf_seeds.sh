#!/bin/sh
# Seeds for ctf_fuzz: the .ctf sections that gcc -gctf makes of the CTF test
# fixtures, each with the four leading mode bytes the target reads first
# (plain, with a symbol table, at an odd address, both).
set -eu
# gcc -gctf writes assembly; clang's integrated assembler makes the object.
ctf_cc() { gcc -gctf -S "$1" -o "$2.s" && clang -c -fintegrated-as "$2.s" -o "$2"; }
out=$1
mkdir -p "$out"
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$here/../fixtures
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! ctf_cc "$fixtures/ctf_small.c" "$tmp/probe.o" 2>/dev/null; then
  echo "ctf_seeds.sh: gcc -gctf is not available; no seeds" >&2
  exit 0
fi
for src in ctf_types ctf_small ctf_layout; do
  ctf_cc "$fixtures/$src.c" "$tmp/$src.o"
  llvm-objcopy --dump-section ".ctf=$tmp/$src.ctf" "$tmp/$src.o" "$tmp/$src.scratch.o"
  for mode in 0 1 2 3; do
    printf "\\$(printf '%03o' "$mode")" > "$out/$src-$mode"
    cat "$tmp/$src.ctf" >> "$out/$src-$mode"
  done
done

# A CTF archive of both dictionaries (".ctf" and "unit"), laid out by hand:
# a 40-byte header, two index entries, 8-aligned members each after a
# length word that counts itself, then the name table.
le64() {
  v=$1 i=0
  while [ $i -lt 8 ]; do
    printf "\\$(printf '%03o' $((v & 255)))"
    v=$((v >> 8)) i=$((i + 1))
  done
}
size_of() { wc -c < "$1" | tr -d ' '; }
pad8() { echo $(( ($1 + 7) / 8 * 8 )); }
s1=$(size_of "$tmp/ctf_small.ctf")
s2=$(size_of "$tmp/ctf_types.ctf")
members=72
m1=0
m2=$(pad8 $((8 + s1)))
names=$(pad8 $((members + m2 + 8 + s2)))
{
  printf '\353\076\142\327\244\362\107\213'  # the magic, 0x8b47f2a4d7623eeb
  le64 2; le64 2; le64 $names; le64 $members
  le64 0; le64 $m1          # ".ctf" sorts first
  le64 5; le64 $m2          # "unit"
  le64 $((8 + s1)); cat "$tmp/ctf_small.ctf"
  head -c $((m2 - 8 - s1)) /dev/zero
  le64 $((8 + s2)); cat "$tmp/ctf_types.ctf"
  head -c $((names - members - m2 - 8 - s2)) /dev/zero
  printf '.ctf\000unit\000'
} > "$tmp/archive"
for mode in 0 1; do
  printf "\\$(printf '%03o' "$mode")" > "$out/archive-$mode"
  cat "$tmp/archive" >> "$out/archive-$mode"
done

