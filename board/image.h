// The 128 KiB flash image in memory: four separately allocated DOS blocks, addressed by
// piece and offset within the piece.
#ifndef ROMFLASH_BOARD_IMAGE_H
#define ROMFLASH_BOARD_IMAGE_H

#include <stdint.h>

#include "platform/platform.h"

const uint16_t IMAGE_PIECE_COUNT = 4;
// Piece sizes: the lowest 8 KiB, the rest of the lower 64 KiB, the upper 64 KiB up to its
// last 8 KiB, and the top 8 KiB.
const uint16_t IMAGE_PIECE_SIZE[IMAGE_PIECE_COUNT] = {0x2000, 0xE000, 0xE000, 0x2000};

struct FlashImage {
  uint16_t piece_segment[IMAGE_PIECE_COUNT];  // 0 while not allocated
};

// The loaded image, filled by loading and read by the check value and the programming.
extern FlashImage flash_image;

inline uint8_t image_byte(uint16_t piece, uint16_t offset) {
  return mem_read(flash_image.piece_segment[piece], offset);
}

#endif
