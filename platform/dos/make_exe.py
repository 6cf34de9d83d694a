#!/usr/bin/env python3
"""Wraps the flat image of a small-model real-mode program in a DOS MZ header and prints its
segment sizes.

The image (objcopy -O binary) holds the code segment, padded to a paragraph, then the data
group's constants and initialised data. bss and stack follow the data in memory but not in
the file: the header asks DOS for that many extra paragraphs. CS and SS are given relative to
the load segment, so the file needs no relocation entries."""

import argparse
import struct
import subprocess
import sys

HEADER_SIZE = 32          # the 28 fixed header bytes, padded to two paragraphs
PARAGRAPH = 16
PAGE = 512
SEGMENT = 0x10000


def read_symbols(nm, elf):
    out = subprocess.run([nm, "-P", elf], check=True, capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 3:
            symbols[fields[0]] = int(fields[2], 16)
    return symbols


def build_header(file_size, extra_paragraphs, code_paragraphs, entry, stack_top):
    return struct.pack(
        "<2s13H",
        b"MZ",
        file_size % PAGE,                 # bytes in the last page
        (file_size + PAGE - 1) // PAGE,   # pages in the file, the header included
        0,                                # relocation entries
        HEADER_SIZE // PARAGRAPH,         # header size in paragraphs
        extra_paragraphs,                 # minimum memory beyond the image
        0xFFFF,                           # maximum: DOS gives all, start-up gives back the rest
        code_paragraphs,                  # SS, relative to the load segment
        stack_top,                        # SP
        0,                                # checksum, not used
        entry,                            # IP
        0,                                # CS, relative to the load segment
        0x1C,                             # offset of the (empty) relocation table
        0,                                # overlay number
    ).ljust(HEADER_SIZE, b"\0")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--name", help="name shown in the size report")
    parser.add_argument("elf")
    parser.add_argument("image", help="flat image from objcopy -O binary")
    parser.add_argument("output")
    args = parser.parse_args()

    sym = read_symbols(args.nm, args.elf)
    code = sym["__code_size"]
    data = sym["__data_size"]
    bss = sym["__bss_size"]
    stack = sym["__stack_size"]
    stack_top = sym["__stack_top"]
    entry = sym["_start"]

    with open(args.image, "rb") as f:
        image = f.read()
    if len(image) != sym["__image_size"]:
        sys.exit(f"make_exe: image is {len(image)} bytes, the link says {sym['__image_size']}")
    if code % PARAGRAPH or code > SEGMENT or stack_top >= SEGMENT or stack_top % 2:
        sys.exit("make_exe: segment layout out of bounds")

    extra = (stack_top - data + PARAGRAPH - 1) // PARAGRAPH
    exe = build_header(HEADER_SIZE + len(image), extra, code // PARAGRAPH, entry, stack_top) + image
    with open(args.output, "wb") as f:
        f.write(exe)

    name = args.name or args.output
    group = stack_top
    print(f"{name}: {len(exe)} bytes; code {code} of {SEGMENT}; "
          f"data group {group} of {SEGMENT} (constants and data {data}, bss {bss}, "
          f"stack {stack}); free {SEGMENT - code} code, {SEGMENT - group} data")


if __name__ == "__main__":
    main()
