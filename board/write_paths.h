// The boards' ROM write paths: the port sequences that get adapter cards and the processor
// cache out of the way and open and close each family's path to its flash, and each family's
// opening and closing as its row of the family table names them. The reprogramming run and
// the test rigs call the same functions.
#ifndef ROMFLASH_BOARD_WRITE_PATHS_H
#define ROMFLASH_BOARD_WRITE_PATHS_H

#include <stdint.h>

// ---- The sequences the families' write paths are made of --------------------------------

const uint16_t ADAPTER_SLOT_COUNT = 5;  // slots 1 to 5, put into setup with 08h to 0Ch

// POS register 2 of each adapter slot as save_and_disable_adapters found it.
extern uint16_t saved_adapter_pos[ADAPTER_SLOT_COUNT];

// Saves each slot's POS register 2 and disables the card; restore_adapters writes them back.
void save_and_disable_adapters();
void restore_adapters();

// Opens and closes the chipset's path to the block-erase flash at C0000h-DFFFFh.
void block_flash_enable();
void block_flash_disable();

// Opens and closes the ROM write path of the POS board with the flash at E0000h.
void pos_rom_write_enable();
void pos_rom_write_disable();

// Opens the ROM write path of the standard boards; uses delay_10ms_count.
void standard_rom_write_enable();

// Turns the processor's internal cache off through the BIOS, or on a processor that the BIOS
// does not serve, through its cache control register.
void disable_cpu_cache();

// ---- Each family's write path, from the warning to the first erase and after the last
// programming -------------------------------------------------------------------------------
// An opening returns 0 when the flash can be written, non-zero when the board refuses ROM
// writing (nothing is erased or programmed then). The pulse boards' openings turn the cache
// off and calibrate delay_10ms_count first: their pulses and their write enables are timed.

int16_t open_chipset_block_write_path();
void close_chipset_block_write_path();
// The block board's last port write before it is restarted.
void prepare_chipset_block_restart();

int16_t open_chipset_pulse_write_path();
void close_chipset_pulse_write_path();

int16_t open_pos_e0_write_path();
void close_pos_e0_write_path();

// Refuses when port E1h bit 5 reads 0 once the path is open.
int16_t open_pos_72_write_path();

int16_t open_standard_write_path();
// The standard boards and the POS 72 board close alike: port E1h bits 4 and 5 cleared.
void close_standard_write_path();

#endif
