// The procedure's message windows: fixed lines centred on one column of a framed window in
// the normal, busy or alert colours, the bell, and the key prompts.
#ifndef ROMFLASH_UPDATE_SCREENS_H
#define ROMFLASH_UPDATE_SCREENS_H

#include <stdint.h>

#include "textwin/window.h"

enum MessageColours {
  COLOURS_NORMAL,  // prompts, confirmation, successful result
  COLOURS_BUSY,    // "Loading File(s)..."
  COLOURS_ALERT,   // errors and warnings
};

struct MessageLine {
  int16_t row;
  const char* text;
};

struct MessageWindow {
  int16_t top, left, bottom, right;
  int16_t centre;  // column the lines are centred on
  MessageColours colours;
  const MessageLine* lines;
  uint16_t line_count;
};

template <typename T, uint16_t N>
constexpr uint16_t count_of(const T (&)[N]) {
  return N;
}

// The rectangle of the procedure's pop-up windows in the lower right of the screen, and the
// column their lines are centred on.
const int16_t POPUP_TOP = 14;
const int16_t POPUP_LEFT = 47;
const int16_t POPUP_BOTTOM = 24;
const int16_t POPUP_RIGHT = 75;
const int16_t POPUP_CENTRE = 61;

// Opens the window painted with its frame and writes its lines.
Window open_message(const MessageWindow& message);

void sound_bell();

// Waits for y, Y, n or N; every other character sounds the bell. True for y or Y.
bool read_yes_no();

#endif
