// Finding the data files meant for this board, the menu to choose one and the confirmation
// of the choice. The list is built once; the menu comes back to it whenever a choice is
// undone.
#ifndef ROMFLASH_UPDATE_DISCOVERY_H
#define ROMFLASH_UPDATE_DISCOVERY_H

#include <stdint.h>

#include "textwin/menu.h"

const uint8_t MAX_LISTED_FILES = 16;
const uint16_t FILE_TABLE_SIZE = 17;  // one more than can be listed; the last stays blank
const uint16_t NAME_BUFFER_SIZE = 21;

// One menu line per listed file, each pointing at its name buffer.
extern const MenuItem file_table[FILE_TABLE_SIZE];
// Number of names in file_table, 1 to 16 once discovery has passed.
extern uint8_t file_count;

// Asks for the diskette under /P, then lists the acceptable *.DAT files into file_table.
// Ends the process on Esc at the prompt and when no file is meant for this board.
void discover_data_files();

// Shows the file menu starting on *selected and leaves *selected on the chosen file. Ends
// the process on Esc.
void choose_data_file(int16_t* selected);

// Asks whether to update from the file; true on y or Y, false on n or N.
bool confirm_choice(int16_t selected);

#endif
