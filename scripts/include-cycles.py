#!/usr/bin/env python3
"""Prints the include cycles between the product's files.

A file's header and source count as one file (server/x/a.h with
server/x/a.cpp), so a.cpp including b.h while b.h includes a.h is a cycle of
a and b. Tests (*_test.cpp, *_testing.h), tests/, bench/ and build folders
are left out. With -v each cycle's includes are listed.

    scripts/include-cycles.py [-v] [source root]
"""
import os
import re
import sys

SKIP = {"build", "tests", "bench", ".git"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def units(root):
    out = {}
    for d, dirs, files in os.walk(root):
        rel = os.path.relpath(d, root)
        if rel.split(os.sep)[0] in SKIP or rel.split(os.sep)[0].startswith("build"):
            dirs[:] = []
            continue
        for f in files:
            if not f.endswith((".h", ".cpp")) or f.endswith("_test.cpp") or "_testing" in f:
                continue
            unit = os.path.splitext(os.path.normpath(os.path.join(rel, f)))[0]
            edges = out.setdefault(unit, {})
            with open(os.path.join(d, f), errors="replace") as text:
                for line in text:
                    m = INCLUDE.match(line)
                    if m:
                        target = os.path.splitext(os.path.normpath(m.group(1)))[0]
                        if target != unit:
                            edges.setdefault(target, []).append(f)
    return out


def cycles(graph):
    """Strongly connected components of more than one unit (Tarjan)."""
    index, low, on, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in graph[v]:
            if w not in graph:
                continue
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                found.append(sorted(comp))

    sys.setrecursionlimit(100000)
    for v in list(graph):
        if v not in index:
            visit(v)
    return found


def main(argv):
    verbose = "-v" in argv
    args = [a for a in argv if a != "-v"]
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    graph = units(root)
    found = cycles(graph)
    for comp in found:
        print(" <-> ".join(comp))
        if verbose:
            members = set(comp)
            for u in comp:
                for t in sorted(set(graph[u]) & members):
                    print(f"    {u} ({', '.join(sorted(set(graph[u][t])))}) -> {t}")
    print(f"{len(found)} include cycles", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1:])
