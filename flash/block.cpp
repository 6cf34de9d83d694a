// Block-erase method: the Intel boot-block command set through the chipset's flash window.
#include "flash/block.h"

#include "board/image.h"
#include "flash/timing.h"
#include "platform/platform.h"

namespace {

// Commands of the boot-block flash and its status register.
const uint16_t FLASH_COMMAND_SEGMENT = 0xC000;  // commands for the whole chip go to C000:0000
const uint8_t CMD_CLEAR_STATUS = 0x50;
const uint8_t CMD_ERASE_SETUP = 0x20;
const uint8_t CMD_ERASE_CONFIRM = 0xD0;
const uint8_t CMD_PROGRAM_SETUP = 0x40;
const uint8_t CMD_READ_STATUS = 0x70;
const uint8_t CMD_READ_ARRAY = 0xFF;
const uint8_t STATUS_READY = 0x80;
const uint8_t STATUS_ERASE_ERROR = 0x20;
const uint8_t STATUS_PROGRAM_ERROR = 0x10;
const uint8_t STATUS_VPP_LOW = 0x08;
const uint8_t ERASE_FAILURE_MASK = STATUS_ERASE_ERROR | STATUS_VPP_LOW;
const uint8_t PROGRAM_FAILURE_MASK = STATUS_PROGRAM_ERROR | STATUS_VPP_LOW;
const uint8_t ERASED_BYTE = 0xFF;

const uint16_t BOOT_BLOCK_ROW = 4;

// 0 when the row's block erased.
int16_t erase_row(const BlockEraseRow& row) {
  const CpuFlags flags = flags_save();
  const uint8_t deadline = status_deadline(read_rtc_seconds());
  mem_write(FLASH_COMMAND_SEGMENT, 0, CMD_CLEAR_STATUS);
  mem_write(row.segment, 0, CMD_ERASE_SETUP);
  (void)mem_read(row.segment, 0);
  io_delay();
  mem_write(row.segment, 0, CMD_ERASE_CONFIRM);
  (void)mem_read(row.segment, 0);
  io_delay();
  const int16_t failed = wait_block_status(ERASE_FAILURE_MASK, deadline);
  flags_restore(flags);
  return failed;
}

// 0 when every byte of the row reads FFh; stops at the first that does not.
int16_t blank_check_row(const BlockEraseRow& row) {
  for (uint32_t j = 0; j < row.length; ++j)
    if (mem_read(row.segment, uint16_t(j)) != ERASED_BYTE) return 1;
  return 0;
}

int16_t program_byte(uint16_t segment, uint16_t offset, uint8_t value) {
  const CpuFlags flags = flags_save();
  const uint8_t deadline = status_deadline(read_rtc_seconds());
  mem_write(FLASH_COMMAND_SEGMENT, 0, CMD_CLEAR_STATUS);
  mem_write(segment, offset, CMD_PROGRAM_SETUP);
  mem_write(segment, offset, value);
  const int16_t failed = wait_block_status(PROGRAM_FAILURE_MASK, deadline);
  flags_restore(flags);
  return failed;
}

// One attempt at a program row: every byte, then the comparison. 0 on success.
int16_t program_row(const BlockProgramRow& row) {
  for (uint16_t j = 0; j < row.length; ++j)
    if (program_byte(row.segment, j, image_byte(row.piece, j)) != 0) return 1;
  for (uint16_t j = 0; j < row.length; ++j)
    if (mem_read(row.segment, j) != image_byte(row.piece, j)) return 1;
  return 0;
}

}  // namespace

const BlockEraseRow block_erase_table[BLOCK_ERASE_ROWS] = {
    {0xC000, 0x10000, 1},  // C0000h-CFFFFh: erases the whole 112 KiB main block
    {0xD000, 0x0C000, 0},  // D0000h-DBFFFh: the rest of the main block
    {0xDC00, 0x01000, 1},  // DC000h-DCFFFh: parameter block 1
    {0xDD00, 0x01000, 1},  // DD000h-DDFFFh: parameter block 2
    {0xDE00, 0x02000, 1},  // DE000h-DFFFFh: boot block, only with /B
};

const BlockProgramRow block_program_table[BLOCK_PROGRAM_ROWS] = {
    {0, 0xC000, 0x2000},  // C0000h-C1FFFh
    {1, 0xC200, 0xE000},  // C2000h-CFFFFh
    {2, 0xD000, 0xE000},  // D0000h-DDFFFh
    {3, 0xDE00, 0x2000},  // DE000h-DFFFFh: boot block, only with /B
};

int16_t wait_block_status(uint8_t error_mask, uint8_t deadline) {
  int16_t failed = 1;
  for (uint32_t polls = 0; polls < STATUS_POLL_LIMIT; ++polls) {
    mem_write(FLASH_COMMAND_SEGMENT, 0, CMD_READ_STATUS);
    const uint8_t status = mem_read(FLASH_COMMAND_SEGMENT, 0);
    if (status & error_mask) break;
    if (status & STATUS_READY) {
      failed = 0;
      break;
    }
    const uint8_t seconds = read_rtc_seconds();
    if (seconds == deadline || seconds == RTC_UNREADABLE) break;
  }
  mem_write(FLASH_COMMAND_SEGMENT, 0, CMD_READ_ARRAY);
  return failed;
}

int16_t block_flash_erase(int16_t boot_block) {
  const uint16_t rows = boot_block ? BLOCK_ERASE_ROWS : uint16_t(BLOCK_ERASE_ROWS - 1);
  int16_t failed = 0;
  uint16_t i = 0;
  for (; i < rows; ++i) {
    const BlockEraseRow& row = block_erase_table[i];
    for (uint16_t attempt = 0; attempt < MAX_BLOCK_ATTEMPTS; ++attempt) {
      failed = 0;
      if (row.erase_command) failed = erase_row(row);
      if (!failed) failed = blank_check_row(row);
      if (!failed) break;
    }
    if (failed) break;
  }
  if (failed && boot_block && i == BOOT_BLOCK_ROW) failed = 0;
  return failed ? 1 : 0;
}

int16_t block_flash_program(int16_t boot_block) {
  const uint16_t rows = boot_block ? BLOCK_PROGRAM_ROWS : uint16_t(BLOCK_PROGRAM_ROWS - 1);
  for (uint16_t i = 0; i < rows; ++i) {
    int16_t failed = 1;
    for (uint16_t attempt = 0; attempt < MAX_BLOCK_ATTEMPTS && failed; ++attempt) failed = program_row(block_program_table[i]);
    if (failed) return 1;
  }
  return 0;
}
