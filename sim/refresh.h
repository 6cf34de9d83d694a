// Port 61h, the AT system control port B: speaker gate and data, the PIT channel 2 output and
// the memory-refresh request toggle, all derived from the virtual clock when read.
#pragma once
#include <cstdint>

#include "sim/clock.h"

namespace sim {

class SystemControlPort {
 public:
  // The 8254's input clock.
  static constexpr uint64_t PIT_HZ = 1193182;
  // PIT channel 1 paces memory refresh; the BIOS loads it with 18, a request every 15.085 us.
  static constexpr uint64_t REFRESH_DIVISOR = 18;
  // PIT channel 2, the speaker tone, as the BIOS leaves it for its beep (about 896 Hz).
  static constexpr uint16_t DEFAULT_SPEAKER_DIVISOR = 0x0533;

  static constexpr uint8_t BIT_SPEAKER_GATE = 0x01;   // PIT channel 2 gate
  static constexpr uint8_t BIT_SPEAKER_DATA = 0x02;   // speaker output enable
  static constexpr uint8_t BIT_PARITY_CHECK = 0x04;   // 1 disables the RAM parity check
  static constexpr uint8_t BIT_CHANNEL_CHECK = 0x08;  // 1 disables the I/O channel check
  static constexpr uint8_t BIT_REFRESH = 0x10;        // flips at every refresh request
  static constexpr uint8_t BIT_TIMER2_OUT = 0x20;     // PIT channel 2 output
  // The bits software may write; the upper four read back board status only.
  static constexpr uint8_t WRITABLE_MASK = 0x0F;

  explicit SystemControlPort(const Clock& clock) : clock_(clock) {}

  uint8_t read() const {
    const uint64_t now = clock_.now_ns();
    return static_cast<uint8_t>(control_ | (refresh_toggles(now) & 1 ? BIT_REFRESH : 0) |
                                (timer2_out(now) ? BIT_TIMER2_OUT : 0));
  }

  void write(uint8_t value) {
    const bool gate_rises = (value & BIT_SPEAKER_GATE) && !(control_ & BIT_SPEAKER_GATE);
    if (gate_rises) gate_rise_ns_ = clock_.now_ns();
    control_ = value & WRITABLE_MASK;
  }

  void set_speaker_divisor(uint16_t divisor) { speaker_divisor_ = divisor ? divisor : 0x10000; }

  // Refresh requests since power-on: every REFRESH_DIVISOR input clocks.
  static uint64_t refresh_toggles(uint64_t now_ns) {
    // The first four hours of machine time fit the product in 64 bits, and a 64-bit division
    // by a constant is a multiplication; beyond that the same count in 128 bits.
    if (now_ns <= UINT64_MAX / PIT_HZ) return now_ns * PIT_HZ / REFRESH_PERIOD_UNITS;
    return static_cast<uint64_t>(static_cast<unsigned __int128>(now_ns) * PIT_HZ / REFRESH_PERIOD_UNITS);
  }

 private:
  // Channel 2 in square-wave mode: its output stays high while the gate is low, and from the
  // rising gate runs high for the first half of each period and low for the second.
  bool timer2_out(uint64_t now_ns) const {
    if (!(control_ & BIT_SPEAKER_GATE)) return true;
    const uint64_t since = now_ns - gate_rise_ns_;
    const uint64_t ticks = since <= UINT64_MAX / PIT_HZ
                               ? since * PIT_HZ / 1000000000ull
                               : static_cast<uint64_t>(static_cast<unsigned __int128>(since) * PIT_HZ / 1000000000ull);
    return ticks % speaker_divisor_ < (speaker_divisor_ + 1) / 2;
  }

  // One refresh period in units of 1/PIT_HZ ns.
  static constexpr uint64_t REFRESH_PERIOD_UNITS = REFRESH_DIVISOR * 1000000000ull;

  const Clock& clock_;
  uint8_t control_ = 0;
  uint64_t gate_rise_ns_ = 0;
  uint32_t speaker_divisor_ = DEFAULT_SPEAKER_DIVISOR;
};

}  // namespace sim
