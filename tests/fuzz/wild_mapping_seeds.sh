#!/usr/bin/env bash
# Seeds for wild_mapping_fuzz: statements ('S' lines, patterns folded into
# the target's alphabet) and section names, written by hand.
set -euo pipefail
out=$1
mkdir -p "$out"
printf 'S\002\004 \002\000\004\nS\004\n\002\000\002\n\002\000\001\n\002\003\n' >"$out/prefixes"
printf 'S\000\001\004\001\000 \000\004\000\n\000\001\000\n\000\001\001\000\n\000\001\004\001\000\n' >"$out/overlap"
printf 'S\006\002\004\nS\007\005\n\000\002\001\n\001\002\n\004\005\n' >"$out/brackets"
