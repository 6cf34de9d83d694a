// Cells of the colour text screen written and read straight in the text buffer, one
// contiguous run of cells per row, and keystrokes from the BIOS keyboard service.
#include "textwin/screen.h"

#include "platform/platform.h"

namespace {

const uint16_t TEXT_SEGMENT = 0xB800;  // colour text buffer, 80 x 25 cells of character + attribute
const uint16_t ROW_BYTES = 160;        // 80 cells of two bytes
const uint16_t CELL_BYTES = 2;

// BIOS keyboard service (INT 16h) functions.
const uint16_t KEYBOARD_READ = 0x0000;   // AH 00h: wait for a keystroke, AL character, AH scan code
const uint16_t KEYBOARD_STATUS = 0x0100;  // AH 01h: ZF clear when a keystroke is waiting
const int16_t EXTENDED_KEY_BASE = 256;    // key code of a keystroke without character: 256 + scan

// Code page 437 line characters of a frame.
struct FramePieces {
  uint8_t top_left;
  uint8_t horizontal;
  uint8_t top_right;
  uint8_t vertical;
  uint8_t bottom_left;
  uint8_t bottom_right;
};
const FramePieces DOUBLE_FRAME = {0xC9, 0xCD, 0xBB, 0xBA, 0xC8, 0xBC};  // ╔ ═ ╗ ║ ╚ ╝
const FramePieces SINGLE_FRAME = {0xDA, 0xC4, 0xBF, 0xB3, 0xC0, 0xD9};  // ┌ ─ ┐ │ └ ┘

const FramePieces& frame_pieces(int16_t style) { return style == FRAME_DOUBLE ? DOUBLE_FRAME : SINGLE_FRAME; }

// Byte offset of a cell's character byte; the attribute byte follows it.
uint16_t cell_offset(int16_t row, int16_t column) {
  return uint16_t(uint16_t(row - 1) * ROW_BYTES + uint16_t(column - 1) * CELL_BYTES);
}

uint16_t cell_word(int16_t ch, int16_t attribute) { return uint16_t(uint8_t(ch) | uint16_t(uint8_t(attribute)) << 8); }

void put_cell(int16_t row, int16_t column, int16_t ch, int16_t attribute) {
  mem_write16(TEXT_SEGMENT, cell_offset(row, column), cell_word(ch, attribute));
}

uint16_t run_length(int16_t left, int16_t right) { return uint16_t(right - left + 1); }

}  // namespace

void fill_rect(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t ch, int16_t attribute) {
  const uint16_t word = cell_word(ch, attribute);
  const uint16_t cells = run_length(left, right);
  uint16_t row_start = cell_offset(top, left);
  for (int16_t row = top; row <= bottom; ++row) {
    for (uint16_t i = 0; i < cells; ++i) mem_write16(TEXT_SEGMENT, uint16_t(row_start + i * CELL_BYTES), word);
    row_start = uint16_t(row_start + ROW_BYTES);
  }
}

void set_rect_attr(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t attribute) {
  const uint16_t cells = run_length(left, right);
  uint16_t row_start = cell_offset(top, left);
  for (int16_t row = top; row <= bottom; ++row) {
    for (uint16_t i = 0; i < cells; ++i)
      mem_write(TEXT_SEGMENT, uint16_t(row_start + i * CELL_BYTES + 1), uint8_t(attribute));
    row_start = uint16_t(row_start + ROW_BYTES);
  }
}

void save_rect(int16_t top, int16_t left, int16_t bottom, int16_t right, uint16_t cells_segment) {
  const uint16_t cells = run_length(left, right);
  uint16_t row_start = cell_offset(top, left);
  uint16_t out = 0;
  for (int16_t row = top; row <= bottom; ++row) {
    for (uint16_t i = 0; i < cells; ++i) {
      mem_write16(cells_segment, out, mem_read16(TEXT_SEGMENT, uint16_t(row_start + i * CELL_BYTES)));
      out = uint16_t(out + CELL_BYTES);
    }
    row_start = uint16_t(row_start + ROW_BYTES);
  }
}

void restore_rect(int16_t top, int16_t left, int16_t bottom, int16_t right, uint16_t cells_segment) {
  const uint16_t cells = run_length(left, right);
  uint16_t row_start = cell_offset(top, left);
  uint16_t in = 0;
  for (int16_t row = top; row <= bottom; ++row) {
    for (uint16_t i = 0; i < cells; ++i) {
      mem_write16(TEXT_SEGMENT, uint16_t(row_start + i * CELL_BYTES), mem_read16(cells_segment, in));
      in = uint16_t(in + CELL_BYTES);
    }
    row_start = uint16_t(row_start + ROW_BYTES);
  }
}

void draw_hline(int16_t row, int16_t column, int16_t length, int16_t style, int16_t attribute) {
  const uint8_t line = frame_pieces(style).horizontal;
  for (int16_t i = 0; i < length; ++i) put_cell(row, int16_t(column + i), line, attribute);
}

void draw_box(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t style, int16_t attribute) {
  const FramePieces& p = frame_pieces(style);
  const int16_t inner = int16_t(right - left - 1);

  put_cell(top, left, p.top_left, attribute);
  draw_hline(top, int16_t(left + 1), inner, style, attribute);
  put_cell(top, right, p.top_right, attribute);

  for (int16_t row = int16_t(top + 1); row <= bottom - 1; ++row) {
    put_cell(row, left, p.vertical, attribute);
    put_cell(row, right, p.vertical, attribute);
  }

  put_cell(bottom, left, p.bottom_left, attribute);
  draw_hline(bottom, int16_t(left + 1), inner, style, attribute);
  put_cell(bottom, right, p.bottom_right, attribute);
}

void put_string(int16_t row, int16_t column, const char* text) {
  // No clipping: a text past column 80 runs on into the next row, as the buffer lies.
  uint16_t offset = cell_offset(row, column);
  for (uint16_t i = 0; text[i] != 0; ++i) {
    mem_write(TEXT_SEGMENT, offset, uint8_t(text[i]));
    offset = uint16_t(offset + CELL_BYTES);
  }
}

int16_t read_key() {
  BiosRegs regs;
  do {
    regs = BiosRegs{KEYBOARD_STATUS, 0, 0, 0, 0};
    bios_keyboard(regs);
  } while (regs.flags & FLAG_ZERO);

  regs = BiosRegs{KEYBOARD_READ, 0, 0, 0, 0};
  bios_keyboard(regs);
  const uint8_t ch = uint8_t(regs.ax);
  const uint8_t scan = uint8_t(regs.ax >> 8);
  if (ch != 0) return int16_t(ch);
  return int16_t(EXTENDED_KEY_BASE + scan);
}
