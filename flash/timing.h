// The time bases of flash programming: a busy-loop count calibrated against the real-time
// clock, the RTC seconds for the block method's time-outs, and the memory-refresh toggle of
// port 61h for the pulse widths. None of them needs an interrupt.
#ifndef ROMFLASH_FLASH_TIMING_H
#define ROMFLASH_FLASH_TIMING_H

#include <stdint.h>

// Passes of cmos_delay that last 10 ms on this machine; 0 until calibrate_delay has run.
extern uint16_t delay_10ms_count;

// The calibration's two waits on the RTC (for the next second to begin, then for a whole
// second to pass) each give up after this many passes, so that a stopped clock cannot hang
// the machine. A pass takes at least 2 us on these boards (two ISA cycles), so the bound is
// at least 8 s, several times any real second; a stopped clock then yields the count of a
// second as long as the bound, a delay_10ms_count of 41944: pulses longer than meant, never
// shorter.
const uint32_t CALIBRATION_PASS_LIMIT = 0x00400000;

// Measures delay_10ms_count over one RTC second (1 to 2 seconds). Masks interrupts while it
// measures and gives the caller back its interrupt state.
void calibrate_delay();

// A busy wait of `count` passes (at least 1), each costing exactly one counting pass of the
// calibration: one read of the RTC seconds register.
void cmos_delay(uint16_t count);

// The RTC seconds in BCD, read outside an update cycle.
uint8_t read_rtc_seconds();

// BCD seconds ten seconds after `seconds`, modulo one minute.
uint8_t status_deadline(uint8_t seconds);

// Port 61h bit 4: 00h or 10h.
uint8_t sample_refresh();
// Return at the next flip of the refresh toggle away from / back to `state`.
void wait_refresh_change(uint8_t state);
void wait_refresh_match(uint8_t state);

#endif
