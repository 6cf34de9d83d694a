#!/usr/bin/env python3
"""ROMFLASH.EXE in genuine DOS (DOSBox, headless), started from the diskette image the build
makes (romflash.img: the program and README.TXT, no data file): the not-found window there,
and the file menu with a data file in the directory, each left with the key KEYFEED puts
into the BIOS buffer. SCRDUMP.EXE runs the program and copies the text screen each time it
waits for a key; the copies and the ERRORLEVELs are checked here.

DOSBox answers the board's identification ports with FFh, so the program finds a board of
the standard family: the data file is one made for it."""

import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosbox_session  # noqa: E402

COLUMNS, ROWS = 80, 25
SCREEN_BYTES = COLUMNS * ROWS * 2
DATA_FILE = "UPDATE.DAT"

STEPS = [
    (None, "A:"),  # the program's own diskette: no data file on it
    (None, "TYPE README.TXT > C:\\README.OUT"),
    ("FEED_NOTFOUND", "C:\\KEYFEED.EXE ENTER"),
    ("NOTFOUND", "C:\\SCRDUMP.EXE C:\\NOTFOUND.SCR A:\\ROMFLASH.EXE > C:\\NOTFOUND.OUT"),
    ("FEED_PLAIN", "C:\\KEYFEED.EXE ENTER"),
    ("PLAIN", "ROMFLASH > C:\\PLAIN.OUT"),  # the same without the screen copies
    (None, "D:"),  # a folder holding one data file
    ("FEED_MENU", "C:\\KEYFEED.EXE ESC"),
    ("MENU", "C:\\SCRDUMP.EXE C:\\MENU.SCR A:\\ROMFLASH.EXE > C:\\MENU.OUT"),
]

EXPECTED_LEVELS = {"FEED_NOTFOUND": 0, "NOTFOUND": 0, "FEED_PLAIN": 0, "PLAIN": 0, "FEED_MENU": 0, "MENU": 0}

# The not-found window: rows 14-24, columns 47-75, texts centred on column 61 (1-based).
NOT_FOUND_LINES = {16: b"Data file(s)", 18: b"for this system", 20: b"not  found", 22: b"Press Enter to exit"}
WINDOW_TOP, WINDOW_LEFT, WINDOW_CENTRE = 14, 47, 61
DOUBLE_TOP_LEFT = 0xC9

MENU_TEXTS = [b"BIOS Update Utility.  Version 2.16. Select Data File.", DATA_FILE.encode(),
              b"Use \x18 or \x19 to select. Press Enter.", b"Esc = Exit"]


def screens(data):
    """The screen copies in a SCRDUMP file, each a list of 25 rows of (characters, attributes)."""
    out = []
    for start in range(0, len(data) - SCREEN_BYTES + 1, SCREEN_BYTES):
        cells = data[start:start + SCREEN_BYTES]
        out.append([(cells[r * 160:(r + 1) * 160:2], cells[r * 160 + 1:(r + 1) * 160:2]) for r in range(ROWS)])
    return out


def text(screen):
    return "\n".join(row.decode("cp437") for row, _ in screen)


def check_not_found(screen, problems):
    if screen[WINDOW_TOP - 1][0][WINDOW_LEFT - 1] != DOUBLE_TOP_LEFT:
        problems.append("not-found window: no double frame at row 14, column 47")
    for row, want in NOT_FOUND_LINES.items():
        column = WINDOW_CENTRE - len(want) // 2
        got = screen[row - 1][0][column - 1:column - 1 + len(want)]
        if got != want:
            problems.append(f"not-found window row {row}: {got!r}, expected {want!r} at column {column}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--exe-dir", required=True, help="folder holding KEYFEED.EXE and SCRDUMP.EXE")
    parser.add_argument("--diskette", required=True, help="romflash.img")
    parser.add_argument("--readme", required=True, help="the README.TXT the diskette should hold")
    parser.add_argument("--data-file", required=True, help="a data file for a standard-family board")
    dosbox_session.add_session_arguments(parser)
    args = parser.parse_args()

    dosbox_session.require_tools(args.dosbox, "mformat", "mcopy")

    session = dosbox_session.Session(args.work, dosbox=args.dosbox, timeout=args.timeout)
    for name in ("KEYFEED.EXE", "SCRDUMP.EXE"):
        session.add_program(os.path.join(args.exe_dir, name))
    diskette = os.path.join(session.work_dir, "romflash.img")
    shutil.copy(args.diskette, diskette)
    session.use_diskette(diskette)
    data_dir = os.path.join(session.work_dir, "data")
    os.makedirs(data_dir)
    with open(args.data_file, "rb") as src, open(os.path.join(data_dir, DATA_FILE), "wb") as dst:
        dst.write(src.read())
    session.mount_folder("D", data_dir)
    result = session.run(STEPS)

    problems = []
    if result.timed_out:
        problems.append("DOSBox did not finish (a program hung?)")
    levels = result.levels()
    for tag, want in EXPECTED_LEVELS.items():
        if levels.get(tag) != want:
            problems.append(f"{tag}: ERRORLEVEL {levels.get(tag)}, expected {want}")
    with open(args.readme, "rb") as f:
        if result.data("README.OUT") != f.read():
            problems.append("README.TXT on the diskette differs from the source")
    for name in ("NOTFOUND.OUT", "PLAIN.OUT"):
        if result.data(name) != b"\a":
            problems.append(f"{name}: standard output {result.data(name)!r}, expected the bell alone")

    not_found = screens(result.data("NOTFOUND.SCR") or b"")
    if len(not_found) != 1:
        problems.append(f"not-found run: {len(not_found)} waits for a key, expected 1")
    else:
        check_not_found(not_found[0], problems)

    menu = screens(result.data("MENU.SCR") or b"")
    if not menu:
        problems.append("menu run: no wait for a key")
    else:
        shown = b"\n".join(row for row, _ in menu[0])
        for want in MENU_TEXTS:
            if want not in shown:
                problems.append(f"menu: {want!r} not on the screen")

    if problems:
        for name, copies in (("NOTFOUND.SCR", not_found), ("MENU.SCR", menu)):
            for i, screen in enumerate(copies):
                print(f"---- {name} copy {i + 1}\n{text(screen)}")
        print(f"---- LEVELS.TXT\n{result.text('LEVELS.TXT')}")
        for p in problems:
            print("problem: " + p)
        sys.exit(1)
    print("DOSBox: ROMFLASH.EXE showed the not-found window and the menu and exited with status 0")


if __name__ == "__main__":
    main()
