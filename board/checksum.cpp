// The image check value: a CRC-16-like code over 16-bit words of the family's covered
// ranges, in the family's order (its row of the family table). The stored word and a few
// stretches around the pieces' seams lie outside the ranges.
#include "board/datafile.h"
#include "board/family_table.h"
#include "board/image.h"

namespace {

const uint16_t CHECK_START = 0xFFFF;

uint16_t rotate_left(uint16_t v, uint16_t n) { return uint16_t(v << n | v >> (16 - n)); }
uint16_t rotate_right(uint16_t v, uint16_t n) { return uint16_t(v >> n | v << (16 - n)); }

// One word: b0 at the lower offset, b1 after it.
uint16_t check_step(uint16_t c, uint8_t b0, uint8_t b1) {
  const uint8_t x = uint8_t((c >> 8) ^ b0);
  const uint16_t a = uint16_t(b1 << 8 | x);
  uint16_t d = uint16_t(x << 8 | (c & 0x00FF));
  d ^= rotate_left(a, 4);
  d ^= rotate_right(a, 3);
  d = uint16_t((d & 0x1F00) | ((d ^ rotate_right(a, 7)) & 0xE0FF));
  d = uint16_t(d << 8 | d >> 8);
  d ^= uint16_t((x & 0xF0) << 8);
  return d;
}

}  // namespace

uint16_t image_checksum() {
  const CheckValueRule& check = board_row().check;
  uint16_t c = CHECK_START;
  for (uint16_t r = 0; r < check.range_count; ++r) {
    const CheckRange& range = check.ranges[r];
    const uint16_t segment = flash_image.piece_segment[range.piece];
    const uint32_t end = uint32_t(range.start) + range.length;
    for (uint32_t offset = range.start; offset < end; offset += 2) {
      const uint16_t word = mem_read16(segment, uint16_t(offset));
      c = check_step(c, uint8_t(word), uint8_t(word >> 8));
    }
  }
  return c;
}

uint16_t stored_checksum() {
  const CheckValueRule& check = board_row().check;
  return mem_read16(flash_image.piece_segment[check.stored_piece], check.stored_offset);
}
