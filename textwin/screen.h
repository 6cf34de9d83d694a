// Direct access to the 80 x 25 colour text screen at B800h: rectangles of cells, frames,
// strings, and keystrokes from the BIOS. Rows and columns count from 1.
#ifndef ROMFLASH_TEXTWIN_SCREEN_H
#define ROMFLASH_TEXTWIN_SCREEN_H

#include <stdint.h>

// Frame styles.
const int16_t FRAME_DOUBLE = 0;
const int16_t FRAME_SINGLE = 1;  // as is every value other than FRAME_DOUBLE
const int16_t FRAME_NONE = 2;    // only open_window gives this value a meaning: no frame

// Key codes: a character's code, or 256 + scan code for keys without a character.
const int16_t KEY_ENTER = 13;
const int16_t KEY_ESC = 27;
const int16_t KEY_F1 = 256 + 0x3B;
const int16_t KEY_UP = 256 + 0x48;
const int16_t KEY_DOWN = 256 + 0x50;

void fill_rect(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t ch, int16_t attribute);
void set_rect_attr(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t attribute);
// The cell buffer is a DOS memory block (segment:0000) of rows x columns x 2 bytes, laid out
// exactly as the text buffer: character, attribute, row after row.
void save_rect(int16_t top, int16_t left, int16_t bottom, int16_t right, uint16_t cells_segment);
void restore_rect(int16_t top, int16_t left, int16_t bottom, int16_t right, uint16_t cells_segment);
void draw_hline(int16_t row, int16_t column, int16_t length, int16_t style, int16_t attribute);
void draw_box(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t style, int16_t attribute);
void put_string(int16_t row, int16_t column, const char* text);
int16_t read_key();

#endif
