// The image check value: a CRC-16-like code over 16-bit words of the family's covered
// ranges, in the family's order. The stored word and a few stretches around the pieces'
// seams lie outside the ranges.
#include "board/datafile.h"
#include "board/family.h"
#include "board/image.h"

namespace {

const uint16_t CHECK_START = 0xFFFF;

struct CheckRange {
  uint16_t piece;
  uint16_t start;   // offset within the piece, even
  uint16_t length;  // bytes, even
};

// The block family's lowest 8 KiB comes last, and its top 8 KiB (the boot block, rewritten
// only on request) is not covered.
const CheckRange CHIPSET_BLOCK_RANGES[] = {
    {1, 0x0010, 0xDFF0},
    {2, 0x0000, 0xE000},
    {0, 0x0000, 0x2000},
};

const CheckRange POS_72_RANGES[] = {
    {0, 0x0000, 0x2000},
    {1, 0x0000, 0xDFFC},
    {2, 0x0008, 0xDFF8},
    {3, 0x0000, 0x2000},
};

const CheckRange MARKED_RANGES[] = {
    {0, 0x0002, 0x1FFE},
    {1, 0x0000, 0x6000},
    {1, 0x6008, 0x7FF8},
    {2, 0x0008, 0xDFF8},
    {3, 0x0000, 0x2000},
};

template <typename T, uint16_t N>
constexpr uint16_t count_of(const T (&)[N]) {
  return N;
}

struct FamilyCheck {
  BoardFamily family;
  const CheckRange* ranges;
  uint16_t range_count;
  uint16_t stored_piece;   // where the image keeps its check value, low byte first
  uint16_t stored_offset;
};

const FamilyCheck FAMILY_CHECKS[] = {
    {FAMILY_CHIPSET_BLOCK, CHIPSET_BLOCK_RANGES, count_of(CHIPSET_BLOCK_RANGES), 1, 0x0000},
    {FAMILY_CHIPSET_PULSE, MARKED_RANGES, count_of(MARKED_RANGES), 0, 0x0000},
    {FAMILY_POS_E0, MARKED_RANGES, count_of(MARKED_RANGES), 0, 0x0000},
    {FAMILY_POS_72, POS_72_RANGES, count_of(POS_72_RANGES), 1, 0xDFFE},
    {FAMILY_STANDARD, MARKED_RANGES, count_of(MARKED_RANGES), 0, 0x0000},
};

const FamilyCheck& check_for_board() {
  for (const FamilyCheck& entry : FAMILY_CHECKS)
    if (entry.family == board_family()) return entry;
  return FAMILY_CHECKS[count_of(FAMILY_CHECKS) - 1];  // every family is listed; standard last
}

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
  const FamilyCheck& check = check_for_board();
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
  const FamilyCheck& check = check_for_board();
  return mem_read16(flash_image.piece_segment[check.stored_piece], check.stored_offset);
}
