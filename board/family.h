// The board family the program runs on, identified once at start-up from the chipset's
// configuration registers and the system board's POS identification. What each family is
// (its probes, data files, flash method, write path and run) is its row of the family table
// (board/family_table.h); this header only names the families.
#ifndef ROMFLASH_BOARD_FAMILY_H
#define ROMFLASH_BOARD_FAMILY_H

#include <stdint.h>

// In the order identification probes them (the family table keeps its rows in this order).
enum BoardFamily {
  FAMILY_CHIPSET_BLOCK,  // chipset answers, port 24h not FDh: block-erase flash
  FAMILY_CHIPSET_PULSE,  // chipset answers, port 24h reads FDh: pulse flash
  FAMILY_POS_E0,         // POS ID FEh with E0h, E1h or E3h
  FAMILY_POS_72,         // POS ID CCh (bits 4 and 5 ignored) with 72h
  FAMILY_STANDARD,       // none of the above
  BOARD_FAMILY_COUNT     // not a family: the number of rows of the family table
};

// Probes the board and sets the family; runs once, before anything else touches the machine.
void detect_board_family();

// The family found by detect_board_family (the family that answers no probe, before it has
// run).
BoardFamily board_family();

#endif
