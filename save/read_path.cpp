// The read path of each family, taken from the board's write-enable sequences with
// everything left out that only writing needs: no programming voltage, no write strobe, no
// write decoders. Vpp stays as found on every board, since each of them reads its flash
// without it; the one write that reaches a flash is the block chip's read-array command.
#include "save/read_path.h"

#include "board/family.h"
#include "board/image.h"
#include "flash/block.h"
#include "flash/board_access.h"
#include "flash/pulse.h"
#include "platform/platform.h"
#include "platform/port_sequence.h"

namespace {

const uint16_t PORT_CHIPSET_INDEX = 0x22;
const uint16_t PORT_CHIPSET_DATA = 0x23;
const uint8_t REG_DECODE_ENABLE = 0x80;   // bit 4: the chipset's decoders on
const uint8_t REG_ROM_DECODE = 0x81;      // bit 3: C0000h-DFFFFh to the flash
const uint8_t DECODE_ENABLE = 0x10;
const uint8_t ROM_DECODE_FLASH = 0x08;

const uint16_t PORT_SYSTEM_SETUP = 0x94;  // block board: bit 7 = 0 passes writes to the flash
const uint8_t SYSTEM_SETUP_WRITE_MASK = 0x7F;
const uint8_t SYSTEM_SETUP_ROM = 0xF9;    // POS board: the ROM controller in setup
const uint16_t PORT_ADAPTER_SETUP = 0x96;
const uint8_t ADAPTER_SETUP_FLASH_SLOT = 0x0C;  // the chipset pulse board's flash control
const uint8_t ADAPTER_SETUP_OFF = 0x00;
const uint16_t PORT_POS_2 = 0x102;
const uint8_t POS2_FLASH_WINDOW = 0x10;   // bit 4 shows the flash; bit 5 (Vpp, writes) stays

const uint16_t PORT_ROM_INDEX = 0xE0;
const uint16_t PORT_ROM_DATA = 0xE4;
const uint8_t ROM_READ_ROUTING = 0xA1;    // the register the read-back bracket sets

const uint8_t BLOCK_READ_ARRAY = 0xFF;
const uint16_t BLOCK_COMMAND_SEGMENT = 0xC000;

// The processor cache: through the BIOS, or the cache control register.
const uint8_t BIOS_CACHE_CONTROL = 0xC8;  // AL 00h off, 01h on
const uint8_t BIOS_CACHE_OFF = 0x00;
const uint8_t BIOS_CACHE_ON = 0x01;
const uint8_t BIOS_PROCESSOR_TYPE = 0xC9;
const uint8_t PROCESSOR_TYPE_MASK = 0xD0;
const uint8_t PROCESSOR_TYPE_MSR_CACHE = 0x80;
const uint32_t MSR_CACHE_CONTROL = 0x1000;
const uint32_t MSR_CACHE_ENABLE = 0x80;

enum CacheState { CACHE_UNTOUCHED, CACHE_OFF_BY_BIOS, CACHE_OFF_BY_MSR };
CacheState cache_state = CACHE_UNTOUCHED;
MsrValue saved_cache_msr = {0, 0};

uint8_t saved_decode_enable = 0;
uint8_t saved_rom_decode = 0;
uint8_t saved_chipset_index = 0;
uint8_t saved_system_setup = 0;
uint8_t saved_adapter_setup = 0;
uint8_t saved_pos2 = 0;
uint8_t saved_read_routing = 0;

uint8_t chipset_read(uint8_t index) {
  write_paused(PORT_CHIPSET_INDEX, index);
  return read_paused(PORT_CHIPSET_DATA);
}

void chipset_write(uint8_t index, uint8_t value) {
  write_paused(PORT_CHIPSET_INDEX, index);
  write_paused(PORT_CHIPSET_DATA, value);
}

// Reads of the flash through a 64 KiB window go through the bracket on the pulse boards.
bool needs_readback_bracket() { return board_family() != FAMILY_CHIPSET_BLOCK; }
bool banked() { return board_family() == FAMILY_POS_E0 || board_family() == FAMILY_CHIPSET_PULSE; }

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

uint16_t piece_segment(uint16_t piece) {
  if (board_family() == FAMILY_CHIPSET_BLOCK) return block_program_table[piece].segment;
  return pulse_region_segment(pulse_region_table[piece]);
}

uint16_t piece_offset(uint16_t piece) {
  return board_family() == FAMILY_CHIPSET_BLOCK ? 0 : pulse_region_table[piece].offset;
}

}  // namespace

void open_read_path() {
  cache_off();
  if (needs_readback_bracket()) {
    write_paused(PORT_ROM_INDEX, ROM_READ_ROUTING);
    saved_read_routing = read_paused(PORT_ROM_DATA);
  }
  switch (board_family()) {
    case FAMILY_CHIPSET_BLOCK:
      // Adapter ROMs share C0000h-DFFFFh with the flash window.
      saved_adapter_setup = port_read(PORT_ADAPTER_SETUP);
      save_and_disable_adapters();
      saved_chipset_index = port_read(PORT_CHIPSET_INDEX);
      saved_rom_decode = chipset_read(REG_ROM_DECODE);
      saved_decode_enable = chipset_read(REG_DECODE_ENABLE);
      chipset_write(REG_ROM_DECODE, uint8_t(saved_rom_decode | ROM_DECODE_FLASH));
      chipset_write(REG_DECODE_ENABLE, uint8_t(saved_decode_enable | DECODE_ENABLE));
      // The chip may have been left in a status or identifier mode: the read-array command
      // needs the write enable for one cycle, but no programming voltage.
      saved_system_setup = read_paused(PORT_SYSTEM_SETUP);
      write_paused(PORT_SYSTEM_SETUP, uint8_t(saved_system_setup & SYSTEM_SETUP_WRITE_MASK));
      mem_write(BLOCK_COMMAND_SEGMENT, 0, BLOCK_READ_ARRAY);
      write_paused(PORT_SYSTEM_SETUP, saved_system_setup);
      break;
    case FAMILY_CHIPSET_PULSE:
      saved_adapter_setup = port_read(PORT_ADAPTER_SETUP);
      save_and_disable_adapters();
      port_write(PORT_ADAPTER_SETUP, ADAPTER_SETUP_FLASH_SLOT);
      saved_pos2 = port_read(PORT_POS_2);
      port_write(PORT_POS_2, uint8_t(saved_pos2 | POS2_FLASH_WINDOW));
      read_bank_values();
      break;
    case FAMILY_POS_E0:
      saved_system_setup = read_paused(PORT_SYSTEM_SETUP);
      write_paused(PORT_SYSTEM_SETUP, SYSTEM_SETUP_ROM);
      saved_pos2 = read_paused(PORT_POS_2);
      write_paused(PORT_POS_2, uint8_t(saved_pos2 | POS2_FLASH_WINDOW));
      read_bank_values();
      break;
    case FAMILY_POS_72:
    case FAMILY_STANDARD:
      break;  // the flash sits at E0000h-FFFFFh; the bracket routes reads to it
  }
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
  switch (board_family()) {
    case FAMILY_CHIPSET_BLOCK:
      chipset_write(REG_DECODE_ENABLE, saved_decode_enable);
      chipset_write(REG_ROM_DECODE, saved_rom_decode);
      write_paused(PORT_CHIPSET_INDEX, saved_chipset_index);
      restore_adapters();
      port_write(PORT_ADAPTER_SETUP, saved_adapter_setup);
      break;
    case FAMILY_CHIPSET_PULSE:
      port_write(PORT_POS_2, saved_pos2);
      port_write(PORT_ADAPTER_SETUP, ADAPTER_SETUP_OFF);
      restore_adapters();
      port_write(PORT_ADAPTER_SETUP, saved_adapter_setup);
      break;
    case FAMILY_POS_E0:
      write_paused(PORT_POS_2, saved_pos2);
      write_paused(PORT_SYSTEM_SETUP, saved_system_setup);
      break;
    case FAMILY_POS_72:
    case FAMILY_STANDARD:
      break;
  }
  if (needs_readback_bracket()) {
    write_paused(PORT_ROM_INDEX, ROM_READ_ROUTING);
    write_paused(PORT_ROM_DATA, saved_read_routing);
  }
  cache_back();
}
