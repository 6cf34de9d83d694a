// DOSTEST.EXE: exercises the real-mode primitives on a real (or emulated) PC with DOS. Each
// check prints "ok NAME" or "FAIL NAME: detail"; the exit status is the number of failures.
// tests/dos runs it under DOSBox with a diskette image in A: whose files are listed below.
//
//   DOSTEST ALL      every check that needs no keys (run from A:\, where the fixture is)
//   DOSTEST KEYS     keyboard checks; expects the keys "k", Up, Enter waiting in the buffer
//   DOSTEST ARGS ... prints argc and each argument in brackets
//   DOSTEST RET n    returns n from program_main
//   DOSTEST QUIT n   ends through exit_process(n)
#include <stddef.h>

#include "platform/dos/dos_image.h"
#include "platform/platform.h"

extern "C" {
void* memcpy(void* destination, const void* source, size_t count);
void* memmove(void* destination, const void* source, size_t count);
void* memset(void* destination, int value, size_t count);
int memcmp(const void* a, const void* b, size_t count);
}

namespace {

// ---- Fixture on the diskette (made by tests/dos/run_selftest.py) ------------------------
// Normal files hold fixture_byte(position); RO.DAT is read-only, HID.DAT hidden, SYS.DAT
// system, DIR.DAT a directory, NOTE.TXT does not match *.DAT.
struct ExpectedFile {
  const char* name;
  uint32_t size;
  bool read_only;
};
const ExpectedFile FOUND_BY_DEFAULT_MASK[] = {
    {"ONE.DAT", 1000, false},
    {"TWO.DAT", 70000, false},
    {"RO.DAT", 10, true},
    {"EMPTY.DAT", 0, false},
};
const uint16_t FOUND_COUNT = sizeof(FOUND_BY_DEFAULT_MASK) / sizeof(FOUND_BY_DEFAULT_MASK[0]);

uint8_t fixture_byte(uint32_t i) { return uint8_t(i * 7 + 3 + (i >> 8) * 5 + (i >> 16) * 11); }

// ---- Machine facts used by the checks ----------------------------------------------------
const uint16_t TEXT_SEGMENT = 0xB800;
const uint16_t BDA_SEGMENT = 0x0040;
const uint16_t BDA_VIDEO_MODE = 0x0049;
const uint16_t BDA_TIMER_TICKS = 0x006C;
const uint16_t TEXT_CELLS = 80 * 25;
const uint16_t BLANK_CELL = 0x0720;  // space, light grey on black
const uint16_t PIC1_MASK = 0x21;     // master interrupt controller mask register
const uint16_t CRTC_INDEX = 0x3D4;   // colour CRTC index / data
const uint16_t CRTC_DATA = 0x3D5;
const uint8_t CRTC_CURSOR_LOW = 0x0F;
const uint8_t DOS_ERROR_NO_MORE_FILES = 18;

// ---- Output ------------------------------------------------------------------------------
uint16_t failures;

void put_number(uint32_t value, uint8_t base) {
  char digits[12];
  uint16_t n = 0;
  do {
    uint8_t d = uint8_t(value % base);
    digits[n++] = char(d < 10 ? '0' + d : 'A' + d - 10);
    value /= base;
  } while (value != 0);
  while (n > 0) write_char(uint8_t(digits[--n]));
}

void put_line(const char* text) {
  write_text(text);
  write_text("\r\n");
}

// Reports one check; `detail` and the two values are shown only on failure.
bool check(bool passed, const char* name, const char* detail = "", uint32_t got = 0, uint32_t want = 0) {
  if (passed) {
    write_text("ok ");
    put_line(name);
    return true;
  }
  ++failures;
  write_text("FAIL ");
  write_text(name);
  write_text(": ");
  write_text(detail);
  write_text(" got ");
  put_number(got, 16);
  write_text("h want ");
  put_number(want, 16);
  put_line("h");
  return false;
}

bool check_equal(uint32_t got, uint32_t want, const char* name, const char* detail) {
  return check(got == want, name, detail, got, want);
}

// ---- Processor state the compiled code relies on ----------------------------------------
uint16_t data_segment() {
  uint16_t s;
  asm volatile("movw %%ds, %w0" : "=r"(s));
  return s;
}

// DS, ES and SS must all still be the data group, and the upper half of ESP zero.
void check_registers(const char* name) {
  uint16_t ds, es, ss;
  uint32_t esp;
  asm volatile("movw %%ds, %w0\n\tmovw %%es, %w1\n\tmovw %%ss, %w2\n\tmovl %%esp, %3"
               : "=r"(ds), "=r"(es), "=r"(ss), "=r"(esp));
  bool passed = ds == ss && es == ss && (esp >> 16) == 0;
  check(passed, name, "DS/ES/SS or ESP upper half", uint32_t(ds) << 16 | es, uint32_t(ss) << 16 | ss);
}

uint16_t near_offset(const void* p) { return uint16_t(reinterpret_cast<uintptr_t>(p)); }

// Left non-zero at the end of every run: the next run must find it zero again.
uint8_t bss_probe[64];

// ---- Checks ------------------------------------------------------------------------------
void check_start_state() {
  bool clean = true;
  for (uint8_t b : bss_probe) clean = clean && b == 0;
  check(clean, "bss zeroed at start");
  // The start-up code's processor probe loads test patterns into FLAGS: the interrupt flag
  // must be back as DOS started the program, on.
  check((flags_save() & FLAG_INTERRUPT) != 0, "interrupts on at start");
  check_registers("start-up registers");
}

void check_runtime_functions() {
  char buffer[16];
  memcpy(buffer, "0123456789ABCDEF", 16);
  memmove(buffer + 2, buffer, 10);  // destination above source, overlapping
  bool up = memcmp(buffer, "010123456789CDEF", 16) == 0;
  memmove(buffer, buffer + 2, 10);  // destination below source, overlapping
  bool down = memcmp(buffer, "012345678989CDEF", 16) == 0;
  check(up && down, "memmove with overlap");
  memset(buffer + 4, 'x', 3);
  check(memcmp(buffer, "0123xxx789", 10) == 0 && buffer[10] == '8', "memset bounds");
  check(memcmp("ab", "ac", 2) < 0 && memcmp("b", "a", 1) > 0 && memcmp("\xFF", "\x01", 1) > 0,
        "memcmp order (unsigned)");
  struct Big {
    uint8_t bytes[200];
  };
  static Big from, to;
  for (uint16_t i = 0; i < 200; ++i) from.bytes[i] = uint8_t(i);
  to = from;  // the compiler's own block copy
  check(to.bytes[0] == 0 && to.bytes[199] == 199 && to.bytes[100] == 100, "structure copy");
}

void check_flags() {
  interrupts_off();
  CpuFlags off = flags_save();
  interrupts_on();
  CpuFlags on = flags_save();
  check((off & FLAG_INTERRUPT) == 0 && (on & FLAG_INTERRUPT) != 0, "interrupts_off/on and flags_save");
  interrupts_off();
  flags_restore(on);
  bool restored_on = (flags_save() & FLAG_INTERRUPT) != 0;
  flags_restore(off);
  bool restored_off = (flags_save() & FLAG_INTERRUPT) == 0;
  interrupts_on();
  check(restored_on && restored_off, "flags_restore brings back the interrupt state");

  uint16_t ticks = mem_read16(BDA_SEGMENT, BDA_TIMER_TICKS);
  for (uint16_t i = 0; i < 40 && mem_read16(BDA_SEGMENT, BDA_TIMER_TICKS) == ticks; ++i) halt_processor();
  check(mem_read16(BDA_SEGMENT, BDA_TIMER_TICKS) != ticks, "halt_processor resumes on the timer interrupt");
  cache_invalidate();
  check_registers("registers after flags, halt and invd");
}

void check_ports() {
  interrupts_off();
  uint8_t mask = port_read(PIC1_MASK);
  port_write(PIC1_MASK, uint8_t(mask ^ 0x80));
  io_delay();
  uint8_t changed = port_read(PIC1_MASK);
  port_write(PIC1_MASK, mask);
  io_delay();
  uint8_t back = port_read(PIC1_MASK);
  interrupts_on();
  check(changed == uint8_t(mask ^ 0x80) && back == mask, "port_write/port_read at 21h", "mask", changed,
        uint8_t(mask ^ 0x80));

  port_write(CRTC_INDEX, CRTC_CURSOR_LOW);
  uint8_t cursor_low = port_read(CRTC_DATA);
  port_write(CRTC_DATA, 0x55);
  uint8_t written = port_read(CRTC_DATA);
  port_write(CRTC_DATA, cursor_low);
  check_equal(written, 0x55, "port_write/port_read above FFh (CRTC 3D4h/3D5h)", "cursor low");
}

void bios_read_cell(uint8_t row, uint8_t column, uint16_t& cell) {
  BiosRegs regs = {0x0200, 0x0000, 0, uint16_t(row << 8 | column), 0};  // set cursor, page 0
  bios_video(regs);
  regs = BiosRegs{0x0800, 0x0000, 0, 0, 0};  // read character and attribute at the cursor
  bios_video(regs);
  cell = uint16_t(regs.ax);
}

void check_screen() {
  set_text_mode();
  BiosRegs mode = {0x0F00, 0, 0, 0, 0};
  bios_video(mode);
  check(mem_read(BDA_SEGMENT, BDA_VIDEO_MODE) == 3 && (mode.ax & 0xFF) == 3 && (mode.ax >> 8) == 80,
        "set_text_mode: mode 3, 80 columns", "INT 10h 0Fh", mode.ax, 0x5003);
  check_equal(mem_read16(TEXT_SEGMENT, 2 * (TEXT_CELLS - 1)), BLANK_CELL, "set_text_mode clears", "last cell");

  mem_write16(TEXT_SEGMENT, 0, 0x1F41);
  mem_write32(TEXT_SEGMENT, 4, 0x4E424F43);
  mem_write(TEXT_SEGMENT, 2 * 80, 'Q');  // row 1, column 0
  mem_write(TEXT_SEGMENT, 2 * 80 + 1, 0x2A);
  uint16_t c0, c2, c3, r1;
  bios_read_cell(0, 0, c0);
  bios_read_cell(0, 2, c2);
  bios_read_cell(0, 3, c3);
  bios_read_cell(1, 0, r1);
  check(c0 == 0x1F41 && c2 == 0x4F43 && c3 == 0x4E42 && r1 == 0x2A51,
        "mem_write/16/32 reach the text buffer the BIOS reads", "cells", uint32_t(c0) << 16 | c2, 0x1F414F43);
  check(mem_read(TEXT_SEGMENT, 0) == 0x41 && mem_read(TEXT_SEGMENT, 1) == 0x1F && mem_read16(TEXT_SEGMENT, 4) == 0x4F43,
        "mem_read/mem_read16 from B800h");
  check_equal(mem_read16(0xB000, 0x8000), 0x1F41, "segment * 16 + offset (B000:8000 = B800:0000)", "cell");

  exchange_byte(TEXT_SEGMENT, 8, 'X');
  check_equal(mem_read(TEXT_SEGMENT, 8), 'X', "exchange_byte in the text buffer", "byte");

  for (uint16_t i = 0; i < TEXT_CELLS; ++i) mem_write16(TEXT_SEGMENT, uint16_t(2 * i), 0x4E5A);
  clear_screen();
  uint16_t not_blank = 0;
  for (uint16_t i = 0; i < TEXT_CELLS; ++i) not_blank += mem_read16(TEXT_SEGMENT, uint16_t(2 * i)) != BLANK_CELL;
  check_equal(not_blank, 0, "clear_screen blanks all 25 rows", "cells not blank");

  cursor_off();
  BiosRegs cursor = {0x0300, 0x0000, 0, 0, 0};  // cursor position and shape, page 0
  bios_video(cursor);
  check_equal(cursor.cx, 0x2000, "cursor_off", "cursor shape");
  check_registers("registers after video services");
}

// A far block at a segment other than DS, with a near variable at the same offset: a write
// that lost its segment override would land in the variable.
uint8_t near_twin[32];

void check_far_memory() {
  uint16_t program_end = uint16_t(data_segment() + (near_offset(__stack_top) + 15) / 16);
  const uint16_t PIECE_SIZES[] = {8192, 57344, 57344, 8192};
  uint16_t blocks[4];
  bool all = true;
  for (uint16_t i = 0; i < 4; ++i) {
    blocks[i] = far_alloc(PIECE_SIZES[i]);
    all = all && blocks[i] != 0;
  }
  check(all, "far_alloc of 8 + 56 + 56 + 8 KiB");
  if (!all) return;

  bool apart = true;
  for (uint16_t i = 0; i < 4; ++i) {
    uint32_t start_i = blocks[i], end_i = start_i + PIECE_SIZES[i] / 16;
    apart = apart && start_i >= program_end;
    for (uint16_t j = 0; j < 4; ++j) {
      uint32_t start_j = blocks[j];
      if (j != i) apart = apart && (start_j >= end_i || start_j + PIECE_SIZES[j] / 16 <= start_i);
    }
  }
  check(apart, "blocks lie above the program and apart from each other");

  for (uint16_t i = 0; i < 4; ++i) {
    mem_write(blocks[i], 0, uint8_t(0x10 + i));
    mem_write(blocks[i], uint16_t(PIECE_SIZES[i] - 1), uint8_t(0x20 + i));
  }
  bool kept = true;
  for (uint16_t i = 0; i < 4; ++i) {
    kept = kept && mem_read(blocks[i], 0) == 0x10 + i && mem_read(blocks[i], uint16_t(PIECE_SIZES[i] - 1)) == 0x20 + i;
  }
  check(kept, "first and last byte of every block hold their values");

  uint16_t twin = near_offset(near_twin);
  memset(near_twin, 0x11, sizeof near_twin);
  mem_write(blocks[1], twin, 0x22);
  mem_write16(blocks[1], uint16_t(twin + 2), 0x3333);
  mem_write32(blocks[1], uint16_t(twin + 4), 0x44444444);
  exchange_byte(blocks[1], uint16_t(twin + 8), 0x5A);
  bool far_ok = mem_read(blocks[1], twin) == 0x22 && mem_read16(blocks[1], uint16_t(twin + 2)) == 0x3333 &&
                mem_read16(blocks[1], uint16_t(twin + 6)) == 0x4444 && mem_read(blocks[1], uint16_t(twin + 8)) == 0x5A;
  bool near_untouched = near_twin[0] == 0x11 && near_twin[2] == 0x11 && near_twin[4] == 0x11 && near_twin[8] == 0x11;
  check(far_ok && near_untouched, "far writes and exchange_byte go through the segment, not DS");

  for (uint16_t i = 0; i < 4; ++i) far_free(blocks[i]);
  far_free(0);
  check_registers("registers after far_alloc/far_free");

  // Exhaust memory in 64 KiB steps, give it all back, and the big block is there again.
  uint16_t taken[16];
  uint16_t n = 0;
  while (n < 16 && (taken[n] = far_alloc(0xFFF0)) != 0) ++n;
  bool exhausted = n < 16 && n > 0;
  bool none_left = far_alloc(0xFFF0) == 0;
  while (n > 0) far_free(taken[--n]);
  uint16_t again = far_alloc(57344);
  check(exhausted && none_left && again != 0, "far_alloc gives 0 when memory runs out; far_free returns it");
  far_free(again);
}

void check_find() {
  FindRecord record;
  bool seen[FOUND_COUNT] = {};
  uint16_t found = 0, unexpected = 0, wrong = 0;
  for (int16_t status = find_first("*.DAT", 0, &record); status == 0; status = find_next(&record)) {
    ++found;
    const char* name = find_record_name(record);
    uint16_t i = 0;
    while (i < FOUND_COUNT && str_compare_n(name, FOUND_BY_DEFAULT_MASK[i].name, 13) != 0) ++i;
    if (i == FOUND_COUNT || seen[i]) {
      ++unexpected;
      write_text("  unexpected: ");
      put_line(name);
      continue;
    }
    seen[i] = true;
    uint32_t size = uint32_t(record.bytes[FIND_SIZE_OFFSET]) | uint32_t(record.bytes[FIND_SIZE_OFFSET + 1]) << 8 |
                    uint32_t(record.bytes[FIND_SIZE_OFFSET + 2]) << 16 |
                    uint32_t(record.bytes[FIND_SIZE_OFFSET + 3]) << 24;
    bool read_only = (record.bytes[FIND_ATTRIBUTE_OFFSET] & 0x01) != 0;
    if (size != FOUND_BY_DEFAULT_MASK[i].size || read_only != FOUND_BY_DEFAULT_MASK[i].read_only) ++wrong;
  }
  check(found == FOUND_COUNT && unexpected == 0, "find_first/next *.DAT, mask 0: normal, read-only only", "count",
        found, FOUND_COUNT);
  check_equal(wrong, 0, "find record size and attribute", "mismatches");
  int16_t none = find_first("*.XYZ", 0, &record);
  check(none != 0, "find_first with no match fails");

  find_first("*.DAT", 0, &record);
  int16_t last = 0;
  for (uint16_t i = 0; i < 10 && last == 0; ++i) last = find_next(&record);
  check_equal(uint16_t(last), DOS_ERROR_NO_MORE_FILES, "find_next after the last file", "DOS error");
  check_registers("registers after find");
}

bool buffer_matches(const uint8_t* buffer, uint16_t count, uint32_t position) {
  for (uint16_t i = 0; i < count; ++i) {
    if (buffer[i] != fixture_byte(position + i)) return false;
  }
  return true;
}

bool far_matches(uint16_t segment, uint16_t count, uint32_t position) {
  for (uint16_t i = 0; i < count; ++i) {
    if (mem_read(segment, i) != fixture_byte(position + i)) return false;
  }
  return true;
}

void check_files() {
  check(open_for_reading("NOPE.DAT") == NO_STREAM, "open_for_reading of a missing file");

  uint8_t buffer[100];
  Stream one = open_for_reading("ONE.DAT");
  check(one != NO_STREAM, "open_for_reading ONE.DAT");
  if (one == NO_STREAM) return;
  uint16_t got = read_bytes(one, buffer, 100);
  check(got == 100 && buffer_matches(buffer, 100, 0), "read_bytes into a near buffer", "count", got, 100);
  uint16_t block = far_alloc(57344);
  if (!check(block != 0, "far_alloc for the file checks")) return;  // never read into segment 0
  got = read_bytes_far(one, block, 0, 2000);
  check(got == 900 && far_matches(block, 900, 100), "read_bytes_far, short only at the end", "count", got, 900);
  check_equal(read_bytes(one, buffer, 10), 0, "read at the end delivers nothing", "count");
  close_stream(one);

  Stream two = open_for_reading("TWO.DAT");
  got = read_bytes_far(two, block, 0, 57344);
  check(got == 57344 && far_matches(block, 57344, 0), "read_bytes_far of 56 KiB", "count", got, 57344);
  check(seek_to(two, 65530) == 0, "seek_to beyond 64 KiB");
  got = read_bytes(two, buffer, 20);
  check(got == 20 && buffer_matches(buffer, 20, 65530), "read after seek_to 65530", "count", got, 20);
  seek_to(two, 69990);
  check_equal(read_bytes(two, buffer, 100), 10, "read across the end after seek", "count");
  check(seek_to(two, 70100) == 0 && read_bytes(two, buffer, 10) == 0, "seek_to past the end, then nothing to read");
  close_stream(two);

  Stream read_only = open_for_reading("RO.DAT");
  got = read_bytes(read_only, buffer, 100);
  check(read_only != NO_STREAM && got == 10 && buffer_matches(buffer, 10, 0), "read-only file opens and reads");
  close_stream(read_only);
  far_free(block);
  check_registers("registers after file services");
}

void check_bios_system() {
  BiosRegs config = {0xC000, 0, 0, 0, 0};  // system configuration: ES:BX = table, carry clear
  bios_system(config);
  BiosRegs unknown = {0xC900, 0, 0, 0, 0};  // not provided by DOSBox: carry set, AH = 86h
  bios_system(unknown);
  check((config.flags & FLAG_CARRY) == 0 && (unknown.flags & FLAG_CARRY) != 0 && (unknown.ax >> 8) == 0x86,
        "bios_system returns the carry flag", "flags", uint32_t(config.flags) << 16 | unknown.flags, 0x0001);
  check_registers("registers after INT 15h (which changes ES)");
}

// The keys fed by KEYFEED before this run: "k", Up, Enter.
void check_keys() {
  BiosRegs peek = {0x0100, 0, 0, 0, 0};
  bios_keyboard(peek);
  check((peek.flags & FLAG_ZERO) == 0 && peek.ax == 0x256B, "bios_keyboard 01h sees the key", "AX", peek.ax, 0x256B);
  BiosRegs take = {0x0000, 0, 0, 0, 0};
  if ((peek.flags & FLAG_ZERO) == 0) bios_keyboard(take);
  check_equal(take.ax, 0x256B, "bios_keyboard 00h takes it", "AX");

  // Never block: read_char only while the BIOS says a key is waiting. The last key is read
  // with interrupts masked, as the program does once the flash run has begun.
  uint8_t chars[3] = {0xEE, 0xEE, 0xEE};
  bool stayed_masked = true;
  for (uint16_t i = 0; i < 3; ++i) {
    if (i == 2) interrupts_off();
    BiosRegs p = {0x0100, 0, 0, 0, 0};
    bios_keyboard(p);
    if ((p.flags & FLAG_ZERO) == 0) chars[i] = read_char();
    if (i == 2) {
      write_char(' ');
      stayed_masked = (flags_save() & FLAG_INTERRUPT) == 0;
      interrupts_on();
      put_line("");
    }
  }
  check(chars[0] == 0x00 && chars[1] == 0x48, "read_char: extended key gives 00h, then its scan code", "chars",
        uint32_t(chars[0]) << 8 | chars[1], 0x0048);
  check_equal(chars[2], 0x0D, "read_char with interrupts masked: Enter", "char");
  check(stayed_masked, "BIOS and DOS services leave interrupts masked");
  BiosRegs empty = {0x0100, 0, 0, 0, 0};
  bios_keyboard(empty);
  check((empty.flags & FLAG_ZERO) != 0, "bios_keyboard 01h: buffer empty", "flags", empty.flags, FLAG_ZERO);
  check_registers("registers after keyboard services");
}

uint8_t parse_number(const char* text) {
  uint8_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = uint8_t(value * 10 + (*text - '0'));
  return value;
}

bool is_command(const char* argument, const char* command) {
  return str_compare_n_nocase(argument, command, 8) == 0;
}

}  // namespace

extern "C" int program_main(int argc, const char* const* argv) {
  const char* command = argc > 1 ? argv[1] : "";
  if (is_command(command, "ARGS")) {
    write_text("argc ");
    put_number(uint32_t(argc), 10);
    put_line("");
    for (int i = 0; i <= argc; ++i) {
      write_text("argv ");
      put_number(uint32_t(i), 10);
      if (argv[i] == nullptr) {
        put_line(" null");
        continue;
      }
      write_text(" [");
      write_text(argv[i]);
      put_line("]");
    }
    return 0;
  }
  if (is_command(command, "RET") && argc > 2) return parse_number(argv[2]);
  if (is_command(command, "QUIT") && argc > 2) {
    put_line("quitting");
    exit_process(parse_number(argv[2]));
  }

  check_start_state();
  if (is_command(command, "ALL")) {
    check_runtime_functions();
    check_flags();
    check_ports();
    check_screen();
    check_far_memory();
    check_find();
    check_files();
    check_bios_system();
  } else if (is_command(command, "KEYS")) {
    check_keys();
  } else {
    check(false, "known command");
  }
  memset(bss_probe, 0xA5, sizeof bss_probe);
  write_text("failures ");
  put_number(failures, 10);
  put_line("");
  return failures;
}
