// Delay calibration and the RTC and refresh-toggle waits.
#include "flash/timing.h"

#include "platform/platform.h"

uint16_t delay_10ms_count = 0;

namespace {

uint8_t refresh_gone = 0;  // a refresh wait has given up: set once, never cleared

const uint16_t PORT_RTC_INDEX = 0x70;  // CMOS register number (bit 7 would mask NMI)
const uint16_t PORT_RTC_DATA = 0x71;
const uint8_t RTC_SECONDS = 0x00;             // BCD seconds 00h-59h
const uint8_t RTC_STATUS_A = 0x0A;
const uint8_t RTC_UPDATE_IN_PROGRESS = 0x80;  // status A: the time registers are about to change

const uint16_t PORT_SYSTEM_CONTROL_B = 0x61;
const uint8_t REFRESH_TOGGLE = 0x10;  // flips at every memory-refresh request, about 15 us

const uint8_t BCD_MINUTE = 0x60;     // seconds wrap here
const uint8_t BCD_TEN_SECONDS = 0x10;
const uint8_t BCD_DIGIT_MASK = 0x0F;
const uint8_t BCD_DIGIT_CARRY = 0x06;  // decimal adjust: a low digit past 9 carries
const uint16_t PASSES_PER_10MS_DIVISOR = 100;

// One read of the seconds register: the unit that both the calibration and cmos_delay count.
inline uint8_t seconds_pass() {
  port_write(PORT_RTC_INDEX, RTC_SECONDS);
  io_delay();
  const uint8_t v = port_read(PORT_RTC_DATA);
  io_delay();
  return v;
}

// The next BCD second: add 1, decimal-adjust, and 60h wraps to 00h.
uint8_t next_bcd_second(uint8_t s) {
  uint8_t t = uint8_t(s + 1);
  if ((t & BCD_DIGIT_MASK) > 9) t = uint8_t(t + BCD_DIGIT_CARRY);
  if (t == BCD_MINUTE) t = 0;
  return t;
}

uint8_t read_status_a() {
  port_write(PORT_RTC_INDEX, RTC_STATUS_A);
  io_delay();
  return port_read(PORT_RTC_DATA);
}

}  // namespace

void calibrate_delay() {
  const CpuFlags flags = flags_save();
  interrupts_off();
  uint8_t target = next_bcd_second(seconds_pass());
  // Wait for the start of the next second.
  for (uint32_t waited = 0; seconds_pass() != target && waited < CALIBRATION_PASS_LIMIT; ++waited) {
  }
  target = next_bcd_second(target);
  // Count the passes of one whole second.
  uint32_t counter = 0;
  for (;;) {
    const uint8_t v = seconds_pass();
    if (v == target) break;
    ++counter;
    if (counter == CALIBRATION_PASS_LIMIT) break;
  }
  interrupts_on();
  flags_restore(flags);
  delay_10ms_count = uint16_t(counter / PASSES_PER_10MS_DIVISOR + 1);
}

void cmos_delay(uint16_t count) {
  // The counting pass of the calibration compares the value read, branches, and adds to its
  // counter; this pass does the same work on a counter that nothing reads.
  volatile uint32_t ignored = 0;
  do {
    if (seconds_pass() == BCD_MINUTE) ignored = ignored;
    ignored = ignored + 1;
    --count;
  } while (count != 0);
}

uint8_t read_rtc_seconds() {
  // Every read of status A that shows the flag counts, those that send the reading back to
  // the start included: an update that never ends cannot keep this loop going.
  uint16_t flagged = 0;
  while (flagged < RTC_UPDATE_PASS_LIMIT) {
    if (read_status_a() & RTC_UPDATE_IN_PROGRESS) {
      ++flagged;
      continue;
    }
    const uint8_t s = seconds_pass();
    if ((read_status_a() & RTC_UPDATE_IN_PROGRESS) == 0) return s;
    ++flagged;
  }
  return RTC_UNREADABLE;
}

int16_t is_bcd_seconds(uint8_t seconds) {
  return (seconds & BCD_DIGIT_MASK) <= 9 && seconds < BCD_MINUTE ? 1 : 0;
}

uint8_t status_deadline(uint8_t seconds) {
  uint8_t d = uint8_t(seconds + BCD_TEN_SECONDS);
  if (d >= BCD_MINUTE) d = uint8_t(d - BCD_MINUTE);
  return d;
}

uint8_t sample_refresh() { return uint8_t(port_read(PORT_SYSTEM_CONTROL_B) & REFRESH_TOGGLE); }

int16_t wait_refresh_change(uint8_t state) {
  for (uint32_t reads = 0; reads < REFRESH_PASS_LIMIT; ++reads)
    if (sample_refresh() != state) return 0;
  refresh_gone = 1;
  return 1;
}

int16_t wait_refresh_match(uint8_t state) {
  for (uint32_t reads = 0; reads < REFRESH_PASS_LIMIT; ++reads)
    if (sample_refresh() == state) return 0;
  refresh_gone = 1;
  return 1;
}

int16_t refresh_lost() { return refresh_gone; }

int16_t check_refresh_toggle() {
  const uint8_t s = sample_refresh();
  if (wait_refresh_change(s) != 0) return 1;
  return wait_refresh_match(s);
}
