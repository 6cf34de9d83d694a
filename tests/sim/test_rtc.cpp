// The CMOS clock: BCD time that advances with the virtual clock, the update flag's window,
// a stopped oscillator, and the CMOS bytes around them.
#include "sim/rtc.h"

#include <gtest/gtest.h>

namespace {

using sim::Rtc;

// The MC146818 raises its update flag 244 us before the time registers change.
constexpr uint64_t kUipLeadNs = 244000;

class RtcTest : public ::testing::Test {
 protected:
  uint8_t reg(uint8_t index) {
    rtc.write_index(index);
    return rtc.read_data();
  }
  void set_reg(uint8_t index, uint8_t value) {
    rtc.write_index(index);
    rtc.write_data(value);
  }
  bool uip() { return reg(Rtc::REG_STATUS_A) & Rtc::STATUS_A_UIP; }

  sim::Clock clock;
  Rtc rtc{clock};
};

TEST_F(RtcTest, TimeRollsOverInBcdAtEachUpdate) {
  struct Case {
    unsigned h, m, s;
    uint8_t next_h, next_m, next_s;
  };
  const Case cases[] = {
      {0, 0, 9, 0x00, 0x00, 0x10},    // BCD carry within the seconds
      {0, 0, 59, 0x00, 0x01, 0x00},   // 59h -> 00h carries into the minutes
      {12, 59, 59, 0x13, 0x00, 0x00}, // into the hours, 24-hour format
      {23, 59, 59, 0x00, 0x00, 0x00}, // midnight
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.h << ":" << c.m << ":" << c.s);
    rtc.set_time(c.h, c.m, c.s, 500000000);
    const uint8_t s_before = reg(Rtc::REG_SECONDS);
    EXPECT_EQ(s_before, (c.s / 10) << 4 | c.s % 10);
    clock.advance(499999999);  // 1 ns before the update
    EXPECT_EQ(reg(Rtc::REG_SECONDS), s_before);
    clock.advance(1);
    EXPECT_EQ(reg(Rtc::REG_SECONDS), c.next_s);
    EXPECT_EQ(reg(Rtc::REG_MINUTES), c.next_m);
    EXPECT_EQ(reg(Rtc::REG_HOURS), c.next_h);
  }
}

TEST_F(RtcTest, UpdateFlagRisesExactly244MicrosecondsBeforeTheUpdate) {
  rtc.set_time(10, 20, 30, 0);
  clock.advance(Rtc::SECOND_NS - kUipLeadNs - 1);
  EXPECT_FALSE(uip());
  EXPECT_EQ(reg(Rtc::REG_SECONDS), 0x30);
  clock.advance(1);
  EXPECT_TRUE(uip());
  EXPECT_EQ(reg(Rtc::REG_SECONDS), 0x30);  // the registers still hold the old second
  clock.advance(kUipLeadNs - 1);
  EXPECT_TRUE(uip());
  clock.advance(1);
  EXPECT_FALSE(uip());
  EXPECT_EQ(reg(Rtc::REG_SECONDS), 0x31);
  // The flag shows once per second, and only within its window.
  rtc.set_time(0, 0, 0, 0);
  unsigned samples_set = 0;
  for (unsigned i = 0; i < 40000; ++i) {
    clock.advance(100000);  // 100 us steps over four seconds: two or three samples per window
    if (uip()) ++samples_set;
  }
  EXPECT_GE(samples_set, 8u);
  EXPECT_LE(samples_set, 12u);
}

TEST_F(RtcTest, StoppedClockNeverAdvancesNorShowsAnUpdate) {
  rtc.set_time(8, 0, 59, Rtc::SECOND_NS - kUipLeadNs - 10);
  rtc.stop();
  for (unsigned i = 0; i < 3000; ++i) {
    clock.advance(1000000);
    ASSERT_FALSE(uip());
    ASSERT_EQ(reg(Rtc::REG_SECONDS), 0x59);
  }
  EXPECT_EQ(reg(Rtc::REG_MINUTES), 0x00);
}

TEST_F(RtcTest, StatusRegistersAndCmosStorage) {
  EXPECT_EQ(reg(Rtc::REG_STATUS_A), 0x26);
  EXPECT_EQ(reg(Rtc::REG_STATUS_B), 0x02);
  EXPECT_EQ(reg(Rtc::REG_STATUS_D), 0x80);
  EXPECT_EQ(reg(Rtc::REG_STATUS_C), 0x00);
  // The update flag cannot be written; the other bits of status A can.
  set_reg(Rtc::REG_STATUS_A, 0xA6);
  EXPECT_EQ(reg(Rtc::REG_STATUS_A), 0x26);
  // Ordinary CMOS bytes hold what is written, including the top of the 128-byte RAM.
  set_reg(0x10, 0x5A);
  set_reg(0x7F, 0xC3);
  EXPECT_EQ(reg(0x10), 0x5A);
  EXPECT_EQ(reg(0x7F), 0xC3);
}

TEST_F(RtcTest, LoadedTimeAndSetBitHoldTheClock) {
  rtc.set_time(0, 0, 0, 0);
  set_reg(Rtc::REG_SECONDS, 0x45);
  EXPECT_EQ(reg(Rtc::REG_SECONDS), 0x45);
  set_reg(Rtc::REG_STATUS_B, Rtc::STATUS_B_DEFAULT | Rtc::STATUS_B_SET);
  clock.advance(5 * Rtc::SECOND_NS);
  EXPECT_EQ(reg(Rtc::REG_SECONDS), 0x45);
  set_reg(Rtc::REG_STATUS_B, Rtc::STATUS_B_DEFAULT);
  clock.advance(Rtc::SECOND_NS);
  EXPECT_EQ(reg(Rtc::REG_SECONDS), 0x46);
}

TEST_F(RtcTest, RecordsWhetherTheNmiMaskBitWasEverWritten) {
  rtc.write_index(0x00);
  rtc.write_index(0x0A);
  EXPECT_FALSE(rtc.nmi_mask_ever_set());
  rtc.write_index(0x8A);
  EXPECT_EQ(rtc.index(), 0x0A);  // the mask bit does not select a register
  rtc.write_index(0x0A);
  EXPECT_FALSE(rtc.nmi_masked());
  EXPECT_TRUE(rtc.nmi_mask_ever_set());
}

}  // namespace
