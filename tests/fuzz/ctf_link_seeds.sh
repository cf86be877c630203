#!/bin/sh
# Seeds for ctf_link_fuzz: pairs of the .ctf sections gcc -gctf makes of the
# CTF link fixtures, after a flags byte and the first one's length.
set -eu
# gcc -gctf writes assembly; clang's integrated assembler makes the object.
ctf_cc() { gcc -gctf -S "$1" -o "$2.s" && clang -c -fintegrated-as "$2.s" -o "$2"; }
out=$1
mkdir -p "$out"
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$here/../fixtures
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! ctf_cc "$fixtures/ctf_link_a.c" "$tmp/probe.o" 2>/dev/null; then
  echo "ctf_link_seeds.sh: gcc -gctf is not available; no seeds" >&2
  exit 0
fi
for src in ctf_link_a ctf_link_b ctf_link_c ctf_link_t1 ctf_link_t2; do
  ctf_cc "$fixtures/$src.c" "$tmp/$src.o"
  llvm-objcopy --dump-section ".ctf=$tmp/$src.ctf" "$tmp/$src.o" "$tmp/$src.scratch.o"
done
le32() {
  v=$1
  for s in 0 8 16 24; do printf "\\$(printf '%03o' $(((v >> s) & 255)))"; done
}
for pair in "ctf_link_a ctf_link_b" "ctf_link_b ctf_link_c" "ctf_link_t1 ctf_link_t2"; do
  set -- $pair
  for flags in 0 1; do
    f="$out/$1-$2-$flags"
    printf "\\$(printf '%03o' "$flags")" > "$f"
    le32 "$(wc -c < "$tmp/$1.ctf")" >> "$f"
    cat "$tmp/$1.ctf" "$tmp/$2.ctf" >> "$f"
  done
done
