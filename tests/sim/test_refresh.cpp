// Port 61h: the refresh toggle's period, and which bits software can change.
#include "sim/refresh.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sim::SystemControlPort;

// PIT channel 1 at divisor 18 from 1.193182 MHz: one refresh request every 15.0856 us.
constexpr double kRefreshPeriodNs = 18 / 1.193182e-3;

// Times of the flips of the bits in mask seen when sampling every step_ns for span_ns.
std::vector<uint64_t> flip_times(sim::Clock& clock, const SystemControlPort& port, uint8_t mask,
                                 uint64_t step_ns, uint64_t span_ns) {
  std::vector<uint64_t> flips;
  uint8_t last = port.read() & mask;
  for (uint64_t t = 0; t < span_ns; t += step_ns) {
    clock.advance(step_ns);
    const uint8_t now = port.read() & mask;
    if (now != last) flips.push_back(clock.now_ns());
    last = now;
  }
  return flips;
}

TEST(SystemControlPortTest, RefreshBitFlipsEvery15085Nanoseconds) {
  sim::Clock clock;
  SystemControlPort port(clock);
  clock.advance(123457);  // an arbitrary phase
  const std::vector<uint64_t> flips =
      flip_times(clock, port, SystemControlPort::BIT_REFRESH, 10, 10 * 1000 * 1000);
  ASSERT_GT(flips.size(), 600u);
  for (size_t i = 1; i < flips.size(); ++i) {
    const double gap = static_cast<double>(flips[i] - flips[i - 1]);
    ASSERT_NEAR(gap, kRefreshPeriodNs, 10.0) << "flip " << i;
  }
  const double mean =
      static_cast<double>(flips.back() - flips.front()) / static_cast<double>(flips.size() - 1);
  EXPECT_NEAR(mean, kRefreshPeriodNs, 0.1);
}

TEST(SystemControlPortTest, OnlyTheControlBitsAreWritable) {
  sim::Clock clock;
  SystemControlPort port(clock);
  const uint8_t refresh_before = port.read() & SystemControlPort::BIT_REFRESH;
  port.write(0xFC);  // tries to set every status bit, gate off
  EXPECT_EQ(port.read() & 0x0F, 0x0C);
  EXPECT_EQ(port.read() & SystemControlPort::BIT_REFRESH, refresh_before);
  EXPECT_EQ(port.read() & 0xC0, 0x00);  // no parity or channel check pending
  port.write(0x03);
  EXPECT_EQ(port.read() & 0x0F, 0x03);
}

TEST(SystemControlPortTest, Timer2OutputIsHighWithGateLowAndSquareWaveWithGateHigh) {
  sim::Clock clock;
  SystemControlPort port(clock);
  port.write(0x00);
  EXPECT_TRUE(port.read() & SystemControlPort::BIT_TIMER2_OUT);
  clock.advance(1000000);
  EXPECT_TRUE(port.read() & SystemControlPort::BIT_TIMER2_OUT);
  port.set_speaker_divisor(1193);  // about 1 kHz
  port.write(SystemControlPort::BIT_SPEAKER_GATE);
  const std::vector<uint64_t> flips =
      flip_times(clock, port, SystemControlPort::BIT_TIMER2_OUT, 1000, 10 * 1000 * 1000);
  // Two flips per period: about 20 in 10 ms.
  EXPECT_GE(flips.size(), 19u);
  EXPECT_LE(flips.size(), 21u);
}

}  // namespace
