// The CMOS clock: time registers computed from the virtual clock, the rest plain CMOS RAM.
#include "sim/rtc.h"

namespace sim {

Rtc::Rtc(const Clock& clock) : clock_(clock) {
  cmos_[REG_STATUS_A] = STATUS_A_DEFAULT;
  cmos_[REG_STATUS_B] = STATUS_B_DEFAULT;
  cmos_[REG_STATUS_D] = STATUS_D_VRT;
  // Starts the day at midnight at the current virtual time; a later set_time moves it.
  rebase(0);
}

void Rtc::set_time(unsigned hours, unsigned minutes, unsigned seconds, uint64_t ns_into_second) {
  const uint64_t s = (hours % 24) * 3600ull + (minutes % 60) * 60ull + seconds % 60;
  rebase(s * SECOND_NS + ns_into_second % SECOND_NS);
}

void Rtc::stop() {
  // Freezing must come before stopped_ is set: once halted, day_ns() returns frozen_day_ns_, so a
  // later freeze would only copy the old value onto itself.
  freeze();
  stopped_ = true;
}

void Rtc::set_rate(double factor) {
  // Time elapsed so far is banked at the old rate before the new one applies; otherwise the whole
  // span since the last rebase would be rescaled and the time would jump. While halted nothing
  // accrues.
  if (!halted()) rebase(day_ns());
  rate_ = factor;
}

uint8_t Rtc::encode(unsigned value) const {
  if (cmos_[REG_STATUS_B] & STATUS_B_BINARY) return static_cast<uint8_t>(value);
  // BCD puts tens in the high nibble: 59 becomes 0x59, and decode() turns it back into 5 * 10 + 9.
  return static_cast<uint8_t>((value / 10) << 4 | value % 10);
}

unsigned Rtc::decode(uint8_t value) const {
  if (cmos_[REG_STATUS_B] & STATUS_B_BINARY) return value;
  return (value >> 4) * 10u + (value & 0x0F);
}

uint8_t Rtc::read_data() {
  switch (index_) {
    case REG_SECONDS:
      return encode(seconds_of_day() % 60);
    case REG_MINUTES:
      return encode(seconds_of_day() / 60 % 60);
    case REG_HOURS:
      return encode(seconds_of_day() / 3600);
    case REG_STATUS_A:
      return static_cast<uint8_t>((cmos_[REG_STATUS_A] & ~STATUS_A_UIP) |
                                  (update_in_progress() ? STATUS_A_UIP : 0));
    case REG_STATUS_C:
      // No interrupt is enabled, so no flag is ever pending; reading clears them anyway.
      return 0;
    default:
      return cmos_[index_];
  }
}

void Rtc::write_data(uint8_t value) {
  switch (index_) {
    case REG_SECONDS:
    case REG_MINUTES:
    case REG_HOURS: {
      // Loading a time register keeps the other fields and the phase within the second.
      const uint64_t now = day_ns();
      uint64_t s = now / SECOND_NS;
      unsigned h = static_cast<unsigned>(s / 3600), m = static_cast<unsigned>(s / 60 % 60),
               sec = static_cast<unsigned>(s % 60);
      const unsigned v = decode(value);
      if (index_ == REG_SECONDS) sec = v % 60;
      if (index_ == REG_MINUTES) m = v % 60;
      if (index_ == REG_HOURS) h = v % 24;
      s = h * 3600ull + m * 60ull + sec;
      const uint64_t day = s * SECOND_NS + now % SECOND_NS;
      if (halted()) {
        // The base stays stale while halted; clearing SET rebases from this frozen value.
        frozen_day_ns_ = day;
      } else {
        rebase(day);
      }
      return;
    }
    case REG_STATUS_A:
      cmos_[REG_STATUS_A] = value & ~STATUS_A_UIP;  // the update flag is read-only
      return;
    case REG_STATUS_B: {
      const bool was_set = cmos_[REG_STATUS_B] & STATUS_B_SET;
      const bool set = value & STATUS_B_SET;
      // Freezes while the old status B is still stored, because day_ns() stops computing the time
      // once SET is visible.
      if (set && !was_set) freeze();
      cmos_[REG_STATUS_B] = value;
      // Counting resumes from the frozen or newly loaded time, so the halted span is not added. A
      // stopped oscillator stays frozen even when SET clears.
      if (!set && was_set && !stopped_) rebase(frozen_day_ns_);
      return;
    }
    case REG_STATUS_C:
    case REG_STATUS_D:
      return;  // read-only
    default:
      cmos_[index_] = value;
      return;
  }
}

}  // namespace sim
