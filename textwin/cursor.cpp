// The hardware cursor of display page 0 through the BIOS video services, and centred text.
// The cursor's shape is remembered the first time the library hides or shows it, so that it
// can always be given back as the user had it.
#include "textwin/cursor.h"

#include "platform/platform.h"
#include "textwin/screen.h"

// Start and end scan line of the cursor as first seen; NO_SHAPE until then.
const uint16_t NO_SHAPE = 0xFFFF;
uint16_t saved_cursor_start = NO_SHAPE;
uint16_t saved_cursor_end = NO_SHAPE;

namespace {

// BIOS video service (INT 10h) functions, in AH.
const uint16_t VIDEO_SET_CURSOR_TYPE = 0x0100;      // CH start, CL end scan line
const uint16_t VIDEO_SET_CURSOR_POSITION = 0x0200;  // BH page, DH row, DL column (from 0)
const uint16_t VIDEO_READ_CURSOR = 0x0300;          // BH page -> CH/CL shape, DH/DL position
const uint16_t DISPLAY_PAGE_0 = 0x0000;             // BH = 0

// Start scan line with bit 5 set: the CRT controller does not display the cursor.
const uint16_t CURSOR_HIDDEN_SHAPE = 0x2000;

BiosRegs read_cursor() {
  BiosRegs regs = {VIDEO_READ_CURSOR, DISPLAY_PAGE_0, 0, 0, 0};
  bios_video(regs);
  return regs;
}

void set_cursor_type(uint16_t shape) {
  BiosRegs regs = {VIDEO_SET_CURSOR_TYPE, DISPLAY_PAGE_0, shape, 0, 0};
  bios_video(regs);
}

void remember_cursor_shape() {
  if (saved_cursor_start != NO_SHAPE || saved_cursor_end != NO_SHAPE) return;
  const BiosRegs regs = read_cursor();
  saved_cursor_start = uint8_t(regs.cx >> 8);
  saved_cursor_end = uint8_t(regs.cx);
}

}  // namespace

void get_cursor(int16_t* row, int16_t* column, int16_t* start_line, int16_t* end_line) {
  const BiosRegs regs = read_cursor();
  // The BIOS counts from 0; the sum is taken in 8 bits as the BIOS registers hold it.
  *row = int16_t(uint8_t(uint8_t(regs.dx >> 8) + 1));
  *column = int16_t(uint8_t(uint8_t(regs.dx) + 1));
  *start_line = int16_t(uint8_t(regs.cx >> 8));
  *end_line = int16_t(uint8_t(regs.cx));
}

void set_cursor_position(int16_t row, int16_t column) {
  const uint16_t position = uint16_t(uint8_t(row - 1) << 8 | uint8_t(column - 1));
  BiosRegs regs = {VIDEO_SET_CURSOR_POSITION, DISPLAY_PAGE_0, 0, position, 0};
  bios_video(regs);
}

void hide_cursor() {
  remember_cursor_shape();
  set_cursor_type(CURSOR_HIDDEN_SHAPE);
}

void show_cursor() {
  remember_cursor_shape();
  set_cursor_type(uint16_t(uint8_t(saved_cursor_start) << 8 | uint8_t(saved_cursor_end)));
}

void put_centered(int16_t row, int16_t centre, const char* text) {
  const int16_t length = int16_t(str_length(text));
  put_string(row, int16_t(centre - length / 2), text);
}
