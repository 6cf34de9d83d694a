// Screening of a found data file: an image carries either the POS 72 signature with the POS
// ID of its board near the top of the lower 64 KiB, or a family mark in byte 2.
#include "board/datafile.h"
#include "board/family.h"

namespace {

const uint16_t HEAD_LENGTH = 3;        // bytes 0-2; the family mark is byte 2
const uint16_t FAMILY_MARK_INDEX = 2;
const uint32_t SIGNATURE_OFFSET = 0xFFF0;
const uint16_t TAIL_LENGTH = 7;        // signature and POS ID, FFF0h-FFF6h
const uint16_t SIGNATURE_LENGTH = 5;
const char SIGNATURE[] = "ZiMoK";      // exact, case-sensitive, stored without terminator
const uint16_t POS_ID_LOW_INDEX = 5;   // FFF5h
const uint16_t POS_ID_HIGH_INDEX = 6;  // FFF6h
const uint8_t POS_72_ID_LOW = 0xCC;    // matched exactly here: no board-revision bits masked
const uint8_t POS_72_ID_HIGH = 0x72;

// What a byte holds when the file did not deliver it: no family uses FFh as its mark, and a
// signature area of zeros carries no signature.
const uint8_t NOT_READ = 0xFF;

struct FamilyMark {
  BoardFamily family;
  uint8_t mark;  // byte 2 of the family's images
};

const FamilyMark FAMILY_MARKS[] = {
    {FAMILY_CHIPSET_BLOCK, 0x00},
    {FAMILY_POS_E0, 0xE0},
    {FAMILY_STANDARD, 0xE2},
    {FAMILY_CHIPSET_PULSE, 0xE3},
};

bool mark_fits_board(uint8_t mark) {
  for (const FamilyMark& entry : FAMILY_MARKS)
    if (entry.family == board_family()) return entry.mark == mark;
  return false;  // POS 72 images carry no mark: they are known by the signature only
}

}  // namespace

int16_t screen_data_file(const FindRecord* record) {
  uint8_t head[HEAD_LENGTH] = {NOT_READ, NOT_READ, NOT_READ};
  uint8_t tail[TAIL_LENGTH] = {0, 0, 0, 0, 0, 0, 0};
  const Stream file = open_for_reading(find_record_name(*record));
  if (file == NO_STREAM) return 1;  // vanished or unreadable: it could never be loaded
  const uint16_t head_read = read_bytes(file, head, HEAD_LENGTH);
  seek_to(file, SIGNATURE_OFFSET);
  const uint16_t tail_read = read_bytes(file, tail, TAIL_LENGTH);
  close_stream(file);
  // A file too short to hold the fields is no image for any board.
  if (head_read != HEAD_LENGTH || tail_read != TAIL_LENGTH) return 1;

  if (mem_compare(tail, SIGNATURE, SIGNATURE_LENGTH) == 0) {
    const bool accepted = board_family() == FAMILY_POS_72 && tail[POS_ID_LOW_INDEX] == POS_72_ID_LOW &&
                          tail[POS_ID_HIGH_INDEX] == POS_72_ID_HIGH;
    return accepted ? 0 : 1;
  }
  return mark_fits_board(head[FAMILY_MARK_INDEX]) ? 0 : 1;
}
