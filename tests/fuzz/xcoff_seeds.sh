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
# Objects no tool here writes: XCOFF64 (both magics) and XCOFF32 with
# function, block and file symbols, a line-number table and relocations.
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
def build(is64, magic):
    text = b"\x60\x00\x00\x00" * 32
    data = bytes(16)
    strtab = bytearray(4)
    def name(n):
        if not is64 and len(n) <= 8:
            return n.encode().ljust(8, b"\0"), 0
        off = len(strtab); strtab.extend(n.encode() + b"\0"); return None, off
    syms = []
    def sym(n, value, scnum, typ, sclass, auxes):
        inline, off = name(n)
        if is64:
            e = struct.pack(">QIhHBB", value, off, scnum, typ, sclass, len(auxes))
        else:
            e = (inline if inline else struct.pack(">II", 0, off)) + struct.pack(">IhHBB", value, scnum, typ, sclass, len(auxes))
        syms.append(e + b"".join(auxes))
        return sum(len(s) // 18 for s in syms) - 1 - len(auxes)
    def csect(length, smtyp, smclas):
        if is64:
            return struct.pack(">IIHBBIBB", length, 0, 0, smtyp, smclas, 0, 0, 251)
        return struct.pack(">IIHBBIH", length, 0, 0, smtyp, smclas, 0, 0)
    def fcn(size):
        return struct.pack(">QIIBB", 0, size, 0, 0, 254) if is64 else struct.pack(">IIIIH", 0, size, 0, 0, 0)
    def lnno(n):
        return struct.pack(">I13sB", n, b"", 253) if is64 else struct.pack(">HI12s", 0, n, b"")
    def fileaux(n):
        off = len(strtab); strtab.extend(n.encode() + b"\0")
        return struct.pack(">II6sB2sB", 0, off, b"", 0, b"", 252 if is64 else 0)
    sym(".file", 0, -2, 0, 103, [fileaux("seed_source_file.c")])
    fn = sym(".fn", 0, 1, 0x20, 2, [fcn(0x40), csect(0x80, (2 << 3) | 1, 0)])
    sym(".bf", 0, 1, 0, 101, [lnno(12)])
    lbl = sym("label_in_text", 0x40, 1, 0, 2, [csect(fn, 2, 0)])
    sym("data", 0x80, 2, 0, 107, [csect(16, 1, 5)])
    sym("common", 16, 0, 0, 2, [csect(16, 3, 5)])
    sym("external", 0, 0, 0, 2, [csect(0, 0, 4)])
    nsyms = sum(len(s) // 18 for s in syms)
    fh, sh, rsz = (24, 72, 14) if is64 else (20, 40, 10)
    text_off = fh + 2 * sh; data_off = text_off + len(text)
    rel_off = data_off + len(data)
    rels = [(0x80, fn, 63 if is64 else 31, 0), (0x88, lbl, 63 if is64 else 31, 0), (0x8c, 0xffffffff, 0x8f, 3)]
    relb = b"".join(struct.pack(">QIBB" if is64 else ">IIBB", *r) for r in rels)
    line_off = rel_off + len(relb)
    lines = [(fn, 0), (4, 1), (8, 2), (0x10, 4)]
    lineb = b"".join((struct.pack(">I4sI", a, b"", l) if l == 0 else struct.pack(">QI", a, l)) if is64 else struct.pack(">IH", a, l) for a, l in lines)
    sym_off = line_off + len(lineb)
    struct.pack_into(">I", strtab, 0, len(strtab))
    if is64:
        hdr = struct.pack(">HHIQHHI", magic, 2, 0, sym_off, 0, 0, nsyms)
        sec = lambda n, a, s, p, r, l, nr, nl, f: struct.pack(">8sQQQQQQIII4s", n, a, a, s, p, r, l, nr, nl, f, b"")
    else:
        hdr = struct.pack(">HHIIIHH", magic, 2, 0, sym_off, nsyms, 0, 0)
        sec = lambda n, a, s, p, r, l, nr, nl, f: struct.pack(">8sIIIIIIHHI", n, a, a, s, p, r, l, nr, nl, f)
    blob = hdr + sec(b".text", 0, len(text), text_off, 0, line_off, 0, len(lines), 0x20) \
        + sec(b".data", 0x80, len(data), data_off, rel_off, 0, len(rels), 0, 0x40) \
        + text + data + relb + lineb + b"".join(syms) + bytes(strtab)
    return blob
for is64, magic, n in ((False, 0x1df, "built32.o"), (True, 0x1f7, "built64.o"), (True, 0x1ef, "built64-1ef.o")):
    open(f"{out}/{n}", "wb").write(build(is64, magic))
PY
