// The pop-up selection menu: a framed list in a window, a highlight bar that is itself a
// save-only window over one line, and a choice by Enter, by hot letter, or Esc to leave.
#include "textwin/menu.h"

#include "platform/platform.h"
#include "textwin/cursor.h"
#include "textwin/screen.h"
#include "textwin/window.h"

namespace {

const int16_t MIN_TEXT_WIDTH = 10;  // narrowest text area of the menu
const int16_t FRAME_MARGIN = 4;     // border and blank margin on each side
const int16_t FIXED_ROWS = 7;       // rows besides the top border and the items: down to the bottom border
const int16_t CURSOR_OFF_START = 0x20;  // start scan line that means the cursor is switched off
const int16_t FIRST_CHAR_KEY = 32;      // character keys the menu looks at: 32 to 127
const int16_t LAST_CHAR_KEY = 127;
const int16_t MENU_CANCELLED = -1;

const char SEPARATOR_LEFT[] = "\xCC";   // ╠
const char SEPARATOR_RIGHT[] = "\xB9";  // ╣

// The hot letter of an item, as a signed byte.
int16_t hot_letter(const MenuItem& item) { return int16_t(static_cast<signed char>(item.text[item.hot_index])); }

int16_t upper_key(int16_t key) { return int16_t(static_cast<signed char>(to_upper(char(key)))); }

// The frame's side characters on a separator row become T-pieces; the frame attribute stays.
void put_separator_ends(int16_t row, int16_t left, int16_t right) {
  put_string(row, left, SEPARATOR_LEFT);
  put_string(row, right, SEPARATOR_RIGHT);
}

void put_separator_line(int16_t row, int16_t left, int16_t width) {
  draw_hline(row, int16_t(left + 1), int16_t(width - 2), FRAME_DOUBLE, SCREEN_THEME.frame);
}

}  // namespace

int16_t select_from_menu(const char* title, int16_t count, const MenuItem* items, int16_t* selected,
                         int16_t top, int16_t centre, const char* first_footer, const char* second_footer) {
  int16_t entry_row, entry_column, start_line, end_line;
  get_cursor(&entry_row, &entry_column, &start_line, &end_line);
  bool hid_cursor = false;
  if (start_line != CURSOR_OFF_START) {
    hide_cursor();
    hid_cursor = true;
  }

  int16_t longest = int16_t(str_length(title));
  for (int16_t i = 0; i < count; ++i) {
    const int16_t length = int16_t(str_length(items[i].text));
    if (length > longest) longest = length;
  }
  const int16_t width = int16_t((longest > MIN_TEXT_WIDTH ? longest : MIN_TEXT_WIDTH) + FRAME_MARGIN);
  const int16_t left = int16_t(centre - width / 2);
  const int16_t right = int16_t(left + width - 1);
  const int16_t bottom = int16_t(top + count + FIXED_ROWS);
  if (*selected >= count) *selected = 0;

  Window menu = open_window(top, left, bottom, right, 1, SCREEN_THEME.body, FRAME_DOUBLE, SCREEN_THEME.frame);
  const int16_t upper_separator = int16_t(top + 2);
  const int16_t lower_separator = int16_t(top + count + 4);
  put_separator_ends(upper_separator, left, right);
  put_separator_line(upper_separator, left, width);
  put_separator_line(lower_separator, left, width);
  put_separator_ends(lower_separator, left, right);

  const int16_t text_column = int16_t(left + 2);
  put_string(int16_t(top + 1), text_column, title);
  for (int16_t i = 0; i < count; ++i) put_string(int16_t(top + 3 + i), text_column, items[i].text);
  put_string(int16_t(top + count + 5), text_column, first_footer);
  put_string(int16_t(top + count + 6), text_column, second_footer);

  // Trailing blank lines stay drawn but cannot be reached. The first line is never blank.
  int16_t reachable = count;
  while (reachable > 1 && items[reachable - 1].text[0] == 0) --reachable;

  int16_t result = 0;
  for (;;) {
    const int16_t line = int16_t(top + 3 + *selected);
    Window highlight = open_window(line, int16_t(left + 1), line, int16_t(right - 1), 0);
    set_rect_attr(line, int16_t(left + 1), line, int16_t(right - 1), SCREEN_THEME.highlight);

    int16_t key = read_key();
    for (;;) {
      if (key == KEY_ENTER) {
        key = hot_letter(items[*selected]);
        break;
      }
      if (key != KEY_F1) break;
      if (items[*selected].help) items[*selected].help();
      key = read_key();
    }
    highlight = close_window(highlight);

    if (key == KEY_ESC) {
      menu = close_window(menu);
      result = MENU_CANCELLED;
      break;
    }
    if (key == KEY_UP) {
      *selected = int16_t((*selected - 1 + reachable) % reachable);
      continue;
    }
    if (key == KEY_DOWN) {
      *selected = int16_t((*selected + 1) % reachable);
      continue;
    }
    if (key < FIRST_CHAR_KEY || key > LAST_CHAR_KEY) continue;

    const int16_t wanted = upper_key(key);
    int16_t chosen = -1;
    for (int16_t i = 0; i < reachable && chosen < 0; ++i) {
      if (upper_key(hot_letter(items[i])) == wanted) chosen = i;
    }
    if (chosen < 0) continue;

    menu = discard_window(menu);
    if (items[chosen].action) {
      items[chosen].action();
      result = 0;
    } else {
      result = wanted;
    }
    break;
  }

  set_cursor_position(entry_row, entry_column);
  if (hid_cursor) show_cursor();
  return result;
}
