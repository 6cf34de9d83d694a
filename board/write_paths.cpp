// Port sequences of the boards' adapter setup, chipset and ROM write control and cache
// control, and each family's write path made of them.
#include "board/write_paths.h"

#include "board/cache_control.h"
#include "flash/timing.h"
#include "platform/board_ports.h"
#include "platform/platform.h"
#include "platform/port_sequence.h"

uint16_t saved_adapter_pos[ADAPTER_SLOT_COUNT] = {0, 0, 0, 0, 0};

namespace {

const uint8_t ADAPTER_SETUP_FIRST = 0x08;
const uint8_t SETUP_END = 0x00;
const uint8_t CARD_DISABLE_MASK = 0xFE;    // POS register 2 bit 0: card enable
const uint8_t SYSTEM_SETUP_ROM = 0xF9;
const uint8_t SYSTEM_SETUP_OFF = 0xFF;
const uint8_t POS2_CLEARED = 0x00;

// Chipset board with the block-erase flash: the configuration ports and the registers of its
// ROM write path.
const uint16_t PORT_FLASH_CONTROL = PORT_CHIPSET_LATCH;  // the flash control latch once decoded for writing
const uint8_t REG_DECODE_ENABLE = 0x80;     // bit 4 enables the programmable decoders
const uint8_t REG_ROM_DECODE = 0x81;        // memory decode of C0000h-DFFFFh
const uint8_t REG_WRITE_DECODE = 0x82;      // port address of the write decoder
const uint8_t ROM_DECODE_FLASH = 0x08;      // C0000h-DFFFFh to the flash
const uint8_t WRITE_DECODE_FLASH_CONTROL = 0x24;
const uint8_t DECODE_ENABLE_BIT = 0x10;
const uint8_t ADAPTER_SETUP_OFF_MASK = 0xF7;  // port 96h bit 3: an adapter slot in setup
const uint8_t SYSTEM_SETUP_OFF_BIT = 0x80;  // port 94h bit 7 clear: system board setup, flash writable
const uint8_t FLASH_CONTROL_VPP_ON = 0x01;  // 12 V to the flash

// Chipset board with the pulse flash: its flash control sits in the fifth adapter slot.
const uint8_t ADAPTER_SETUP_FLASH_SLOT = 0x0C;
const uint8_t POS2_FLASH_WRITE = 0x30;      // POS register 2 bits 4 and 5

// POS board with the flash at E0000h.
const uint8_t ROM_SETUP_WRITE = 0x04;       // set by the enable sequence
const uint8_t ROM_SETUP_CLOSE = 0x84;       // set by the disable sequence
const uint8_t POS2_ROM_WRITE = 0x30;        // POS register 2 bits 4 and 5
const uint8_t POS2_ROM_CLOSE_MASK = 0xC3;   // clears bits 2 to 5

// Standard boards.
const uint8_t AUX_ROM_WRITE_CYCLES = 0x9E;  // written twice: the register guards itself
const uint8_t AUX_ROM_WRITE_ON = 0x01;
const uint8_t ROM_CONTROL_WRITE = 0x6E;     // the whole byte: ROM writing on
const uint8_t ROM_CONTROL_WRITE_BITS = 0x30;     // bits 4 and 5 hold ROM writing open
const uint8_t ROM_CONTROL_WRITE_ALLOWED = 0x20;  // reads 0 on a POS-72 board that refuses
const uint8_t ROM_CONTROL_RESTART_BITS = 0x03;   // set on the block board before its restart
const uint8_t ROM_WRITE_TIMING = 0xBB;
const uint8_t ROM_WRITE_TIMING_FLASH = 0x54;

void write_aux_pair() {
  port_write(PORT_AUX_INDEX, AUX_ROM_WRITE_CYCLES);
  io_delay_twice();
  port_write(PORT_AUX_DATA, AUX_ROM_WRITE_ON);
}

// Reads chipset register 80h and writes it back through `and_mask`, then `or_mask`.
void modify_decode_enable(uint8_t and_mask, uint8_t or_mask) {
  write_paused(PORT_CHIPSET_INDEX, REG_DECODE_ENABLE);
  const uint8_t v = read_paused(PORT_CHIPSET_DATA);
  write_paused(PORT_CHIPSET_INDEX, REG_DECODE_ENABLE);
  write_paused(PORT_CHIPSET_DATA, uint8_t((v & and_mask) | or_mask));
}

// The pulse boards time their pulses and write enables with delay_10ms_count; a cache would
// hide the flash behind copies of its contents.
void prepare_pulse_board() {
  disable_cpu_cache();
  calibrate_delay();
}

}  // namespace

void save_and_disable_adapters() {
  for (uint16_t k = 0; k < ADAPTER_SLOT_COUNT; ++k) {
    port_write(PORT_ADAPTER_SETUP, uint8_t(ADAPTER_SETUP_FIRST + k));
    const uint8_t v = port_read(PORT_POS_2);
    saved_adapter_pos[k] = v;
    port_write(PORT_POS_2, uint8_t(v & CARD_DISABLE_MASK));
    port_write(PORT_ADAPTER_SETUP, SETUP_END);
  }
}

void restore_adapters() {
  for (uint16_t k = 0; k < ADAPTER_SLOT_COUNT; ++k) {
    port_write(PORT_ADAPTER_SETUP, uint8_t(ADAPTER_SETUP_FIRST + k));
    port_write(PORT_POS_2, uint8_t(saved_adapter_pos[k]));
    port_write(PORT_ADAPTER_SETUP, SETUP_END);
  }
}

void block_flash_enable() {
  const CpuFlags flags = flags_save();
  write_paused(PORT_CHIPSET_INDEX, REG_ROM_DECODE);
  write_paused(PORT_CHIPSET_DATA, ROM_DECODE_FLASH);
  write_paused(PORT_CHIPSET_INDEX, REG_WRITE_DECODE);
  write_paused(PORT_CHIPSET_DATA, WRITE_DECODE_FLASH_CONTROL);
  modify_decode_enable(0xFF, DECODE_ENABLE_BIT);
  const uint8_t adapters = read_paused(PORT_ADAPTER_SETUP);
  write_paused(PORT_ADAPTER_SETUP, uint8_t(adapters & ADAPTER_SETUP_OFF_MASK));
  const uint8_t setup = read_paused(PORT_SYSTEM_SETUP);
  write_paused(PORT_SYSTEM_SETUP, uint8_t(setup & ~SYSTEM_SETUP_OFF_BIT));
  write_paused(PORT_FLASH_CONTROL, FLASH_CONTROL_VPP_ON);
  flags_restore(flags);
}

void block_flash_disable() {
  const CpuFlags flags = flags_save();
  const uint8_t setup = read_paused(PORT_SYSTEM_SETUP);
  write_paused(PORT_SYSTEM_SETUP, uint8_t(setup | SYSTEM_SETUP_OFF_BIT));
  modify_decode_enable(uint8_t(~DECODE_ENABLE_BIT), 0);
  flags_restore(flags);
}

void pos_rom_write_enable() {
  const CpuFlags flags = flags_save();
  const uint8_t setup = read_paused(PORT_ROM_SETUP);
  write_paused(PORT_ROM_SETUP, uint8_t(setup | ROM_SETUP_WRITE));
  write_paused(PORT_SYSTEM_SETUP, SYSTEM_SETUP_ROM);
  const uint8_t pos2 = read_paused(PORT_POS_2);
  port_write(PORT_POS_2, uint8_t(pos2 | POS2_ROM_WRITE));
  flags_restore(flags);
}

void pos_rom_write_disable() {
  const CpuFlags flags = flags_save();
  const uint8_t pos2 = read_paused(PORT_POS_2);
  write_paused(PORT_POS_2, uint8_t(pos2 & POS2_ROM_CLOSE_MASK));
  write_paused(PORT_SYSTEM_SETUP, SYSTEM_SETUP_OFF);
  const uint8_t setup = read_paused(PORT_ROM_SETUP);
  port_write(PORT_ROM_SETUP, uint8_t(setup | ROM_SETUP_CLOSE));
  flags_restore(flags);
}

void standard_rom_write_enable() {
  write_aux_pair();
  io_delay_twice();
  write_aux_pair();
  port_write(PORT_ROM_CONTROL, ROM_CONTROL_WRITE);
  cmos_delay(delay_10ms_count);
  port_write(PORT_ROM_INDEX, ROM_WRITE_TIMING);
  io_delay_twice();
  port_write(PORT_ROM_DATA, ROM_WRITE_TIMING_FLASH);
}

void disable_cpu_cache() {
  const CpuFlags flags = flags_save();
  BiosRegs regs = {0, 0, 0, 0, 0};
  regs.ax = uint16_t(BIOS_CACHE_CONTROL << 8 | BIOS_CACHE_OFF);
  bios_system(regs);
  if (regs.flags & FLAG_CARRY) {
    // AL keeps what the first call returned.
    regs.ax = uint16_t(BIOS_PROCESSOR_TYPE << 8 | (regs.ax & 0x00FF));
    bios_system(regs);
    const uint8_t type = uint8_t(regs.cx >> 8);
    if ((type & PROCESSOR_TYPE_MASK) == PROCESSOR_TYPE_MSR_CACHE) {
      MsrValue v = msr_read(MSR_CACHE_CONTROL);
      v.low &= ~MSR_CACHE_ENABLE;
      msr_write(MSR_CACHE_CONTROL, v);
      cache_invalidate();
    }
  }
  flags_restore(flags);
}

// ---- The families' write paths ----------------------------------------------------------

// Adapter ROMs share C0000h-DFFFFh with the flash window.
int16_t open_chipset_block_write_path() {
  save_and_disable_adapters();
  block_flash_enable();
  return 0;
}

// The adapters stay disabled: the machine is restarted next.
void close_chipset_block_write_path() { block_flash_disable(); }

void prepare_chipset_block_restart() {
  port_write(PORT_ROM_CONTROL, uint8_t(port_read(PORT_ROM_CONTROL) | ROM_CONTROL_RESTART_BITS));
}

// The adapters out of the way, then the fifth slot in setup: its POS register 2 drives the
// flash's window and programming voltage.
int16_t open_chipset_pulse_write_path() {
  prepare_pulse_board();
  save_and_disable_adapters();
  port_write(PORT_ADAPTER_SETUP, ADAPTER_SETUP_FLASH_SLOT);
  port_write(PORT_POS_2, uint8_t(port_read(PORT_POS_2) | POS2_FLASH_WRITE));
  return 0;
}

void close_chipset_pulse_write_path() {
  close_standard_write_path();
  port_write(PORT_ADAPTER_SETUP, SETUP_END);
  restore_adapters();
}

int16_t open_pos_e0_write_path() {
  prepare_pulse_board();
  pos_rom_write_enable();
  return 0;
}

void close_pos_e0_write_path() { pos_rom_write_disable(); }

// The system board's POS register 2 cleared in setup before the standard sequence.
int16_t open_pos_72_write_path() {
  port_write(PORT_SYSTEM_SETUP, SYSTEM_SETUP_ROM);
  port_write(PORT_POS_2, POS2_CLEARED);
  port_write(PORT_SYSTEM_SETUP, SYSTEM_SETUP_OFF);
  open_standard_write_path();
  return (port_read(PORT_ROM_CONTROL) & ROM_CONTROL_WRITE_ALLOWED) == 0 ? 1 : 0;
}

int16_t open_standard_write_path() {
  prepare_pulse_board();
  standard_rom_write_enable();
  return 0;
}

void close_standard_write_path() {
  port_write(PORT_ROM_CONTROL, uint8_t(port_read(PORT_ROM_CONTROL) & ~ROM_CONTROL_WRITE_BITS));
}
