// The read path of each family, taken from the board's write-enable sequences with
// everything left out that only writing needs: no programming voltage, no write strobe, no
// write decoders. Vpp stays as found on every board, since each of them reads its flash
// without it; the one write that reaches a flash is the block chip's read-array command.
#include "board/read_paths.h"

#include "board/write_paths.h"
#include "flash/pulse.h"
#include "platform/board_ports.h"
#include "platform/platform.h"
#include "platform/port_sequence.h"

namespace {

const uint8_t REG_DECODE_ENABLE = 0x80;   // bit 4: the chipset's decoders on
const uint8_t REG_ROM_DECODE = 0x81;      // bit 3: C0000h-DFFFFh to the flash
const uint8_t DECODE_ENABLE = 0x10;
const uint8_t ROM_DECODE_FLASH = 0x08;

const uint8_t SYSTEM_SETUP_WRITE_MASK = 0x7F;
const uint8_t SYSTEM_SETUP_ROM = 0xF9;    // POS board: the ROM controller in setup
const uint8_t ADAPTER_SETUP_FLASH_SLOT = 0x0C;  // the chipset pulse board's flash control
const uint8_t ADAPTER_SETUP_OFF = 0x00;
const uint8_t POS2_FLASH_WINDOW = 0x10;   // bit 4 shows the flash; bit 5 (Vpp, writes) stays

const uint8_t BLOCK_READ_ARRAY = 0xFF;
const uint16_t BLOCK_COMMAND_SEGMENT = 0xC000;

uint8_t saved_decode_enable = 0;
uint8_t saved_rom_decode = 0;
uint8_t saved_chipset_index = 0;
uint8_t saved_system_setup = 0;
uint8_t saved_adapter_setup = 0;
uint8_t saved_pos2 = 0;

uint8_t chipset_read(uint8_t index) {
  write_paused(PORT_CHIPSET_INDEX, index);
  return read_paused(PORT_CHIPSET_DATA);
}

void chipset_write(uint8_t index, uint8_t value) {
  write_paused(PORT_CHIPSET_INDEX, index);
  write_paused(PORT_CHIPSET_DATA, value);
}

}  // namespace

void open_chipset_block_read_path() {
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
}

void close_chipset_block_read_path() {
  chipset_write(REG_DECODE_ENABLE, saved_decode_enable);
  chipset_write(REG_ROM_DECODE, saved_rom_decode);
  write_paused(PORT_CHIPSET_INDEX, saved_chipset_index);
  restore_adapters();
  port_write(PORT_ADAPTER_SETUP, saved_adapter_setup);
}

void open_chipset_pulse_read_path() {
  saved_adapter_setup = port_read(PORT_ADAPTER_SETUP);
  save_and_disable_adapters();
  port_write(PORT_ADAPTER_SETUP, ADAPTER_SETUP_FLASH_SLOT);
  saved_pos2 = port_read(PORT_POS_2);
  port_write(PORT_POS_2, uint8_t(saved_pos2 | POS2_FLASH_WINDOW));
  read_bank_values();
}

void close_chipset_pulse_read_path() {
  port_write(PORT_POS_2, saved_pos2);
  port_write(PORT_ADAPTER_SETUP, ADAPTER_SETUP_OFF);
  restore_adapters();
  port_write(PORT_ADAPTER_SETUP, saved_adapter_setup);
}

void open_pos_e0_read_path() {
  saved_system_setup = read_paused(PORT_SYSTEM_SETUP);
  write_paused(PORT_SYSTEM_SETUP, SYSTEM_SETUP_ROM);
  saved_pos2 = read_paused(PORT_POS_2);
  write_paused(PORT_POS_2, uint8_t(saved_pos2 | POS2_FLASH_WINDOW));
  read_bank_values();
}

void close_pos_e0_read_path() {
  write_paused(PORT_POS_2, saved_pos2);
  write_paused(PORT_SYSTEM_SETUP, saved_system_setup);
}

void open_standard_read_path() {}
void close_standard_read_path() {}
