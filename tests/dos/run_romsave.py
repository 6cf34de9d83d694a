#!/usr/bin/env python3
"""ROMSAVE.EXE in genuine DOS (DOSBox, headless), started from the diskette image the build
makes: it saves the "flash" (DOSBox answers the identification ports with FFh, so it reads
a standard board's window E0000h-FFFFFh, DOSBox's own BIOS area) into a folder, returns to
DOS with status 0, refuses to overwrite that file and refuses a name that is not *.DAT, both
with status 1, and a second save under another name gives the same bytes."""

import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosbox_session  # noqa: E402

IMAGE_SIZE = 131072

STEPS = [
    (None, "D:"),
    ("SAVE", "A:\\ROMSAVE.EXE > C:\\SAVE.OUT"),
    ("AGAIN", "A:\\ROMSAVE.EXE"),            # SAVED.DAT exists now
    ("BADNAME", "A:\\ROMSAVE.EXE BIOS.BIN"),
    ("OTHER", "A:\\ROMSAVE.EXE other"),
]

EXPECTED_LEVELS = {"SAVE": 0, "AGAIN": 1, "BADNAME": 1, "OTHER": 0}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--diskette", required=True, help="romflash.img")
    dosbox_session.add_session_arguments(parser)
    args = parser.parse_args()

    dosbox_session.require_tools(args.dosbox, "mformat", "mcopy")

    session = dosbox_session.Session(args.work, dosbox=args.dosbox, timeout=args.timeout)
    diskette = os.path.join(session.work_dir, "romflash.img")
    shutil.copy(args.diskette, diskette)
    session.use_diskette(diskette)
    save_dir = os.path.join(session.work_dir, "save")
    os.makedirs(save_dir)
    session.mount_folder("D", save_dir)
    result = session.run(STEPS)

    problems = []
    if result.timed_out:
        problems.append("DOSBox did not finish (a program hung or did not return to DOS?)")
    levels = result.levels()
    for tag, want in EXPECTED_LEVELS.items():
        if levels.get(tag) != want:
            problems.append(f"{tag}: ERRORLEVEL {levels.get(tag)}, expected {want}")
    files = {name.upper(): os.path.join(save_dir, name) for name in os.listdir(save_dir)}
    if sorted(files) != ["OTHER.DAT", "SAVED.DAT"]:
        problems.append(f"files written: {sorted(files)}, expected OTHER.DAT and SAVED.DAT")
    else:
        saved = open(files["SAVED.DAT"], "rb").read()
        other = open(files["OTHER.DAT"], "rb").read()
        if len(saved) != IMAGE_SIZE:
            problems.append(f"SAVED.DAT holds {len(saved)} bytes, not {IMAGE_SIZE}")
        if saved != other:
            problems.append("two saves of the same flash differ")
    if result.data("SAVE.OUT") != b"":
        problems.append(f"standard output {result.data('SAVE.OUT')!r}, expected nothing")

    if problems:
        print(f"---- LEVELS.TXT\n{result.text('LEVELS.TXT')}")
        for p in problems:
            print("problem: " + p)
        sys.exit(1)
    print("DOSBox: ROMSAVE.EXE saved the flash twice alike, refused an existing file and a bad name")


if __name__ == "__main__":
    main()
