// The data file format as the program sees it: which found files are meant for the detected
// board, the 16-bit check value over the family's covered ranges of a loaded image, and the
// place where the image keeps its stored check value.
#ifndef ROMFLASH_BOARD_DATAFILE_H
#define ROMFLASH_BOARD_DATAFILE_H

#include <stdint.h>

#include "platform/platform.h"

// 0 when the file named in the find record is meant for the detected family, 1 otherwise.
// Reads 10 bytes of the file and leaves no file open.
int16_t screen_data_file(const FindRecord* record);

// The check value of the loaded flash_image for the detected family. Reads only; all four
// pieces must be loaded in full.
uint16_t image_checksum();

// The check value stored in the loaded flash_image at the detected family's place.
uint16_t stored_checksum();

#endif
