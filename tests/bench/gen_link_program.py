#!/usr/bin/env python3
"""Writes the link benchmark's program: FILES C files of FUNCS functions
each (calls across files, globals read and written from other files) and a
main.c that calls into every file.  The program is freestanding (the
end-to-end start file calls main) and exits with a status computed from
everything it ran, so two linkers' outputs can be compared by status.

usage: gen_link_program.py OUTDIR [FILES [FUNCS]]
"""
import os
import sys


def main():
    out = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    funcs = int(sys.argv[3]) if len(sys.argv) > 3 else 40
    os.makedirs(out, exist_ok=True)
    for i in range(files):
        lines = [f"extern int g_{(i * 13 + 5) % files}[4];",
                 f"int g_{i}[4] = {{{i % 7}, {i % 11}, {i % 5}, {i % 3}}};",
                 f"long counter_{i};",
                 f"static const char tag_{i}[] = \"file {i}\";"]
        for j in range(1, funcs):
            k = (i * 7 + j) % files
            lines.append(f"int f_{k}_{j}(int);")
        for j in range(funcs):
            other = (i * 13 + 5) % files
            body = [f"int f_{i}_{j}(int x) {{",
                    f"  counter_{i} += x;",
                    f"  int v = x + g_{i}[{j % 4}] + g_{other}[{(j + 1) % 4}] + tag_{i}[{j % 4}];"]
            if j + 1 < funcs:
                k = (i * 7 + j + 1) % files
                body.append(f"  if ((x & 3) != 0) v += f_{k}_{j + 1}(x ^ {j});")
            body.append("  return v & 0xffff;")
            body.append("}")
            lines.extend(body)
        with open(os.path.join(out, f"m{i}.c"), "w") as f:
            f.write("\n".join(lines) + "\n")
    lines = []
    for i in range(files):
        lines.append(f"int f_{i}_0(int);")
    lines.append("int main(void) {")
    lines.append("  unsigned long s = 0;")
    for i in range(files):
        lines.append(f"  s = s * 31 + (unsigned long)f_{i}_0({i + 1});")
    lines.append("  return (int)(s % 251) + 1;")
    lines.append("}")
    with open(os.path.join(out, "main.c"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
