// Loading the chosen data file into the four pieces of the flash image and judging it by
// its length and its check value.
#ifndef ROMFLASH_UPDATE_LOADING_H
#define ROMFLASH_UPDATE_LOADING_H

// Loads the named file into flash_image. True when the image is valid: the pieces stay
// allocated and hold it. Otherwise the not-valid window has been shown and the pieces are
// released again. Ends the process when the pieces cannot be allocated.
bool load_data_file(const char* name);

// Releases the four pieces of flash_image, piece 0 first.
void release_image();

#endif
