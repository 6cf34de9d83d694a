// The pop-up selection menu: a framed list with a title, a highlight bar moved with the
// arrow keys, and a choice by Enter or by an item's hot letter.
#ifndef ROMFLASH_TEXTWIN_MENU_H
#define ROMFLASH_TEXTWIN_MENU_H

#include <stdint.h>

struct MenuItem {
  const char* text;
  int16_t hot_index;   // position of the hot letter within text
  void (*action)();    // run when the item is chosen, or null
  void (*help)();      // run on F1 while the item is highlighted, or null
};

// Returns -1 on Esc, 0 after an item's action ran, or the upper-cased key that chose an item
// without action. `selected` is the highlighted line in and out.
int16_t select_from_menu(const char* title, int16_t count, const MenuItem* items, int16_t* selected,
                         int16_t top, int16_t centre, const char* first_footer, const char* second_footer);

#endif
