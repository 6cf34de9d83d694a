// The board sequences around flash programming: adapter cards out of the way, the ROM write
// paths of the POS and standard boards, and the processor cache off.
#ifndef ROMFLASH_FLASH_BOARD_ACCESS_H
#define ROMFLASH_FLASH_BOARD_ACCESS_H

#include <stdint.h>

const uint16_t ADAPTER_SLOT_COUNT = 5;  // slots 1 to 5, put into setup with 08h to 0Ch

// POS register 2 of each adapter slot as save_and_disable_adapters found it.
extern uint16_t saved_adapter_pos[ADAPTER_SLOT_COUNT];

// Saves each slot's POS register 2 and disables the card; restore_adapters writes them back.
void save_and_disable_adapters();
void restore_adapters();

// Opens and closes the ROM write path of the POS board with the flash at E0000h.
void pos_rom_write_enable();
void pos_rom_write_disable();

// Opens the ROM write path of the standard boards; uses delay_10ms_count.
void standard_rom_write_enable();

// Turns the processor's internal cache off through the BIOS, or on a processor that the BIOS
// does not serve, through its cache control register.
void disable_cpu_cache();

#endif
