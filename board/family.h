// The board family the program runs on, identified once at start-up from the chipset's
// configuration registers and the system board's POS identification.
#ifndef ROMFLASH_BOARD_FAMILY_H
#define ROMFLASH_BOARD_FAMILY_H

#include <stdint.h>

enum BoardFamily {
  FAMILY_CHIPSET_BLOCK,  // chipset answers, port 24h not FDh: block-erase flash
  FAMILY_CHIPSET_PULSE,  // chipset answers, port 24h reads FDh: pulse flash
  FAMILY_POS_E0,         // POS ID FEh with E0h, E1h or E3h
  FAMILY_POS_72,         // POS ID CCh (bits 4 and 5 ignored) with 72h
  FAMILY_STANDARD,       // none of the above
};

// Probes the board and sets the family; runs once, before anything else touches the machine.
void detect_board_family();

// The family found by detect_board_family (FAMILY_STANDARD before it has run).
BoardFamily board_family();

#endif
