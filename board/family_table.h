// What each board family is, one row per BoardFamily: what identification looks for, how its
// data files are marked and checked, how its flash is programmed and reached, and its part of
// the reprogramming run. The rest of the program reads the detected family's row and never
// branches on the family itself. The rows are constant data, fixed at compile time.
#ifndef ROMFLASH_BOARD_FAMILY_TABLE_H
#define ROMFLASH_BOARD_FAMILY_TABLE_H

#include <stdint.h>

#include "board/family.h"
#include "flash/pulse.h"

// ---- Identification ---------------------------------------------------------------------

enum ProbeKind : uint8_t {
  PROBE_CHIPSET,  // a chipset configuration register answers; port 24h tells the rows apart
  PROBE_POS_ID,   // no chipset answer; the system board's POS ID
  PROBE_NONE,     // answers none of the probes: the family of every other board
};

// Port 24h value of a chipset row that takes whatever no other chipset row claims.
const uint16_t ANY_BOARD_ID = 0x100;

const uint16_t MAX_POS_ID_HIGHS = 3;

struct Identification {
  ProbeKind probe;
  uint16_t board_id;      // PROBE_CHIPSET: what port 24h reads, or ANY_BOARD_ID
  uint8_t pos_id_low;     // PROBE_POS_ID: port 100h AND pos_id_low_mask equals this
  uint8_t pos_id_low_mask;
  uint8_t pos_id_highs[MAX_POS_ID_HIGHS];  // port 101h equals one of these, tested in order
  uint8_t pos_id_high_count;
};

// ---- Data files -------------------------------------------------------------------------

enum ScreeningKind : uint8_t {
  SCREEN_BY_MARK,       // byte 2 holds the family's mark, and the file carries no signature
  SCREEN_BY_SIGNATURE,  // the signature at FFF0h, followed by the board's POS ID bytes
};

struct ScreeningRule {
  ScreeningKind kind;
  uint8_t mark;         // SCREEN_BY_MARK
  uint8_t pos_id_low;   // SCREEN_BY_SIGNATURE: bytes FFF5h and FFF6h, matched exactly
  uint8_t pos_id_high;
};

struct CheckRange {
  uint16_t piece;
  uint16_t start;   // offset within the piece, even
  uint16_t length;  // bytes, even
};

// The check value: the ranges covered, in the order they are processed, and the word the
// image stores it in (low byte first), which lies outside them.
struct CheckValueRule {
  const CheckRange* ranges;
  uint16_t range_count;
  uint16_t stored_piece;
  uint16_t stored_offset;
};

// ---- Flash ------------------------------------------------------------------------------

enum FlashMethod : uint8_t {
  FLASH_BLOCK_ERASE,  // the boot-block flash with its own write state machine (flash/block.h)
  FLASH_PULSE,        // the bulk-erase flash pulsed and verified by the program (flash/pulse.h)
};

// ---- The reprogramming run --------------------------------------------------------------

enum RunEnd : uint8_t {
  END_RESTART,          // restarted straight after programming, no result shown
  END_RESULT_AND_HALT,  // the result window, then the processor halted
};

const uint16_t WARNING_FAMILY_ROWS = 2;  // rows 8 and 9 of the warning

struct FamilyRow {
  BoardFamily family;
  const char* name;  // as the board is known to its users and the simulated PC
  Identification identification;
  ScreeningRule screening;
  CheckValueRule check;
  FlashMethod method;
  PulseWindow pulse_window;  // FLASH_PULSE: where the board shows its flash
  // The write path, from the warning to the first erase and after the last programming
  // (board/write_paths.h). open returns non-zero when the board refuses ROM writing.
  int16_t (*open_write_path)();
  void (*close_write_path)();
  // ROMSAVE's read path (board/read_paths.h): the flash shown in its window for reading,
  // every register changed noted first and put back by close.
  void (*open_read_path)();
  void (*close_read_path)();
  // Its part of the run: the warning's rows 8 and 9 (null: blank), whether the progress
  // window opens before the write path or once it is open, and how the run ends.
  const char* warning_rows[WARNING_FAMILY_ROWS];
  bool progress_before_write_path;
  RunEnd end;
  void (*prepare_restart)();  // END_RESTART: the board's last writes before the restart, or null
};

// The row of a family, and of the detected family (before detection: of the family that
// answers no probe).
const FamilyRow& family_row(BoardFamily family);
const FamilyRow& board_row();

#endif
