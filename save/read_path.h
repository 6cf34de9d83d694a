// Reading the flash of the detected board without writing it: each family's path to the
// flash opened only as far as reading needs, every register it changes noted first and put
// back afterwards.
#ifndef ROMFLASH_SAVE_READ_PATH_H
#define ROMFLASH_SAVE_READ_PATH_H

#include <stdint.h>

// Opens the read path: the cache off, the adapters and the chipset or POS registers set so
// that the flash answers in its window. Called with interrupts masked.
void open_read_path();

// Reads FlashImage piece `piece` from the flash: into the image when `compare` is 0, else
// compared with the image. Returns the offset within the piece of the first byte that
// differs, or the piece's size when all agree.
uint16_t read_flash_piece(uint16_t piece, uint16_t compare);

// Puts back every register open_read_path changed, the adapters and the cache.
void close_read_path();

#endif
