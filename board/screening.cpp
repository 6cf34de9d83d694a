// Screening of a found data file: an image carries either the signature with the POS ID of
// its board near the top of the lower 64 KiB, or a family mark in byte 2. Which one the
// detected board wants is its row of the family table.
#include "board/datafile.h"
#include "board/family_table.h"

namespace {

const uint16_t HEAD_LENGTH = 3;        // bytes 0-2; the family mark is byte 2
const uint16_t FAMILY_MARK_INDEX = 2;
const uint32_t SIGNATURE_OFFSET = 0xFFF0;
const uint16_t TAIL_LENGTH = 7;        // signature and POS ID, FFF0h-FFF6h
const uint16_t SIGNATURE_LENGTH = 5;
const char SIGNATURE[] = "ZiMoK";      // exact, case-sensitive, stored without terminator
const uint16_t POS_ID_LOW_INDEX = 5;   // FFF5h
const uint16_t POS_ID_HIGH_INDEX = 6;  // FFF6h

// What a byte holds when the file did not deliver it: no family uses FFh as its mark, and a
// signature area of zeros carries no signature.
const uint8_t NOT_READ = 0xFF;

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

  // No bits of the POS ID are masked here, unlike in identification.
  const ScreeningRule& rule = board_row().screening;
  if (mem_compare(tail, SIGNATURE, SIGNATURE_LENGTH) == 0) {
    const bool accepted = rule.kind == SCREEN_BY_SIGNATURE && tail[POS_ID_LOW_INDEX] == rule.pos_id_low &&
                          tail[POS_ID_HIGH_INDEX] == rule.pos_id_high;
    return accepted ? 0 : 1;
  }
  // A family known by the signature takes no file without it, whatever its byte 2.
  return rule.kind == SCREEN_BY_MARK && head[FAMILY_MARK_INDEX] == rule.mark ? 0 : 1;
}
