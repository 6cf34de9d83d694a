// Port sequences of the boards' adapter setup, ROM write control and cache control.
#include "flash/board_access.h"

#include "flash/timing.h"
#include "platform/platform.h"
#include "platform/port_sequence.h"

uint16_t saved_adapter_pos[ADAPTER_SLOT_COUNT] = {0, 0, 0, 0, 0};

namespace {

const uint16_t PORT_SYSTEM_SETUP = 0x94;   // F9h: the ROM controller in setup, FFh: setup off
const uint16_t PORT_ADAPTER_SETUP = 0x96;  // 08h + k: slot k + 1 in setup; 00h ends setup
const uint16_t PORT_POS_2 = 0x102;         // POS register 2 of the board or slot in setup
const uint8_t ADAPTER_SETUP_FIRST = 0x08;
const uint8_t SETUP_END = 0x00;
const uint8_t CARD_DISABLE_MASK = 0xFE;    // POS register 2 bit 0: card enable
const uint8_t SYSTEM_SETUP_ROM = 0xF9;
const uint8_t SYSTEM_SETUP_OFF = 0xFF;

// POS board with the flash at E0000h.
const uint16_t PORT_ROM_SETUP = 0xE3;
const uint8_t ROM_SETUP_WRITE = 0x04;       // set by the enable sequence
const uint8_t ROM_SETUP_CLOSE = 0x84;       // set by the disable sequence
const uint8_t POS2_ROM_WRITE = 0x30;        // POS register 2 bits 4 and 5
const uint8_t POS2_ROM_CLOSE_MASK = 0xC3;   // clears bits 2 to 5

// Standard boards.
const uint16_t PORT_AUX_INDEX = 0x54;
const uint16_t PORT_AUX_DATA = 0x55;
const uint8_t AUX_ROM_WRITE_CYCLES = 0x9E;  // written twice: the register guards itself
const uint8_t AUX_ROM_WRITE_ON = 0x01;
const uint16_t PORT_ROM_CONTROL = 0xE1;
const uint8_t ROM_CONTROL_WRITE = 0x6E;     // the whole byte: ROM writing on
const uint16_t PORT_ROM_INDEX = 0xE0;
const uint16_t PORT_ROM_DATA = 0xE4;
const uint8_t ROM_WRITE_TIMING = 0xBB;
const uint8_t ROM_WRITE_TIMING_FLASH = 0x54;

// Cache control.
const uint8_t BIOS_CACHE_CONTROL = 0xC8;    // INT 15h: AL 00h turns the cache off
const uint8_t BIOS_CACHE_OFF = 0x00;
const uint8_t BIOS_PROCESSOR_TYPE = 0xC9;   // INT 15h: type code in CH
const uint8_t PROCESSOR_TYPE_MASK = 0xD0;
const uint8_t PROCESSOR_TYPE_MSR_CACHE = 0x80;  // a processor with the cache control MSR
const uint32_t MSR_CACHE_CONTROL = 0x1000;
const uint32_t MSR_CACHE_ENABLE = 0x80;     // bit 7 of the lowest byte

void write_aux_pair() {
  port_write(PORT_AUX_INDEX, AUX_ROM_WRITE_CYCLES);
  io_delay_twice();
  port_write(PORT_AUX_DATA, AUX_ROM_WRITE_ON);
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
