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
  COLOURS_IN_PROGRESS,  // "BIOS update in progress..": red on light grey, blinking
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

// The rectangle of the procedure's pop-up windows in the lower right of the screen, and the
// column their lines are centred on.
const int16_t POPUP_TOP = 14;
const int16_t POPUP_LEFT = 47;
const int16_t POPUP_BOTTOM = 24;
const int16_t POPUP_RIGHT = 75;
const int16_t POPUP_CENTRE = 61;

// A message in the pop-up rectangle.
template <uint16_t N>
constexpr MessageWindow popup(MessageColours colours, const MessageLine (&lines)[N]) {
  return {POPUP_TOP, POPUP_LEFT, POPUP_BOTTOM, POPUP_RIGHT, POPUP_CENTRE, colours, lines, N};
}

// "Loading File(s)...", shown while the directory is searched and while a file is read.
extern const MessageWindow LOADING_FILES;

// Opens the window painted with its frame and writes its lines.
Window open_message(const MessageWindow& message);
// Writes the lines of a message into a window already open over its rectangle.
void write_message_lines(const MessageWindow& message);

void sound_bell();

// Waits for y, Y, n or N; every other character sounds the bell. True for y or Y.
bool read_yes_no();

#endif
