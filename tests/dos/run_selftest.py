#!/usr/bin/env python3
"""Runs DOSTEST.EXE and KEYFEED.EXE under DOSBox and checks what they report.

DOSTEST checks the real-mode primitives from inside DOS and prints one line per check; this
script supplies the diskette its file checks expect, the command lines (arguments, exit
status through return and through exit_process, two runs for the bss check, keys fed by
KEYFEED), and checks the captured output and ERRORLEVELs."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosbox_session  # noqa: E402


def fixture_byte(i):
    """Must match fixture_byte() in platform/dos/selftest/selftest.cpp."""
    return (i * 7 + 3 + (i >> 8) * 5 + (i >> 16) * 11) & 0xFF


def fixture(size):
    return bytes(fixture_byte(i) for i in range(size))


def make_fixture_diskette(path):
    files = {
        "ONE.DAT": fixture(1000),
        "TWO.DAT": fixture(70000),
        "RO.DAT": fixture(10),
        "EMPTY.DAT": b"",
        "HID.DAT": fixture(5),
        "SYS.DAT": fixture(5),
        "NOTE.TXT": b"not a data file\r\n",
    }
    attributes = {"RO.DAT": "+r", "HID.DAT": "+h", "SYS.DAT": "+s"}
    dosbox_session.make_diskette(path, files, attributes, directories=["DIR.DAT"])


STEPS = [
    ("ARGS", "C:\\DOSTEST.EXE ARGS alpha   /Pxyz\tlast > C:\\ARGS.TXT"),
    ("NOARGS", "C:\\DOSTEST.EXE > C:\\NOARGS.TXT"),
    ("RET", "C:\\DOSTEST.EXE RET 7 > C:\\RET.TXT"),
    ("QUIT", "C:\\DOSTEST.EXE QUIT 9 > C:\\QUIT.TXT"),
    (None, "A:"),
    ("ALL1", "C:\\DOSTEST.EXE ALL > C:\\ALL1.TXT"),
    ("ALL2", "C:\\DOSTEST.EXE all > C:\\ALL2.TXT"),
    ("FEED", "C:\\KEYFEED.EXE k UP ENTER"),
    ("KEYS", "C:\\DOSTEST.EXE KEYS > C:\\KEYS.TXT"),
    ("BADKEY", "C:\\KEYFEED.EXE NOSUCHKEY > C:\\BADKEY.TXT"),
]

EXPECTED_LEVELS = {"ARGS": 0, "NOARGS": 1, "RET": 7, "QUIT": 9, "ALL1": 0, "ALL2": 0, "FEED": 0,
                   "KEYS": 0, "BADKEY": 1}

EXPECTED_ARGS = [
    "argc 5",
    "argv 0 [ROMFLASH]",
    "argv 1 [ARGS]",
    "argv 2 [alpha]",
    "argv 3 [/Pxyz]",
    "argv 4 [last]",
    "argv 5 null",
]

# Fewest "ok" lines a complete run of each mode prints.
MIN_CHECKS = {"ALL1.TXT": 40, "ALL2.TXT": 40, "KEYS.TXT": 7}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--exe-dir", required=True, help="folder holding DOSTEST.EXE and KEYFEED.EXE")
    dosbox_session.add_session_arguments(parser)
    args = parser.parse_args()

    dosbox_session.require_tools(args.dosbox, "mformat", "mcopy", "mattrib", "mmd")

    session = dosbox_session.Session(args.work, dosbox=args.dosbox, timeout=args.timeout)
    for name in ("DOSTEST.EXE", "KEYFEED.EXE"):
        session.add_program(os.path.join(args.exe_dir, name))
    diskette = os.path.join(session.work_dir, "fixture.img")
    make_fixture_diskette(diskette)
    session.use_diskette(diskette)
    result = session.run(STEPS)

    problems = []
    if result.timed_out:
        problems.append("DOSBox did not finish (a program hung?)")

    levels = result.levels()
    for tag, want in EXPECTED_LEVELS.items():
        got = levels.get(tag)
        if got != want:
            problems.append(f"{tag}: ERRORLEVEL {got}, expected {want}")

    arg_lines = (result.text("ARGS.TXT") or "").splitlines()
    if arg_lines != EXPECTED_ARGS:
        problems.append(f"arguments: got {arg_lines}, expected {EXPECTED_ARGS}")
    if "quitting" not in (result.text("QUIT.TXT") or ""):
        problems.append("QUIT: no output before exit_process")
    if "unknown key NOSUCHKEY" not in (result.text("BADKEY.TXT") or ""):
        problems.append("KEYFEED: no complaint about an unknown key")

    for name, least in MIN_CHECKS.items():
        text = result.text(name)
        if text is None:
            problems.append(f"{name}: no output")
            continue
        lines = text.splitlines()
        fails = [line for line in lines if line.startswith("FAIL")]
        oks = [line for line in lines if line.startswith("ok ")]
        problems += [f"{name}: {line}" for line in fails]
        if "failures 0" not in lines:
            problems.append(f"{name}: run did not finish cleanly")
        if len(oks) < least:
            problems.append(f"{name}: only {len(oks)} checks passed, expected at least {least}")
        print(f"{name}: {len(oks)} checks passed, {len(fails)} failed")

    if problems:
        for name in ("ALL1.TXT", "ALL2.TXT", "KEYS.TXT", "LEVELS.TXT"):
            print(f"---- {name}\n{result.text(name)}")
        for p in problems:
            print("problem: " + p)
        sys.exit(1)
    print("DOSBox self-test: all runs as expected")


if __name__ == "__main__":
    main()
