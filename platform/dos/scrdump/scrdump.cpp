// SCRDUMP.EXE: runs a program and keeps a copy of the colour text screen each time the
// program waits for a keystroke, so that an unattended DOS session (a DOSBox batch file, the
// keys put into the BIOS buffer by KEYFEED) can check what was on the screen at each prompt.
//
//   SCRDUMP FILE PROGRAM [ARGUMENTS...]
//
// FILE is created empty; every INT 16h wait for a key (functions 00h and 10h) of PROGRAM
// appends the 4,000 bytes of B800:0000 (80 x 25 cells, character then attribute) to it.
// SCRDUMP ends with PROGRAM's exit status, or with 1 and a message when PROGRAM cannot run.
#include "platform/dos/dos_call.h"
#include "platform/platform.h"

extern "C" {
void scrdump_install();
void scrdump_remove();
uint16_t scrdump_exec(const char* path, const void* parameter_block);
void scrdump_snapshot();
}

namespace {

const uint16_t TEXT_BUFFER_SEGMENT = 0xB800;
const uint16_t SCREEN_BYTES = 80 * 25 * 2;

// INT 21h functions (AH).
const uint8_t DOS_CREATE = 0x3C;   // CX = attributes (0: ordinary file)
const uint8_t DOS_OPEN = 0x3D;     // AL = 01h: for writing
const uint8_t DOS_CLOSE = 0x3E;
const uint8_t DOS_WRITE = 0x40;
const uint8_t DOS_SEEK = 0x42;     // AL = 02h: from the end
const uint8_t DOS_CHILD_STATUS = 0x4D;
const uint8_t OPEN_FOR_WRITING = 0x01;
const uint8_t SEEK_FROM_END = 0x02;

// The parameter block of EXEC: environment (0: a copy of ours), then far pointers to the
// command tail and the two file control blocks DOS copies into the child's PSP.
struct __attribute__((packed)) ExecBlock {
  uint16_t environment;
  uint16_t tail_offset, tail_segment;
  uint16_t fcb1_offset, fcb1_segment;
  uint16_t fcb2_offset, fcb2_segment;
};

const uint16_t TAIL_CAPACITY = 126;
const uint8_t TAIL_END = 0x0D;
const uint16_t FCB_SIZE = 37;

char snapshot_file[128];
uint8_t command_tail[TAIL_CAPACITY + 2];  // length, text, CR
uint8_t blank_fcb[FCB_SIZE];
ExecBlock exec_block;

using Regs = dos_call::DosRegs;
using dos_call::function;
using dos_call::near_offset;

// INT 21h with DS = `segment` for the call; returns the carry flag.
bool dos(Regs& r, uint16_t segment) { return dos_call::call_dos_with_ds(r, segment); }

uint16_t data_segment() {
  uint16_t ds;
  asm("movw %%ds, %w0" : "=r"(ds));
  return ds;
}


bool create_empty(const char* name) {
  Regs r = {function(DOS_CREATE), 0, 0, near_offset(name)};
  if (dos(r, data_segment())) return false;
  Regs c = {function(DOS_CLOSE), r.ax, 0, 0};
  dos(c, data_segment());
  return true;
}

void build_tail(int argc, const char* const* argv) {
  uint16_t n = 0;
  for (int i = 3; i < argc; ++i) {
    for (const char* p = " "; *p && n < TAIL_CAPACITY; ++p) command_tail[1 + n++] = uint8_t(*p);
    for (const char* p = argv[i]; *p && n < TAIL_CAPACITY; ++p) command_tail[1 + n++] = uint8_t(*p);
  }
  command_tail[0] = uint8_t(n);
  command_tail[1 + n] = TAIL_END;
}

}  // namespace

// Runs inside the child's INT 16h, on SCRDUMP's stack with DS = ES = SCRDUMP's data.
extern "C" void scrdump_snapshot() {
  Regs open = {function(DOS_OPEN, OPEN_FOR_WRITING), 0, 0, near_offset(snapshot_file)};
  if (dos(open, data_segment())) return;
  const uint16_t handle = open.ax;
  Regs seek = {function(DOS_SEEK, SEEK_FROM_END), handle, 0, 0};
  dos(seek, data_segment());
  Regs write = {function(DOS_WRITE), handle, SCREEN_BYTES, 0};
  dos(write, TEXT_BUFFER_SEGMENT);
  Regs close = {function(DOS_CLOSE), handle, 0, 0};
  dos(close, data_segment());
}

extern "C" int program_main(int argc, const char* const* argv) {
  if (argc < 3) {
    write_text("usage: SCRDUMP FILE PROGRAM [ARGUMENTS...]\r\n");
    return 1;
  }
  if (str_length(argv[1]) >= sizeof snapshot_file || !create_empty(argv[1])) {
    write_text("SCRDUMP: cannot create ");
    write_text(argv[1]);
    write_text("\r\n");
    return 1;
  }
  str_copy(snapshot_file, argv[1]);
  build_tail(argc, argv);
  const uint16_t ds = data_segment();
  exec_block = ExecBlock{0, near_offset(command_tail), ds, near_offset(blank_fcb), ds, near_offset(blank_fcb), ds};

  scrdump_install();
  const uint16_t error = scrdump_exec(argv[2], &exec_block);
  scrdump_remove();
  if (error != 0) {
    write_text("SCRDUMP: cannot run ");
    write_text(argv[2]);
    write_text("\r\n");
    return 1;
  }
  Regs status = {function(DOS_CHILD_STATUS), 0, 0, 0};
  dos(status, ds);
  return uint8_t(status.ax);
}
