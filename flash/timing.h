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

// The RTC's update-in-progress flag stays up for at most 2,228 us (244 us of warning, then an
// update of up to 1,984 us). A wait for it to fall gives up after this many reads of status
// register A: a read is two ISA cycles, at least 1 us even on the fastest board, so the bound
// is at least 32 ms, some fifteen times the longest update; on the slowest (a 16 MHz 386SX,
// some 5 us a read) it ends after about 160 ms. A clock chip that is absent or unpowered reads
// FFh with the flag set for ever, and is caught by this bound.
const uint16_t RTC_UPDATE_PASS_LIMIT = 0x8000;

// What read_rtc_seconds returns when the update flag never fell: no BCD seconds value.
const uint8_t RTC_UNREADABLE = 0xFF;

// The RTC seconds in BCD, read outside an update cycle; RTC_UNREADABLE when the update flag
// stayed up for RTC_UPDATE_PASS_LIMIT reads.
uint8_t read_rtc_seconds();

// 1 when `seconds` is a BCD seconds value, 00h to 59h.
int16_t is_bcd_seconds(uint8_t seconds);

// BCD seconds ten seconds after `seconds`, modulo one minute.
uint8_t status_deadline(uint8_t seconds);

// The refresh toggle flips every 15 us (slow-refresh chipset settings stretch that to some
// 120 us). A refresh wait gives up after this many reads of port 61h: one read is one ISA
// cycle, and even a chipset that answers it in 0.25 us makes the bound 16 ms, over a hundred
// times the slowest refresh period; on the slowest board (some 2 us a read) a wait that
// gives up has taken about 130 ms. A toggle that has stopped therefore costs one such wait,
// never a hang.
const uint32_t REFRESH_PASS_LIMIT = 0x10000;

// Port 61h bit 4: 00h or 10h.
uint8_t sample_refresh();
// Return at the next flip of the refresh toggle away from / back to `state`: 0, or 1 when the
// toggle did not flip within REFRESH_PASS_LIMIT reads. A wait that gives up also marks the
// refresh toggle lost for the rest of the run.
int16_t wait_refresh_change(uint8_t state);
int16_t wait_refresh_match(uint8_t state);
// 1 once a refresh wait has given up: the pulse widths have no time base any more.
int16_t refresh_lost();
// Whether the toggle runs: it flips away from its state and back. 0 when it does.
int16_t check_refresh_toggle();

#endif
