// Message windows, the bell and the yes/no prompt.
#include "update/screens.h"

#include "platform/platform.h"
#include "textwin/cursor.h"
#include "textwin/screen.h"

namespace {

const uint8_t BELL = 0x07;  // sounds the speaker when written to standard output
const uint8_t IN_PROGRESS_BODY = 0xF4;  // red on light grey with the blink bit: hard to miss

const MessageLine LOADING_FILES_LINES[] = {{19, "Loading File(s)..."}};

}  // namespace

const MessageWindow LOADING_FILES = popup(COLOURS_BUSY, LOADING_FILES_LINES);

Window open_message(const MessageWindow& message) {
  uint8_t fill = SCREEN_THEME.body;
  uint8_t frame = SCREEN_THEME.frame;
  if (message.colours == COLOURS_BUSY) fill = SCREEN_THEME.busy_body;
  if (message.colours == COLOURS_IN_PROGRESS) fill = IN_PROGRESS_BODY;
  if (message.colours == COLOURS_ALERT) {
    fill = SCREEN_THEME.alert_body;
    frame = SCREEN_THEME.alert_frame;
  }
  const Window window =
      open_window(message.top, message.left, message.bottom, message.right, 1, fill, FRAME_DOUBLE, frame);
  write_message_lines(message);
  return window;
}

void write_message_lines(const MessageWindow& message) {
  for (uint16_t i = 0; i < message.line_count; ++i)
    put_centered(message.lines[i].row, message.centre, message.lines[i].text);
}

void sound_bell() { write_char(BELL); }

bool read_yes_no() {
  for (;;) {
    const uint8_t key = read_char();
    if (key == 'y' || key == 'Y') return true;
    if (key == 'n' || key == 'N') return false;
    sound_bell();
  }
}
