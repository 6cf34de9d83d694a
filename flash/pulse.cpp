// Pulse method: program and erase pulses timed by the refresh toggle and cmos_delay, with the
// verify reads of the bulk-erase flash command set.
#include "flash/pulse.h"

#include "board/image.h"
#include "flash/timing.h"
#include "platform/board_ports.h"
#include "platform/platform.h"
#include "platform/port_sequence.h"

uint8_t pos_bank_low = 0;
uint8_t pos_bank_high = 0;

namespace {

const uint8_t BANK_CLEAR_MASK = 0xF3;
const uint8_t BANK_HIGH_BIT = 0x04;

// The ROM controller's read routing: register A1h, 7Ah reads the flash, 78h the shadow.
const uint8_t ROM_READ_ROUTING = 0xA1;
const uint8_t READ_FROM_FLASH = 0x7A;
const uint8_t READ_FROM_SHADOW = 0x78;

const uint16_t PORT_DMA_TEMP = 0x0E;  // a dummy read: a bus cycle between the erase commands

// Commands of the bulk-erase flash.
const uint8_t CMD_READ = 0x00;
const uint8_t CMD_ERASE = 0x20;  // written twice: erase setup, then erase (the pulse starts)
const uint8_t CMD_ERASE_VERIFY = 0xA0;
const uint8_t CMD_PROGRAM_SETUP = 0x40;
const uint8_t CMD_PROGRAM_VERIFY = 0xC0;
const uint8_t ERASED_BYTE = 0xFF;
const uint8_t ZERO_BYTE = 0x00;

// One program pulse on segment:offset with d, and its verify: 0 when it verified. A refresh
// wait that gives up still lets the cycle end its pulse; the cycle has then failed.
int16_t pulse_cycle(uint16_t command, uint16_t segment, uint16_t offset, uint8_t d, uint8_t bank) {
  const CpuFlags flags = flags_save();
  port_write(PORT_POS_2, bank);
  io_delay();
  const uint8_t s1 = sample_refresh();
  int16_t timing_failed = wait_refresh_change(s1);
  exchange_byte(command, 0, CMD_PROGRAM_SETUP);
  exchange_byte(segment, offset, d);
  port_write(PORT_POS_2, pos_bank_low);
  const uint8_t s2 = sample_refresh();
  timing_failed |= wait_refresh_change(s2);
  // Program verify latches no address: the margin read returns the byte the data write
  // latched, so it may be read anywhere in the window.
  exchange_byte(command, 0, CMD_PROGRAM_VERIFY);
  timing_failed |= wait_refresh_match(s2);
  port_write(PORT_POS_2, pos_bank_low);
  begin_readback();
  const uint8_t r = mem_read(command, 0);
  end_readback();
  flags_restore(flags);
  return r == d && !timing_failed ? 0 : 1;
}

}  // namespace

const PulseRegion pulse_region_table[PULSE_REGION_COUNT] = {
    {0x0000, 0x2000, 0},
    {0x2000, 0xE000, 0},
    {0x0000, 0xE000, 1},
    {0xE000, 0x2000, 1},
};

void read_bank_values() {
  pos_bank_low = uint8_t(port_read(PORT_POS_2) & BANK_CLEAR_MASK);
  pos_bank_high = uint8_t(pos_bank_low | BANK_HIGH_BIT);
}

void begin_readback() {
  port_write(PORT_ROM_INDEX, ROM_READ_ROUTING);
  io_delay_twice();
  port_write(PORT_ROM_DATA, READ_FROM_FLASH);
  io_delay_twice();
}

void end_readback() {
  port_write(PORT_ROM_INDEX, ROM_READ_ROUTING);
  io_delay_twice();
  port_write(PORT_ROM_DATA, READ_FROM_SHADOW);
}

int16_t pulse_flash_program(ProgramMode mode, const PulseWindow& window) {
  const uint16_t command = window.command_segment;
  read_bank_values();
  uint8_t bank = pos_bank_low;
  int16_t failed = 0;
  for (uint16_t i = 0; i < PULSE_REGION_COUNT; ++i) {
    const PulseRegion& region = pulse_region_table[i];
    if (region.high_bank) bank = pos_bank_high;
    const uint16_t segment = window.region_segment[i];
    for (uint16_t j = 0; j < region.length; ++j) {
      const uint16_t a = uint16_t(region.offset + j);
      uint16_t pulses = 0;
      for (;;) {
        const uint8_t d = mode == PROGRAM_IMAGE ? image_byte(i, j) : ZERO_BYTE;
        failed = pulse_cycle(command, segment, a, d, bank);
        // Without the refresh toggle no pulse has a known width: the operation ends here,
        // whatever the mode, and has failed.
        if (refresh_lost()) goto done;
        if (mode == PREPROGRAM_ZERO) break;
        if (mode == PROGRAM_IMAGE && !failed) break;
        ++pulses;
        if (pulses < MAX_PROGRAM_PULSES) continue;
        if (mode == PROGRAM_IMAGE) goto done;
        break;
      }
    }
  }
done:
  exchange_byte(command, 0, CMD_READ);
  if (refresh_lost()) failed = 1;
  return failed;
}

template <bool PREPROGRAM, bool VERIFY_IN_PLACE>
int16_t pulse_flash_erase(uint16_t delay, const PulseWindow& window) {
  uint8_t rb = ZERO_BYTE;
  read_bank_values();
  // The pre-programming forms its own bank values; the erase keeps those of its own read.
  const uint8_t bank_low = pos_bank_low;
  const uint8_t bank_high = pos_bank_high;
  uint8_t bank = bank_low;
  CpuFlags flags = flags_save();
  cmos_delay(delay);
  flags_restore(flags);
  if (PREPROGRAM) {
    (void)pulse_flash_program(PREPROGRAM_ZERO, window);
    if (refresh_lost()) return 1;
  }
  uint16_t pulses = 0;
  const uint16_t command = window.command_segment;
  for (uint16_t i = 0; i < PULSE_REGION_COUNT; ++i) {
    const PulseRegion& region = pulse_region_table[i];
    if (region.high_bank) bank = bank_high;
    const uint16_t segment = window.region_segment[i];
    uint16_t j = 0;
    while (j < region.length) {
      const uint16_t a = uint16_t(region.offset + j);
      flags = flags_save();
      port_write(PORT_POS_2, bank);
      io_delay();
      if (rb != ERASED_BYTE) {
        ++pulses;
        exchange_byte(command, 0, CMD_ERASE);
        (void)port_read(PORT_DMA_TEMP);
        io_delay();
        exchange_byte(command, 0, CMD_ERASE);
        cmos_delay(delay);
      }
      const uint8_t s = sample_refresh();
      (void)wait_refresh_change(s);
      // The chip latches the address given with the verify command and answers the margin
      // read with that cell: the command goes to the address under verification, in its bank.
      if (VERIFY_IN_PLACE) exchange_byte(segment, a, CMD_ERASE_VERIFY);
      else exchange_byte(command, 0, CMD_ERASE_VERIFY);
      (void)wait_refresh_match(s);
      port_write(PORT_POS_2, bank_low);
      io_delay();
      begin_readback();
      rb = mem_read(segment, a);
      end_readback();
      flags_restore(flags);
      if (refresh_lost()) return 1;  // the verify had no settling time: the erase fails at once
      if (pulses == MAX_ERASE_PULSES) return 1;
      if (rb == ERASED_BYTE) ++j;
    }
  }
  return 0;
}

// The program's erase, and the ways without a safeguard that show what each one keeps from
// the chip. The linker keeps only those called.
template int16_t pulse_flash_erase<true, true>(uint16_t delay, const PulseWindow& window);
template int16_t pulse_flash_erase<true, false>(uint16_t delay, const PulseWindow& window);
template int16_t pulse_flash_erase<false, true>(uint16_t delay, const PulseWindow& window);
