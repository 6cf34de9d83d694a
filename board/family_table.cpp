// The family table: one row for each board family, in the order identification probes them.
// A new family is a row here, its write and read paths (board/write_paths.h,
// board/read_paths.h) and its board in the simulated PC.
#include "board/family_table.h"

#include "board/read_paths.h"
#include "board/write_paths.h"

namespace {

template <typename T, uint16_t N>
constexpr uint16_t count_of(const T (&)[N]) {
  return N;
}

// ---- Check-value ranges -----------------------------------------------------------------

// The block family's lowest 8 KiB comes last, and its top 8 KiB (the boot block, rewritten
// only on request) is not covered.
constexpr CheckRange CHIPSET_BLOCK_RANGES[] = {
    {1, 0x0010, 0xDFF0},
    {2, 0x0000, 0xE000},
    {0, 0x0000, 0x2000},
};

constexpr CheckRange POS_72_RANGES[] = {
    {0, 0x0000, 0x2000},
    {1, 0x0000, 0xDFFC},
    {2, 0x0008, 0xDFF8},
    {3, 0x0000, 0x2000},
};

// The families whose images carry a mark in byte 2: the stored word at 0000h and the
// stretches at the pieces' seams are left out.
constexpr CheckRange MARKED_RANGES[] = {
    {0, 0x0002, 0x1FFE},
    {1, 0x0000, 0x6000},
    {1, 0x6008, 0x7FF8},
    {2, 0x0008, 0xDFF8},
    {3, 0x0000, 0x2000},
};

constexpr CheckValueRule CHIPSET_BLOCK_CHECK = {CHIPSET_BLOCK_RANGES, count_of(CHIPSET_BLOCK_RANGES), 1, 0x0000};
constexpr CheckValueRule POS_72_CHECK = {POS_72_RANGES, count_of(POS_72_RANGES), 1, 0xDFFE};
constexpr CheckValueRule MARKED_CHECK = {MARKED_RANGES, count_of(MARKED_RANGES), 0, 0x0000};

// ---- Where the pulse boards show their flash --------------------------------------------

// The flash at E0000h-FFFFFh: the lower half in segment E000h, the upper in F000h.
constexpr PulseWindow FULL_WINDOW_AT_E0000 = {{0xE000, 0xE000, 0xF000, 0xF000}, 0xE000};
// Both halves behind the one 64 KiB window, told apart by the bank bit.
constexpr PulseWindow BANKED_WINDOW_AT_E0000 = {{0xE000, 0xE000, 0xE000, 0xE000}, 0xE000};
constexpr PulseWindow BANKED_WINDOW_AT_D0000 = {{0xD000, 0xD000, 0xD000, 0xD000}, 0xD000};
// The block flash is reached through its own tables (flash/block.h).
constexpr PulseWindow NO_PULSE_WINDOW = {{0, 0, 0, 0}, 0};

// ---- The warning's rows 8 and 9 ---------------------------------------------------------

constexpr const char* RECOVERY_MANUAL_8 = "If this occurs, see the user manual ";
constexpr const char* RECOVERY_MANUAL_9 = "for the recovery procedure.";
constexpr const char* RECOVERY_RETRY_8 = "If this occurs, restart the system ";
constexpr const char* RECOVERY_RETRY_9 = "and try to update the bios again.";

// ---- The rows ---------------------------------------------------------------------------
// Identification: probe, port 24h value, POS ID low byte, its mask, high bytes, their count.
// Screening: kind, mark, POS ID bytes of the signature.

constexpr FamilyRow FAMILY_TABLE[] = {
    {FAMILY_CHIPSET_BLOCK, "chipset-block",
     {PROBE_CHIPSET, ANY_BOARD_ID, 0, 0, {0, 0, 0}, 0},
     {SCREEN_BY_MARK, 0x00, 0, 0},
     CHIPSET_BLOCK_CHECK,
     FLASH_BLOCK_ERASE, NO_PULSE_WINDOW,
     open_chipset_block_write_path, close_chipset_block_write_path,
     open_chipset_block_read_path, close_chipset_block_read_path,
     {RECOVERY_MANUAL_8, RECOVERY_MANUAL_9}, true, END_RESTART, prepare_chipset_block_restart},
    {FAMILY_CHIPSET_PULSE, "chipset-pulse",
     {PROBE_CHIPSET, 0xFD, 0, 0, {0, 0, 0}, 0},
     {SCREEN_BY_MARK, 0xE3, 0, 0},
     MARKED_CHECK,
     FLASH_PULSE, BANKED_WINDOW_AT_D0000,
     open_chipset_pulse_write_path, close_chipset_pulse_write_path,
     open_chipset_pulse_read_path, close_chipset_pulse_read_path,
     {RECOVERY_RETRY_8, RECOVERY_RETRY_9}, false, END_RESULT_AND_HALT, nullptr},
    {FAMILY_POS_E0, "pos-e0",
     {PROBE_POS_ID, 0, 0xFE, 0xFF, {0xE0, 0xE1, 0xE3}, 3},
     {SCREEN_BY_MARK, 0xE0, 0, 0},
     MARKED_CHECK,
     FLASH_PULSE, BANKED_WINDOW_AT_E0000,
     open_pos_e0_write_path, close_pos_e0_write_path,
     open_pos_e0_read_path, close_pos_e0_read_path,
     {RECOVERY_RETRY_8, RECOVERY_RETRY_9}, false, END_RESULT_AND_HALT, nullptr},
    // Bits 4 and 5 of the POS ID low byte vary between board revisions.
    {FAMILY_POS_72, "pos-72",
     {PROBE_POS_ID, 0, 0xCC, 0xCF, {0x72, 0, 0}, 1},
     {SCREEN_BY_SIGNATURE, 0, 0xCC, 0x72},
     POS_72_CHECK,
     FLASH_PULSE, FULL_WINDOW_AT_E0000,
     open_pos_72_write_path, close_standard_write_path,
     open_standard_read_path, close_standard_read_path,
     {nullptr, nullptr}, false, END_RESULT_AND_HALT, nullptr},
    {FAMILY_STANDARD, "standard",
     {PROBE_NONE, 0, 0, 0, {0, 0, 0}, 0},
     {SCREEN_BY_MARK, 0xE2, 0, 0},
     MARKED_CHECK,
     FLASH_PULSE, FULL_WINDOW_AT_E0000,
     open_standard_write_path, close_standard_write_path,
     open_standard_read_path, close_standard_read_path,
     {RECOVERY_RETRY_8, RECOVERY_RETRY_9}, false, END_RESULT_AND_HALT, nullptr},
};

static_assert(count_of(FAMILY_TABLE) == BOARD_FAMILY_COUNT, "a row for every family");

constexpr bool rows_in_family_order() {
  for (uint16_t i = 0; i < count_of(FAMILY_TABLE); ++i)
    if (FAMILY_TABLE[i].family != BoardFamily(i)) return false;
  return true;
}
static_assert(rows_in_family_order(), "rows in the order of BoardFamily");

// Identification always ends in a row: one family takes every board that answers no probe,
// one chipset family every chipset answer that no other chipset row claims.
constexpr uint16_t rows_where(ProbeKind probe, bool any_board_id) {
  uint16_t n = 0;
  for (const FamilyRow& row : FAMILY_TABLE)
    if (row.identification.probe == probe && (!any_board_id || row.identification.board_id == ANY_BOARD_ID)) ++n;
  return n;
}
static_assert(rows_where(PROBE_NONE, false) == 1, "one family answers no probe");
static_assert(rows_where(PROBE_CHIPSET, true) == 1, "one chipset family takes any port 24h value");

}  // namespace

const FamilyRow& family_row(BoardFamily family) { return FAMILY_TABLE[family]; }
