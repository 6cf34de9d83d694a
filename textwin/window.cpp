// Windows: the cells under a rectangle saved in a DOS memory block when it opens and put
// back when it closes. The Window record itself is a second, small DOS block.
#include "textwin/window.h"

#include "platform/platform.h"
#include "textwin/screen.h"

const ScreenTheme SCREEN_THEME = {
    0x71,  // frame: blue on light grey
    0x70,  // body: black on light grey
    0x4F,  // alert_frame: bright white on red
    0x07,  // highlight: light grey on black
    0x4F,  // alert_body: bright white on red
    0xF0,  // busy_body: black on light grey, blinking
};

namespace {

// Layout of the Window record at segment:0000.
const uint16_t WINDOW_TOP = 0;
const uint16_t WINDOW_LEFT = 2;
const uint16_t WINDOW_BOTTOM = 4;
const uint16_t WINDOW_RIGHT = 6;
const uint16_t WINDOW_CELLS = 8;  // segment of the cell buffer
const uint16_t WINDOW_RECORD_SIZE = 10;

const uint8_t BLANK = 0x20;
const uint8_t EXIT_NO_MEMORY = 1;

int16_t field(Window window, uint16_t offset) { return int16_t(mem_read16(window, offset)); }

uint16_t allocate_or_exit(uint16_t size) {
  const uint16_t block = far_alloc(size);
  if (block == 0) {
    write_text("Not enough memory to open window\n");
    exit_process(EXIT_NO_MEMORY);
  }
  return block;
}

Window open(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t paint, int16_t fill_attribute,
            int16_t frame_style, int16_t frame_attribute) {
  const Window window = allocate_or_exit(WINDOW_RECORD_SIZE);
  mem_write16(window, WINDOW_TOP, uint16_t(top));
  mem_write16(window, WINDOW_LEFT, uint16_t(left));
  mem_write16(window, WINDOW_BOTTOM, uint16_t(bottom));
  mem_write16(window, WINDOW_RIGHT, uint16_t(right));

  const uint16_t cell_bytes = uint16_t(uint16_t(bottom - top + 1) * uint16_t(right - left + 1) * 2);
  const uint16_t cells = allocate_or_exit(cell_bytes);
  mem_write16(window, WINDOW_CELLS, cells);
  save_rect(top, left, bottom, right, cells);

  if (paint != 0) {
    fill_rect(top, left, bottom, right, BLANK, fill_attribute);
    if (frame_style != FRAME_NONE) draw_box(top, left, bottom, right, frame_style, frame_attribute);
  }
  return window;
}

void release(Window window) {
  far_free(uint16_t(field(window, WINDOW_CELLS)));
  far_free(window);
}

}  // namespace

Window open_window(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t paint) {
  // The save-only window. Should a caller paint with this form, the blanks take attribute 0
  // and no frame is drawn, rather than whatever an absent argument would have held.
  return open(top, left, bottom, right, paint, 0, FRAME_NONE, 0);
}

Window open_window(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t paint,
                   int16_t fill_attribute, int16_t frame_style) {
  // Meant for FRAME_NONE; a frame asked for without its attribute takes the body's.
  return open(top, left, bottom, right, paint, fill_attribute, frame_style, fill_attribute);
}

Window open_window(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t paint,
                   int16_t fill_attribute, int16_t frame_style, int16_t frame_attribute) {
  return open(top, left, bottom, right, paint, fill_attribute, frame_style, frame_attribute);
}

Window close_window(Window window) {
  if (window == NO_WINDOW) return NO_WINDOW;
  restore_rect(field(window, WINDOW_TOP), field(window, WINDOW_LEFT), field(window, WINDOW_BOTTOM),
               field(window, WINDOW_RIGHT), uint16_t(field(window, WINDOW_CELLS)));
  release(window);
  return NO_WINDOW;
}

Window discard_window(Window window) {
  if (window == NO_WINDOW) return NO_WINDOW;
  release(window);
  return NO_WINDOW;
}
