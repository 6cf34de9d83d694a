#!/usr/bin/env python3
"""Worst-case stack depth of a real-mode program, from the compiler's call graph.

Every object is compiled with -fcallgraph-info=su, which writes beside it a graph of its
functions (each with its frame size, return address and outgoing arguments included) and of
the calls they make. The deepest chain of calls from the entry function, plus a reserve for
what runs on the program's stack without the compiler knowing (BIOS services, hardware
interrupt handlers, the registers the service wrappers push), must fit in the stack.

An indirect call may reach any function whose address is taken somewhere (an absolute
relocation against it outside its own jump tables); the relocations of the objects tell which.
Recursion and frames of unbounded size are reported as errors: their depth has no bound."""

import argparse
import os
import re
import subprocess
import sys

INDIRECT = "__indirect_call"
NODE = re.compile(r'^node: \{ title: "([^"]+)" label: "([^"]*)"')
EDGE = re.compile(r'^edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
FRAME = re.compile(r"(\d+) bytes \(([^)]*)\)")
REL_SECTION = re.compile(r"^Relocation section '\.rel(\S+)'")
TEXT_PREFIXES = (".text.unlikely.", ".text.startup.", ".text.hot.", ".text.")


def symbol_of(title):
    """A static function's node is titled 'file:symbol'; a global one just 'symbol'."""
    return title.rsplit(":", 1)[-1]


def read_graph(ci_files):
    frames = {}    # symbol -> (bytes, qualifier text, title)
    calls = {}     # symbol -> set of callee symbols
    for path in ci_files:
        with open(path) as f:
            for line in f:
                node = NODE.match(line)
                if node:
                    frame = FRAME.search(node.group(2))
                    if frame:
                        sym = symbol_of(node.group(1))
                        size = int(frame.group(1))
                        if sym not in frames or frames[sym][0] < size:
                            frames[sym] = (size, frame.group(2), node.group(1))
                    continue
                edge = EDGE.match(line)
                if edge:
                    calls.setdefault(symbol_of(edge.group(1)), set()).add(symbol_of(edge.group(2)))
    return frames, calls


def live_functions(nm, elf):
    out = subprocess.run([nm, "-P", elf], check=True, capture_output=True, text=True).stdout
    return {f[0] for f in (line.split() for line in out.splitlines()) if len(f) >= 2 and f[1] in "tTwW"}


def function_of_section(name):
    for prefix in TEXT_PREFIXES:
        if name.startswith(prefix):
            return name[len(prefix):]
    return None


def address_taken(readelf, objects, functions):
    taken = set()
    for obj in objects:
        out = subprocess.run([readelf, "-W", "-r", obj], check=True, capture_output=True, text=True).stdout
        section = ""
        for line in out.splitlines():
            header = REL_SECTION.match(line)
            if header:
                section = header.group(1)
                continue
            fields = line.split()
            if len(fields) < 5 or fields[2] not in ("R_386_32", "R_386_16"):
                continue
            target = fields[4]
            func = function_of_section(target) if target.startswith(".text") else target
            if func not in functions:
                continue
            # A function's own jump tables and labels are not a way to call it.
            if section in (".rodata." + func, ".text." + func):
                continue
            taken.add(func)
    return taken


def demangle(symbols):
    """Readable names for the report, in order; the symbols themselves if c++filt is absent."""
    try:
        out = subprocess.run(["c++filt", "-p"], input="\n".join(symbols), capture_output=True, text=True,
                             check=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        out = symbols
    return dict(zip(symbols, out if len(out) == len(symbols) else symbols))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--entry", default="dos_start")
    parser.add_argument("--stack", type=int, required=True, help="stack size in bytes")
    parser.add_argument("--reserve", type=int, required=True,
                        help="bytes kept for BIOS services and interrupt handlers")
    parser.add_argument("--name", default="program")
    parser.add_argument("elf")
    parser.add_argument("objects", nargs="+")
    args = parser.parse_args()

    ci_files = [os.path.splitext(o)[0] + ".ci" for o in args.objects]
    frames, calls = read_graph([c for c in ci_files if os.path.exists(c)])
    live = live_functions(args.nm, args.elf)
    taken = address_taken(args.readelf, args.objects, set(frames)) & live

    errors = []
    for sym, (_, qualifier, title) in frames.items():
        if sym in live and "dynamic" in qualifier and "bounded" not in qualifier:
            errors.append(f"{title}: stack frame of unbounded size")

    depth = {}       # symbol -> (bytes, deepest path)
    in_progress = []

    def visit(sym):
        if sym in depth:
            return depth[sym]
        if sym in in_progress:
            cycle = in_progress[in_progress.index(sym):] + [sym]
            errors.append("recursion, depth unbounded: " + " -> ".join(cycle))
            return (0, [])
        in_progress.append(sym)
        if sym == INDIRECT:
            callees, own = taken, 0
        else:
            callees, own = calls.get(sym, ()), frames.get(sym, (0,))[0]
        best = (0, [])
        for callee in sorted(callees):
            if callee != INDIRECT and callee not in live:
                continue
            sub = visit(callee)
            if sub[0] > best[0]:
                best = sub
        in_progress.pop()
        result = (own + best[0], [sym] + best[1])
        depth[sym] = result
        return result

    if args.entry not in frames:
        sys.exit(f"check_stack: no call-graph data for {args.entry}")
    total, path = visit(args.entry)
    for e in errors:
        print(f"check_stack: {args.name}: {e}", file=sys.stderr)

    needed = total + args.reserve
    names = demangle([s for s in path if s != INDIRECT])
    chain = " -> ".join(f"{names[s]} {frames.get(s, (0,))[0]}" for s in names)
    print(f"{args.name}: stack {needed} of {args.stack} bytes "
          f"(deepest call chain {total} + reserve {args.reserve}): {chain}")
    if errors:
        sys.exit(1)
    if needed > args.stack:
        sys.exit(f"check_stack: {args.name}: stack too small: needs {needed}, has {args.stack}")


if __name__ == "__main__":
    main()
