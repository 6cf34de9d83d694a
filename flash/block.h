// Block-erase flash programming for the boot-block flash with its own write state machine,
// seen at C0000h-DFFFFh once the board's write path is open: block erase with blank check,
// and byte programming with a comparison, each step checked through the status register.
#ifndef ROMFLASH_FLASH_BLOCK_H
#define ROMFLASH_FLASH_BLOCK_H

#include <stdint.h>

// Attempts per erase row and per program row.
const uint16_t MAX_BLOCK_ATTEMPTS = 3;

// A status wait that sees neither the ready bit nor its deadline gives up after this many
// polls, so that a clock that has stopped or reads garbage cannot hang the machine: the polls
// advance whatever the clock does. A poll (a status read and a full read_rtc_seconds, seven
// ISA cycles and two flash cycles, and the loop's own instructions) takes at least 5 us on the
// fastest of these boards, so the bound lies beyond 10 s there, past the ten-second deadline
// of a running clock and the longest block erase. On a 33 MHz 386DX a poll takes some 15 us
// (about 30 s in all), on the slowest board (a 16 MHz 386SX) about twice that, so that three
// attempts on one row stay within a few minutes. It counts as a time-out, as does a clock
// whose update flag never falls.
const uint32_t STATUS_POLL_LIMIT = 0x00200000;

struct BlockEraseRow {
  uint16_t segment;
  uint32_t length;        // bytes from segment:0000
  uint8_t erase_command;  // 0: erased together with the row before it; only blank-checked
};

struct BlockProgramRow {
  uint16_t piece;  // FlashImage piece written here
  uint16_t segment;
  uint16_t length;
};

const uint16_t BLOCK_ERASE_ROWS = 5;    // the last is the boot block
const uint16_t BLOCK_PROGRAM_ROWS = 4;  // the last is the boot block
extern const BlockEraseRow block_erase_table[BLOCK_ERASE_ROWS];
extern const BlockProgramRow block_program_table[BLOCK_PROGRAM_ROWS];

// `boot_block` non-zero (the /B switch): the boot block is erased and programmed too.
// 0 when every row erased and blank-checked (the boot block only with `boot_block`, and its
// failure then ignored); 1 when a row failed its attempts.
int16_t block_flash_erase(int16_t boot_block);
// 0 when every row programmed from the loaded flash_image and compared equal; 1 when a row
// failed its attempts.
int16_t block_flash_program(int16_t boot_block);

// The common end of every erase and program step: polls the status until ready, an error bit
// of error_mask, or the RTC shows deadline; then returns the flash to read-array mode.
// 0 success, 1 failure.
int16_t wait_block_status(uint8_t error_mask, uint8_t deadline);

#endif
