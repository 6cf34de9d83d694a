// The boards' read paths for ROMSAVE: each family's path to its flash opened only as far as
// reading needs, every register it changes noted first and put back by the closing. The
// generic part (the cache, the read-back bracket of the pulse boards) is the save program's.
#ifndef ROMFLASH_BOARD_READ_PATHS_H
#define ROMFLASH_BOARD_READ_PATHS_H

void open_chipset_block_read_path();
void close_chipset_block_read_path();

void open_chipset_pulse_read_path();
void close_chipset_pulse_read_path();

void open_pos_e0_read_path();
void close_pos_e0_read_path();

// The standard boards and the POS 72 board show their flash at E0000h-FFFFFh already; the
// read-back bracket routes reads to it.
void open_standard_read_path();
void close_standard_read_path();

#endif
