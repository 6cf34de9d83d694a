// The hardware text cursor on display page 0, through the BIOS video services, and centred
// text lines.
#ifndef ROMFLASH_TEXTWIN_CURSOR_H
#define ROMFLASH_TEXTWIN_CURSOR_H

#include <stdint.h>

void get_cursor(int16_t* row, int16_t* column, int16_t* start_line, int16_t* end_line);
void set_cursor_position(int16_t row, int16_t column);
void hide_cursor();
void show_cursor();
// Writes the text so that it is centred on the column (an even length leans left).
void put_centered(int16_t row, int16_t centre, const char* text);

#endif
