#!/usr/bin/env python3
"""Writes the program that scripts/bench-kinds links seven ways: UNITS C
files of 40 functions, 40 `int' globals and 40 string pointers each (the
strings partly shared between files, so that string merging has work),
functions calling into other files, and a main.c that calls into every
file.  Freestanding (the end-to-end start file calls main); the program
exits with a status computed from everything it ran, so that two linkers'
outputs can be compared by status.

usage: gen_kinds_program.py OUTDIR [UNITS]
"""
import os
import sys

PER = 40


def main():
    out = sys.argv[1]
    units = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    os.makedirs(out, exist_ok=True)
    for i in range(units):
        other = (i * 13 + 5) % units
        lines = []
        for j in range(PER):
            lines.append(f"extern int gv_{other}_{j};")
        for j in range(PER):
            lines.append(f"int gv_{i}_{j} = {(i * PER + j) % 97 + 1};")
        for j in range(PER):
            # Every fourth string is one of a few shared by all files.
            text = f"shared text {j % 8}" if j % 4 == 0 else f"unit {i} string {j}"
            lines.append(f"const char* sp_{i}_{j} = \"{text}\";")
        for j in range(1, PER):
            k = (i * 7 + j) % units
            lines.append(f"int f_{k}_{j}(int);")
        for j in range(PER):
            body = [f"int f_{i}_{j}(int x) {{",
                    f"  int v = x + gv_{i}_{j} + gv_{other}_{(j + 1) % PER} + sp_{i}_{j}[x & 3];"]
            if j + 1 < PER:
                k = (i * 7 + j + 1) % units
                body.append(f"  if ((x & 3) != 0) v += f_{k}_{j + 1}(x ^ {j});")
            body.append("  return v & 0xffff;")
            body.append("}")
            lines.extend(body)
        with open(os.path.join(out, f"m{i}.c"), "w") as f:
            f.write("\n".join(lines) + "\n")
    lines = [f"int f_{i}_0(int);" for i in range(units)]
    lines.append("int main(void) {")
    lines.append("  unsigned long s = 0;")
    for i in range(units):
        lines.append(f"  s = s * 31 + (unsigned long)f_{i}_0({i + 1});")
    lines.append("  return (int)(s % 251) + 1;")
    lines.append("}")
    with open(os.path.join(out, "main.c"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
