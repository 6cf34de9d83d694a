// Pop-up windows: a rectangle saved when opened, optionally painted with a blank body and a
// frame, and restored when closed. Windows that overlap close in reverse order of opening.
#ifndef ROMFLASH_TEXTWIN_WINDOW_H
#define ROMFLASH_TEXTWIN_WINDOW_H

#include <stdint.h>

// A window handle: the segment of the Window record, a DOS memory block. NO_WINDOW is the
// empty handle.
typedef uint16_t Window;
const Window NO_WINDOW = 0;

// The attribute bytes of the system's screens.
struct ScreenTheme {
  uint8_t frame;
  uint8_t body;
  uint8_t alert_frame;
  uint8_t highlight;
  uint8_t alert_body;
  uint8_t busy_body;
};
extern const ScreenTheme SCREEN_THEME;

// Save-only window (paint 0), painted window without a frame attribute (FRAME_NONE), and
// painted window with a frame.
Window open_window(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t paint);
Window open_window(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t paint,
                   int16_t fill_attribute, int16_t frame_style);
Window open_window(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t paint,
                   int16_t fill_attribute, int16_t frame_style, int16_t frame_attribute);
// Both return NO_WINDOW, so the caller can clear its variable in the same step.
Window close_window(Window window);
Window discard_window(Window window);

#endif
