#!/bin/sh
# The CTF step of a link: N PowerPC64 objects (default 500), each carrying
# the same gcc -gctf dictionary of TYPES_FAMILIES x 4 types (default 500,
# about 2,000 types), linked by vk with and without their .ctf sections;
# the difference is the time of the CTF step.  Best of RUNS runs (default
# 3), wall time and peak resident memory from /usr/bin/time.
#
#   tests/bench/ctf_link_bench.sh path/to/vk [N] [FAMILIES] [RUNS]
set -eu
# gcc -gctf writes assembly; clang's integrated assembler makes the object.
ctf_cc() { gcc -gctf -S "$1" -o "$2.s" && clang -c -fintegrated-as "$2.s" -o "$2"; }

VK=${1:?usage: $0 path/to/vk [inputs] [families] [runs]}
N=${2:-500}
FAMILIES=${3:-500}
RUNS=${4:-3}
TRIPLE=powerpc64-unknown-freebsd15.1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

i=0
: > many.c
while [ "$i" -lt "$FAMILIES" ]; do
  echo "struct s$i { int a; long b[$((i % 7 + 1))]; struct s$i *next; };" >> many.c
  echo "typedef struct s$i t$i; const t$i *v$i;" >> many.c
  i=$((i + 1))
done
ctf_cc many.c host.o
llvm-objcopy --dump-section .ctf=many.ctf host.o scratch.o

mkdir plain ctf
echo 'void _start(void) { for (;;) ; }' > start.c
clang --target=$TRIPLE -c -fintegrated-as -O1 start.c -o start.o
i=0
while [ "$i" -lt "$N" ]; do
  echo "int f$i(int x) { return x + $i; }" > u.c
  clang --target=$TRIPLE -c -fintegrated-as -O1 u.c -o plain/u$i.o
  llvm-objcopy --add-section .ctf=many.ctf plain/u$i.o ctf/u$i.o
  i=$((i + 1))
done

best() {
  # best wall seconds and its peak KiB over RUNS runs of "$@"
  b_wall=
  b_rss=
  r=0
  while [ "$r" -lt "$RUNS" ]; do
    /usr/bin/time -f '%e %M' -o t.txt "$@" > /dev/null
    read -r wall rss < t.txt
    if [ -z "$b_wall" ] || [ "$(echo "$wall < $b_wall" | bc)" = 1 ]; then
      b_wall=$wall
      b_rss=$rss
    fi
    r=$((r + 1))
  done
  echo "$b_wall s, $b_rss KiB"
}

echo "inputs: $N, types per input: $(( FAMILIES * 4 )) (about)"
echo "vk without CTF:          $(best "$VK" -o out.plain start.o plain/*.o)"
echo "vk with CTF:             $(best "$VK" -o out.ctf start.o ctf/*.o)"
if command -v ld.lld > /dev/null; then
  echo "ld.lld --threads=1 (CTF concatenated): $(best ld.lld --threads=1 -o out.lld start.o ctf/*.o)"
fi
