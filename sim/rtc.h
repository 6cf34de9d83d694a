// The board's MC146818-compatible real-time clock and CMOS RAM, behind ports 70h (index) and
// 71h (data). The time of day is derived from the virtual clock when it is read: nothing ticks.
#pragma once
#include <array>
#include <cstdint>

#include "sim/clock.h"

namespace sim {

class Rtc {
 public:
  // Register indices.
  static constexpr uint8_t REG_SECONDS = 0x00;
  static constexpr uint8_t REG_MINUTES = 0x02;
  static constexpr uint8_t REG_HOURS = 0x04;
  static constexpr uint8_t REG_STATUS_A = 0x0A;
  static constexpr uint8_t REG_STATUS_B = 0x0B;
  static constexpr uint8_t REG_STATUS_C = 0x0C;
  static constexpr uint8_t REG_STATUS_D = 0x0D;

  // Status A: update in progress; set while the time registers are about to change.
  static constexpr uint8_t STATUS_A_UIP = 0x80;
  // Status A as the BIOS programs it: 32.768 kHz time base, 1.024 kHz periodic rate.
  static constexpr uint8_t STATUS_A_DEFAULT = 0x26;
  // Status B: SET halts the update cycle so that software can load the time.
  static constexpr uint8_t STATUS_B_SET = 0x80;
  // Status B: binary data mode (clear for BCD).
  static constexpr uint8_t STATUS_B_BINARY = 0x04;
  // Status B as the BIOS programs it: 24-hour, BCD, no interrupts.
  static constexpr uint8_t STATUS_B_DEFAULT = 0x02;
  // Status D: valid RAM and time (the battery is good).
  static constexpr uint8_t STATUS_D_VRT = 0x80;
  // Port 70h bit 7 masks the non-maskable interrupt; the low seven bits select the register.
  static constexpr uint8_t INDEX_NMI_MASK = 0x80;
  static constexpr uint8_t INDEX_MASK = 0x7F;

  // The update-in-progress flag rises this long before each once-a-second update, so that a
  // reader who saw it clear has at least this long to read the time registers.
  static constexpr uint64_t UIP_LEAD_NS = 244000;
  static constexpr uint64_t SECOND_NS = 1000000000ull;
  static constexpr uint32_t SECONDS_PER_DAY = 86400;

  explicit Rtc(const Clock& clock);

  // Sets the time of day as it reads at the current virtual time; ns_into_second places the
  // next update (it happens SECOND_NS - ns_into_second from now).
  void set_time(unsigned hours, unsigned minutes, unsigned seconds, uint64_t ns_into_second = 0);

  // Port 70h.
  void write_index(uint8_t value) {
    index_ = value & INDEX_MASK;
    nmi_masked_ = (value & INDEX_NMI_MASK) != 0;
    if (nmi_masked_) nmi_mask_ever_set_ = true;
  }
  // Port 71h.
  uint8_t read_data();
  void write_data(uint8_t value);

  // Fault: the oscillator has stopped. The seconds never advance and the update flag never sets.
  void stop();
  // Fault: the time base runs `factor` times too fast (a crystal of the wrong frequency):
  // the seconds, and the update flag with them, advance that much faster from now on.
  void set_rate(double factor);
  bool stopped() const { return stopped_; }

  uint8_t index() const { return index_; }
  bool nmi_masked() const { return nmi_masked_; }
  bool nmi_mask_ever_set() const { return nmi_mask_ever_set_; }

  // Seconds since midnight as the clock shows them now.
  uint32_t seconds_of_day() const { return static_cast<uint32_t>(day_ns() / SECOND_NS); }
  bool update_in_progress() const {
    return !halted() && day_ns() % SECOND_NS >= SECOND_NS - UIP_LEAD_NS;
  }

 private:
  static constexpr uint64_t DAY_NS = SECONDS_PER_DAY * SECOND_NS;

  bool halted() const { return stopped_ || (cmos_[REG_STATUS_B] & STATUS_B_SET) != 0; }
  // Nanoseconds since midnight at the current virtual time.
  uint64_t day_ns() const {
    if (halted()) return frozen_day_ns_;
    const uint64_t elapsed = clock_.now_ns() - base_clock_ns_;
    return (base_day_ns_ + (rate_ == 1.0 ? elapsed : uint64_t(double(elapsed) * rate_))) % DAY_NS;
  }
  void freeze() { frozen_day_ns_ = day_ns(); }
  void rebase(uint64_t new_day_ns) {
    base_day_ns_ = new_day_ns % DAY_NS;
    base_clock_ns_ = clock_.now_ns();
    frozen_day_ns_ = base_day_ns_;
  }
  uint8_t encode(unsigned value) const;
  unsigned decode(uint8_t value) const;

  const Clock& clock_;
  std::array<uint8_t, 128> cmos_{};
  uint64_t base_day_ns_ = 0;    // time of day at base_clock_ns_
  uint64_t base_clock_ns_ = 0;
  uint64_t frozen_day_ns_ = 0;  // time of day shown while halted
  uint8_t index_ = 0;
  bool nmi_masked_ = false;
  bool nmi_mask_ever_set_ = false;
  bool stopped_ = false;
  double rate_ = 1.0;
};

}  // namespace sim
