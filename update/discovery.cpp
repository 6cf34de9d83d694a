// Discovery, choice and confirmation: the diskette prompt, the directory search for the
// images this board takes, the file menu and "Are you sure?".
#include "update/discovery.h"

#include "board/datafile.h"
#include "platform/platform.h"
#include "textwin/cursor.h"
#include "textwin/window.h"
#include "update/screens.h"
#include "update/switches.h"

// Twenty blanks and the terminating zero: a name is copied over the start of its buffer.
#define BLANK_NAME "                    "

namespace {

// Writable storage behind the constant file_table: a name copied in here shows up in the menu
// without any change to the table. Each buffer holds at most 20 characters and the zero.
char file_names[FILE_TABLE_SIZE][NAME_BUFFER_SIZE] = {
    BLANK_NAME, BLANK_NAME, BLANK_NAME, BLANK_NAME, BLANK_NAME, BLANK_NAME, BLANK_NAME, BLANK_NAME, BLANK_NAME,
    BLANK_NAME, BLANK_NAME, BLANK_NAME, BLANK_NAME, BLANK_NAME, BLANK_NAME, BLANK_NAME, BLANK_NAME,
};

const char DATA_FILE_PATTERN[] = "*.DAT";
const uint16_t ORDINARY_FILES = 0;  // attribute mask: no hidden, system or directory entries
const uint8_t KEY_CHAR_ESC = 0x1B;

const char MENU_TITLE[] = "BIOS Update Utility.  Version 2.16. Select Data File.";
const char MENU_HINT[] = "Use \x18 or \x19 to select. Press Enter.";  // 18h, 19h: the arrows
const char MENU_EXIT[] = "Esc = Exit";
const int16_t MENU_CENTRE = 41;
const int16_t MENU_MIDDLE_ROW = 9;  // the menu's top row moves up by half the file count
const int16_t MENU_ESC = -1;

// Rows count from the top of the screen, not of the window, so they must lie between POPUP_TOP
// (14) and POPUP_BOTTOM (24).
const MessageLine DISKETTE_PROMPT_LINES[] = {
    {16, "Insert a diskette with"}, {17, "BIOS  update  data"}, {18, "file(s) in drive A"},
    {19, "Then press Enter."},      {21, "Or   press   ESC"},   {22, "to exit program."},
};
// popup takes the line count from the array's size, so a line can be added above without changing
// anything here.
constexpr MessageWindow DISKETTE_PROMPT = popup(COLOURS_NORMAL, DISKETTE_PROMPT_LINES);

// Under /P the window also asks for the Reference Diskette.
const MessageLine NOT_FOUND_PROMPTED_LINES[] = {
    {16, "Data file(s) for this"}, {17, "system  not  found."},  {19, "Insert the Reference"},
    {20, "Diskette in drive A."},  {22, "Press Enter to exit."},
};
constexpr MessageWindow NOT_FOUND_PROMPTED = popup(COLOURS_ALERT, NOT_FOUND_PROMPTED_LINES);

const MessageLine NOT_FOUND_LINES[] = {
    {16, "Data file(s)"}, {18, "for this system"}, {20, "not  found"}, {22, "Press Enter to exit"},
};
constexpr MessageWindow NOT_FOUND = popup(COLOURS_ALERT, NOT_FOUND_LINES);

const MessageLine REFERENCE_DISKETTE_LINES[] = {
    {16, "Insert the Reference"}, {19, "Diskette in drive A"}, {22, "Press Enter to exit"},
};
constexpr MessageWindow REFERENCE_DISKETTE = popup(COLOURS_NORMAL, REFERENCE_DISKETTE_LINES);

const MessageLine CONFIRMATION_LINES[] = {
    {16, "You have selected"}, {17, "to update BIOS"}, {18, "from the file"},
    {21, "Are you sure?"},     {22, "Answer Y or N"},
};
// The row left free between the fixed lines on 18 and 21; the file name is written there at run
// time.
const int16_t CONFIRMATION_NAME_ROW = 19;
constexpr MessageWindow CONFIRMATION = popup(COLOURS_NORMAL, CONFIRMATION_LINES);

// Fills the slot at file_count before counting it, so file_count is both the next free index and
// the number of names. The caller must keep it below FILE_TABLE_SIZE.
void add_file(const FindRecord& record) {
  str_copy(file_names[file_count], find_record_name(record));
  ++file_count;
}

[[noreturn]] void report_not_found() {
  const Window window = open_message(prompt_switch ? NOT_FOUND_PROMPTED : NOT_FOUND);
  sound_bell();
  read_char();
  close_window(window);
  exit_process(0);
}

}  // namespace

const MenuItem file_table[FILE_TABLE_SIZE] = {
    {file_names[0], 0, nullptr, nullptr},  {file_names[1], 0, nullptr, nullptr},
    {file_names[2], 0, nullptr, nullptr},  {file_names[3], 0, nullptr, nullptr},
    {file_names[4], 0, nullptr, nullptr},  {file_names[5], 0, nullptr, nullptr},
    {file_names[6], 0, nullptr, nullptr},  {file_names[7], 0, nullptr, nullptr},
    {file_names[8], 0, nullptr, nullptr},  {file_names[9], 0, nullptr, nullptr},
    {file_names[10], 0, nullptr, nullptr}, {file_names[11], 0, nullptr, nullptr},
    {file_names[12], 0, nullptr, nullptr}, {file_names[13], 0, nullptr, nullptr},
    {file_names[14], 0, nullptr, nullptr}, {file_names[15], 0, nullptr, nullptr},
    {file_names[16], 0, nullptr, nullptr},
};

uint8_t file_count = 0;

// Meant to run once: file_count is not reset, so a second call would append to the list.
void discover_data_files() {
  if (prompt_switch) {
    const Window prompt = open_message(DISKETTE_PROMPT);
    const uint8_t key = read_char();
    // Closed before the key is tested, so neither way out leaves the prompt open.
    close_window(prompt);
    if (key == KEY_CHAR_ESC) exit_process(0);
  }

  const Window search = open_message(LOADING_FILES);
  FindRecord record;
  // The first acceptable file is sought on its own: the loop ends with found at 0 on an accepted
  // record, or nonzero when the directory runs out.
  int16_t found = find_first(DATA_FILE_PATTERN, ORDINARY_FILES, &record);
  while (found == 0 && screen_data_file(&record) != 0) found = find_next(&record);
  // Covers both cases: no *.DAT file at all, and none that passed screening.
  if (found != 0) {
    close_window(search);
    report_not_found();
  }
  // Must come before the next find_next, which reuses the same record.
  add_file(record);
  // Files after the sixteenth accepted one are neither screened nor listed.
  while (file_count < MAX_LISTED_FILES) {
    if (find_next(&record) != 0) break;
    if (screen_data_file(&record) == 0) add_file(record);
  }
  close_window(search);
}

void choose_data_file(int16_t* selected) {
  // Keeps the list roughly centred on row 9: 1 file gives 9 - 0 = 9, 5 files give 9 - 2 = 7, and
  // 16 files give 9 - 8 = 1.
  const int16_t top = int16_t(MENU_MIDDLE_ROW - file_count / 2);
  const int16_t result =
      select_from_menu(MENU_TITLE, file_count, file_table, selected, top, MENU_CENTRE, MENU_HINT, MENU_EXIT);
  if (result == MENU_ESC) {
    // Under /P a data diskette was asked for at the start, so the Reference Diskette is requested
    // before the program ends.
    if (prompt_switch) {
      const Window reference = open_message(REFERENCE_DISKETTE);
      read_char();
      close_window(reference);
    }
    exit_process(0);
  }
  clear_screen();
}

bool confirm_choice(int16_t selected) {
  const Window window = open_message(CONFIRMATION);
  // Written after the window is opened, because painting the window would cover it. selected must
  // be an index below file_count.
  put_centered(CONFIRMATION_NAME_ROW, POPUP_CENTRE, file_table[selected].text);
  const bool yes = read_yes_no();
  close_window(window);
  return yes;
}
