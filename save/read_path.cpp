// Reading the flash of the detected board without writing it: the processor cache off and
// put back, the read-back bracket's routing noted and put back on the pulse boards, and in
// between the family's own read path (its row of the family table).
#include "save/read_path.h"

#include "board/cache_control.h"
#include "board/family_table.h"
#include "board/image.h"
#include "flash/block.h"
#include "flash/pulse.h"
#include "platform/board_ports.h"
#include "platform/platform.h"
#include "platform/port_sequence.h"

namespace {


const uint8_t ROM_READ_ROUTING = 0xA1;    // the register the read-back bracket sets

// How the processor cache went off (board/cache_control.h), for putting it back.
enum CacheState { CACHE_UNTOUCHED, CACHE_OFF_BY_BIOS, CACHE_OFF_BY_MSR };
CacheState cache_state = CACHE_UNTOUCHED;
MsrValue saved_cache_msr = {0, 0};

uint8_t saved_read_routing = 0;

// Reads of the pulse flash go through the read-back bracket, as the pulse method's do.
bool needs_readback_bracket() { return board_row().method == FLASH_PULSE; }

// A board that shows the lower and upper halves of its pulse flash in one 64 KiB window
// tells them apart by the bank bit: pieces 0 and 2, which both start at offset 0000h, then
// share a segment.
bool banked() {
  const FamilyRow& row = board_row();
  return row.method == FLASH_PULSE && row.pulse_window.region_segment[0] == row.pulse_window.region_segment[2];
}

void cache_off() {
  BiosRegs regs = {uint16_t(BIOS_CACHE_CONTROL << 8 | BIOS_CACHE_OFF), 0, 0, 0, 0};
  bios_system(regs);
  if ((regs.flags & FLAG_CARRY) == 0) {
    cache_state = CACHE_OFF_BY_BIOS;
    return;
  }
  regs.ax = uint16_t(BIOS_PROCESSOR_TYPE << 8 | (regs.ax & 0x00FF));
  bios_system(regs);
  if ((uint8_t(regs.cx >> 8) & PROCESSOR_TYPE_MASK) != PROCESSOR_TYPE_MSR_CACHE) return;
  saved_cache_msr = msr_read(MSR_CACHE_CONTROL);
  MsrValue v = saved_cache_msr;
  v.low &= ~MSR_CACHE_ENABLE;
  msr_write(MSR_CACHE_CONTROL, v);
  cache_invalidate();
  cache_state = CACHE_OFF_BY_MSR;
}

void cache_back() {
  if (cache_state == CACHE_OFF_BY_BIOS) {
    BiosRegs regs = {uint16_t(BIOS_CACHE_CONTROL << 8 | BIOS_CACHE_ON), 0, 0, 0, 0};
    bios_system(regs);
  } else if (cache_state == CACHE_OFF_BY_MSR) {
    // Nothing was filled while it was off, but DOS may have written memory: start clean.
    cache_invalidate();
    msr_write(MSR_CACHE_CONTROL, saved_cache_msr);
  }
  cache_state = CACHE_UNTOUCHED;
}

// Where the flash shows a piece: the block flash as it is programmed, the pulse flash in the
// board's window.
uint16_t piece_segment(uint16_t piece) {
  const FamilyRow& row = board_row();
  if (row.method == FLASH_BLOCK_ERASE) return block_program_table[piece].segment;
  return row.pulse_window.region_segment[piece];
}

uint16_t piece_offset(uint16_t piece) {
  return board_row().method == FLASH_BLOCK_ERASE ? 0 : pulse_region_table[piece].offset;
}

}  // namespace

void open_read_path() {
  cache_off();
  if (needs_readback_bracket()) {
    write_paused(PORT_ROM_INDEX, ROM_READ_ROUTING);
    saved_read_routing = read_paused(PORT_ROM_DATA);
  }
  board_row().open_read_path();
}

uint16_t read_flash_piece(uint16_t piece, uint16_t compare) {
  const uint16_t segment = piece_segment(piece);
  const uint16_t offset = piece_offset(piece);
  const uint16_t size = IMAGE_PIECE_SIZE[piece];
  const uint16_t image = flash_image.piece_segment[piece];
  if (banked()) {
    const uint8_t high = pulse_region_table[piece].high_bank;
    write_paused(PORT_POS_2, high ? pos_bank_high : pos_bank_low);
  }
  const bool bracket = needs_readback_bracket();
  for (uint16_t j = 0; j < size; ++j) {
    if (bracket) begin_readback();
    const uint8_t v = mem_read(segment, uint16_t(offset + j));
    if (bracket) end_readback();
    if (!compare) {
      mem_write(image, j, v);
    } else if (mem_read(image, j) != v) {
      return j;
    }
  }
  return size;
}

void close_read_path() {
  board_row().close_read_path();
  if (needs_readback_bracket()) {
    write_paused(PORT_ROM_INDEX, ROM_READ_ROUTING);
    write_paused(PORT_ROM_DATA, saved_read_routing);
  }
  cache_back();
}
