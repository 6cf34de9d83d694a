// Pulse flash programming for the boards whose bulk-erase flash has no write state machine:
// the layout of the flash in the address space, byte programming with timed program pulses
// and program-verify reads, and the chip erase with timed erase pulses and erase-verify reads.
#ifndef ROMFLASH_FLASH_PULSE_H
#define ROMFLASH_FLASH_PULSE_H

#include <stdint.h>

enum ProgramMode {
  PROGRAM_IMAGE = 0,    // the image byte, pulsed until it verifies, at most MAX_PROGRAM_PULSES
  PREPROGRAM_ZERO = 1,  // 00h, one pulse a byte, verify ignored
  FORCE_ZERO = 2,       // 00h, MAX_PROGRAM_PULSES pulses a byte, verify ignored
};

const uint16_t MAX_PROGRAM_PULSES = 26;  // per byte
const uint16_t MAX_ERASE_PULSES = 3000;  // per call of pulse_flash_erase, over the whole chip

// Where FlashImage piece i lies within its segment: byte j at segment:(offset + j), and which
// bank value port 102h holds while the piece is pulsed. The segments are the board's
// (PulseWindow).
struct PulseRegion {
  uint16_t offset;
  uint16_t length;
  uint8_t high_bank;  // 1: pos_bank_high, 0: pos_bank_low
};

const uint16_t PULSE_REGION_COUNT = 4;
extern const PulseRegion pulse_region_table[PULSE_REGION_COUNT];

// Where a board shows its pulse flash: the segment of each pulse_region_table row, and the
// segment at whose offset 0000h every command byte goes. A board whose window is 64 KiB gives
// the lower and upper halves one segment, told apart by the bank bit.
struct PulseWindow {
  uint16_t region_segment[PULSE_REGION_COUNT];
  uint16_t command_segment;
};

// Port 102h with bits 2 and 3 clear, and with bit 2 set: the two halves of the flash behind a
// 64 KiB window. Formed afresh from one read of port 102h at the start of every call.
extern uint8_t pos_bank_low;
extern uint8_t pos_bank_high;
void read_bank_values();

// Around every read of the flash: routes reads of the window to the flash instead of the
// shadow RAM, and back.
void begin_readback();
void end_readback();

// Programs the flash seen through `window`: 0 when every byte verified (PROGRAM_IMAGE, from
// the loaded flash_image); for the other modes the outcome of the last pulse. Ends with the
// flash in read mode after success and failure alike.
int16_t pulse_flash_program(ProgramMode mode, const PulseWindow& window);

// Pre-programs every byte to 00h, then erases with pulses of `delay` cmos_delay passes until
// every address reads FFh: 0, or 1 when MAX_ERASE_PULSES were given. The program calls it as
// it stands; the parameters take out one safeguard each, to show what it keeps from the chip:
// without PREPROGRAM the cells that held 1s take every pulse from the first and over-erase;
// without VERIFY_IN_PLACE each erase verify goes to command_segment:0000h, so the chip
// latches that address and the walk reads the margin of the wrong cell.
template <bool PREPROGRAM = true, bool VERIFY_IN_PLACE = true>
int16_t pulse_flash_erase(uint16_t delay, const PulseWindow& window);

#endif
