"""Unattended DOSBox sessions for the real-mode programs.

A session mounts a host folder as C: (the programs, the batch files and every captured output
live there) and, optionally, a FAT diskette image as A:, runs a list of DOS command lines from
a batch file and exits. DOSBox gives no exit status of its own, so after each command line a
second batch file records the program's ERRORLEVEL with a chain of `if errorlevel` tests.

Keys for programs that read the keyboard are put into the BIOS keyboard buffer by KEYFEED.EXE
in the command line before them (INT 16h cannot be fed by redirection)."""

import os
import shutil
import subprocess
import sys

DOSBOX_CONF = """[sdl]
output=surface
[dosbox]
machine=svga_s3
memsize=16
[cpu]
core=normal
cputype=auto
cycles=max
[mixer]
nosound=true
[speaker]
pcspeaker=false
[dos]
xms=true
ems=false
umb=false
[autoexec]
mount c "{drive_c}"
{mount_a}
{mount_more}
c:
call C:\\SESSION.BAT
exit
"""

LEVELS_FILE = "LEVELS.TXT"


# The exit status that tells ctest a test was skipped (SKIP_RETURN_CODE).
SKIP = 77


def missing_tools(*names):
    return [n for n in names if shutil.which(n) is None]


def add_session_arguments(parser):
    """The options every DOSBox run takes: its scratch folder, the DOSBox binary, a time limit."""
    parser.add_argument("--work", required=True, help="scratch folder, emptied first")
    parser.add_argument("--dosbox", default="dosbox")
    parser.add_argument("--timeout", type=int, default=120, help="seconds DOSBox may take")


def require_tools(*names):
    """Ends the test when a tool is missing: a skip on a developer's machine, a failure on CI,
    where .ci/run installs the tools."""
    missing = missing_tools(*names)
    if missing:
        print("missing tools: " + ", ".join(missing) + " (Debian packages dosbox, mtools)")
        sys.exit(1 if os.environ.get("CI") else SKIP)


def make_diskette(path, files, attributes=None, directories=()):
    """A 1.44 MB FAT12 image holding `files` (8.3 name -> bytes), made with mtools."""
    if os.path.exists(path):
        os.remove(path)
    subprocess.run(["mformat", "-C", "-f", "1440", "-i", path, "::"], check=True)
    staging = path + ".files"
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    for name, data in files.items():
        host = os.path.join(staging, name)
        with open(host, "wb") as f:
            f.write(data)
        subprocess.run(["mcopy", "-i", path, host, "::" + name], check=True)
    for name in directories:
        subprocess.run(["mmd", "-i", path, "::" + name], check=True)
    for name, flags in (attributes or {}).items():
        subprocess.run(["mattrib", "-i", path] + flags.split() + ["::" + name], check=True)
    shutil.rmtree(staging)


def level_batch():
    """LEVEL.BAT TAG: appends 'TAG n' to LEVELS.TXT, n being the current ERRORLEVEL."""
    lines = ["@echo off"]
    lines += [f"if errorlevel {n} goto L{n}" for n in range(255, 0, -1)]
    lines += [f"echo %1 0 >> C:\\{LEVELS_FILE}", "goto end"]
    for n in range(255, 0, -1):
        lines += [f":L{n}", f"echo %1 {n} >> C:\\{LEVELS_FILE}", "goto end"]
    lines += [":end"]
    return "\r\n".join(lines) + "\r\n"


class Session:
    """Runs `steps`, each (tag, command line); a tag of None records no ERRORLEVEL."""

    def __init__(self, work_dir, dosbox="dosbox", timeout=120):
        self.work_dir = os.path.abspath(work_dir)
        self.drive_c = os.path.join(self.work_dir, "c")
        self.dosbox = dosbox
        self.timeout = timeout
        shutil.rmtree(self.work_dir, ignore_errors=True)
        os.makedirs(self.drive_c)
        self.diskette = None
        self.folders = {}

    def add_program(self, path):
        shutil.copy(path, os.path.join(self.drive_c, os.path.basename(path).upper()))

    def use_diskette(self, image):
        self.diskette = os.path.abspath(image)

    def mount_folder(self, letter, path):
        """A host folder as another drive, e.g. "D"."""
        self.folders[letter.upper()] = os.path.abspath(path)

    def run(self, steps):
        batch = ["@echo off"]
        for tag, command in steps:
            batch.append(command)
            if tag is not None:
                batch.append(f"call C:\\LEVEL.BAT {tag}")
        with open(os.path.join(self.drive_c, "SESSION.BAT"), "w", newline="") as f:
            f.write("\r\n".join(batch) + "\r\n")
        with open(os.path.join(self.drive_c, "LEVEL.BAT"), "w", newline="") as f:
            f.write(level_batch())

        mount_a = f'imgmount a "{self.diskette}" -t floppy' if self.diskette else ""
        conf = os.path.join(self.work_dir, "dosbox.conf")
        with open(conf, "w") as f:
            mount_more = "\n".join(f'mount {letter.lower()} "{path}"' for letter, path in self.folders.items())
            f.write(DOSBOX_CONF.format(drive_c=self.drive_c, mount_a=mount_a, mount_more=mount_more))
        home = os.path.join(self.work_dir, "home")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, HOME=home, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
        log_path = os.path.join(self.work_dir, "dosbox.log")
        with open(log_path, "w") as log:
            try:
                subprocess.run([self.dosbox, "-conf", conf], env=env, stdout=log, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, timeout=self.timeout, check=False)
                timed_out = False
            except subprocess.TimeoutExpired:
                timed_out = True
        return SessionResult(self.drive_c, timed_out, log_path)


class SessionResult:
    def __init__(self, drive_c, timed_out, log_path):
        self.drive_c = drive_c
        self.timed_out = timed_out
        self.log_path = log_path

    def text(self, name):
        """A file the session wrote on C:, or None."""
        path = os.path.join(self.drive_c, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read().decode("cp437")

    def data(self, name):
        """The bytes of a file the session wrote on C:, or None."""
        path = os.path.join(self.drive_c, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def levels(self):
        """ERRORLEVEL by tag, in the order recorded."""
        text = self.text(LEVELS_FILE) or ""
        result = {}
        for line in text.splitlines():
            fields = line.split()
            if len(fields) == 2:
                result[fields[0]] = int(fields[1])
        return result
