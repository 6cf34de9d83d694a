// The time bases: the delay calibrated against the RTC and the busy wait it calibrates, the
// stopped-clock bound, the RTC seconds read around its update cycle, the ten-second
// deadline, and the refresh-toggle waits.
#include <gtest/gtest.h>

#include <algorithm>

#include "flash/timing.h"
#include "platform/platform.h"
#include "sim/rtc.h"
#include "tests/flash/flash_rig.h"
#include "tests/support/scenario.h"

namespace {

using flashtest::Rig;
using flashtest::SECOND_NS;

// One pass (port 70h write, pause, port 71h read, pause) costs at least its bus cycles; the
// processor's work around them comes on top, so the tests time a pass on the machine.
constexpr double kBusPassNs = 2 * sim::PORT_ACCESS_NS + 2 * sim::IO_DELAY_NS;
constexpr uint16_t kTimedPasses = 1000;

// The machine time of one cmos_delay pass, run inside the program.
double timed_pass_ns(Rig& rig) {
  const uint64_t t0 = rig.machine().clock().now_ns();
  cmos_delay(kTimedPasses);
  return double(rig.machine().clock().now_ns() - t0) / kTimedPasses;
}

TEST(CalibrateDelay, MeasuresTenMillisecondsOfPassesWhereverTheSecondsStand) {
  // 08h -> 09h -> 10h needs the decimal adjust, 58h -> 59h -> 00h and 59h -> 00h -> 01h the
  // wrap; a wrong next second would only end at the pass bound.
  struct Case {
    unsigned seconds;
    uint64_t into_second_ns;
    bool interrupts_on;
  };
  const Case cases[] = {{8, 300000000, false}, {58, 999000000, true}, {59, 1000, false}, {23, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    Rig rig(sim::Family::Standard);
    uint16_t count = 0;
    double calibration_s = 0, delay_ns = 0, pass_ns = 0;
    bool interrupts_after = !c.interrupts_on;
    ASSERT_TRUE(rig.run([&] {
      if (c.interrupts_on) interrupts_on();
      rig.board().rtc().set_time(12, 0, c.seconds, c.into_second_ns);
      const uint64_t t0 = rig.machine().clock().now_ns();
      calibrate_delay();
      interrupts_after = rig.machine().interrupts_enabled();
      const uint64_t t1 = rig.machine().clock().now_ns();
      count = delay_10ms_count;
      cmos_delay(delay_10ms_count);
      delay_ns = double(rig.machine().clock().now_ns() - t1);
      calibration_s = double(t1 - t0) / 1e9;
      pass_ns = timed_pass_ns(rig);
    }));
    // A counting pass costs what a cmos_delay pass costs: the count is a second of those.
    EXPECT_GE(pass_ns, kBusPassNs);
    EXPECT_NEAR(count, 1e9 / pass_ns / 100 + 1, 2);
    EXPECT_NEAR(delay_ns, 10e6, 10e6 * 0.002);
    EXPECT_GT(calibration_s, 1.0);
    EXPECT_LT(calibration_s, 2.01);
    EXPECT_EQ(interrupts_after, c.interrupts_on);
  }
}

TEST(CalibrateDelay, AStoppedClockEndsAtThePassBound) {
  sim::BoardProfile p = sim::profile_for(sim::Family::PosE0);
  p.faults.rtc_stopped = true;
  Rig rig(p);
  double pass_ns = 0, calibration_s = 0;
  ASSERT_TRUE(rig.run([&] {
    calibrate_delay();
    calibration_s = rig.seconds();
    pass_ns = timed_pass_ns(rig);
  }));
  // The count of a second as long as the bound: CALIBRATION_PASS_LIMIT / 100 + 1.
  EXPECT_EQ(delay_10ms_count, 41944);
  // Both waits ran to the bound: about 21 s of machine time, then it returned.
  EXPECT_NEAR(calibration_s, 2.0 * CALIBRATION_PASS_LIMIT * pass_ns / 1e9, 0.1);
  EXPECT_FALSE(rig.machine().interrupts_enabled());
}

TEST(CmosDelay, OnePassIsOneReadOfTheSecondsRegister) {
  Rig rig(sim::Family::Standard);
  ASSERT_TRUE(rig.run([&] {
    rig.record(flashtest::is_port_or_pause);
    cmos_delay(1);
    rig.machine().trace().stop();
  }));
  const std::vector<std::string> log = testkit::port_log(rig.events());
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "out 70 00");
  EXPECT_EQ(log[1], "pause");
  EXPECT_EQ(log[2].substr(0, 6), "in 71 ");
  EXPECT_EQ(log[3], "pause");
}

TEST(ReadRtcSeconds, ReadsBetweenTwoClearUpdateFlags) {
  Rig rig(sim::Family::Standard);
  uint8_t s = 0;
  ASSERT_TRUE(rig.run([&] {
    rig.board().rtc().set_time(12, 0, 42, 500000000);
    rig.record(flashtest::is_port_or_pause);
    s = read_rtc_seconds();
    rig.machine().trace().stop();
  }));
  EXPECT_EQ(s, 0x42);
  const std::vector<std::string> expected = {"out 70 0a", "pause", "in 71 26",  "out 70 00", "pause", "in 71 42",
                                             "pause",     "out 70 0a", "pause", "in 71 26"};
  EXPECT_EQ(testkit::port_log(rig.events()), expected);
}

TEST(ReadRtcSeconds, AnUpdateFlagAfterTheReadStartsAgainAndWaitsTheUpdateOut) {
  Rig rig(sim::Family::Standard);
  uint8_t s = 0;
  uint64_t took = 0;
  ASSERT_TRUE(rig.run([&] {
    // The flag rises between the first status read and the seconds read.
    rig.board().rtc().set_time(12, 0, 30, SECOND_NS - sim::Rtc::UIP_LEAD_NS - 3000);
    const uint64_t t0 = rig.machine().clock().now_ns();
    rig.record(flashtest::is_port_or_pause);
    s = read_rtc_seconds();
    rig.machine().trace().stop();
    took = rig.machine().clock().now_ns() - t0;
  }));
  EXPECT_EQ(s, 0x31);
  EXPECT_GE(took, sim::Rtc::UIP_LEAD_NS);
  const std::vector<std::string> log = testkit::port_log(rig.events());
  EXPECT_EQ(std::count(log.begin(), log.end(), "in 71 30"), 1);  // read, then discarded
  EXPECT_EQ(std::count(log.begin(), log.end(), "in 71 31"), 1);
}

TEST(ReadRtcSeconds, AClockThatAlwaysShowsAnUpdateGivesUpAtItsBound) {
  // An absent clock chip: the bus floats, status A reads FFh and its update flag never falls.
  sim::BoardProfile p = sim::profile_for(sim::Family::ChipsetBlock);
  p.faults.rtc_absent = true;
  Rig rig(p);
  uint8_t s = 0;
  ASSERT_TRUE(rig.run([&] {
    rig.record(flashtest::is_port_or_pause);
    s = read_rtc_seconds();
    rig.machine().trace().stop();
  }));
  EXPECT_EQ(s, RTC_UNREADABLE);
  // Every status read counted: the bound, one status read each, and not one more.
  const std::vector<std::string> log = testkit::port_log(rig.events());
  EXPECT_EQ(std::count(log.begin(), log.end(), "out 70 0a"), RTC_UPDATE_PASS_LIMIT);
  EXPECT_EQ(std::count(log.begin(), log.end(), "in 71 ff"), RTC_UPDATE_PASS_LIMIT);
}

TEST(ReadRtcSeconds, BcdSecondsAreThoseFrom00hTo59h) {
  Rig rig(sim::Family::Standard);
  ASSERT_TRUE(rig.run([&] {
    for (uint8_t v : {0x00, 0x09, 0x10, 0x59}) EXPECT_TRUE(is_bcd_seconds(v)) << std::hex << int(v);
    for (uint8_t v : {0x0A, 0x1F, 0x60, 0x5A, 0x99, 0xFF}) EXPECT_FALSE(is_bcd_seconds(v)) << std::hex << int(v);
  }));
}

TEST(StatusDeadline, IsTenSecondsLaterInBcdModuloAMinute) {
  const uint8_t cases[][2] = {{0x49, 0x59}, {0x50, 0x00}, {0x55, 0x05}, {0x00, 0x10}, {0x59, 0x09}, {0x09, 0x19}};
  Rig rig(sim::Family::Standard);
  ASSERT_TRUE(rig.run([&] {
    for (const auto& c : cases) EXPECT_EQ(status_deadline(c[0]), c[1]) << std::hex << int(c[0]);
  }));
}

TEST(RefreshWaits, ChangeReturnsAtTheNextFlipAndMatchOnePeriodLater) {
  constexpr double kPeriodNs = 18 / 1.193182e-3;
  Rig rig(sim::Family::Standard);
  ASSERT_TRUE(rig.run([&] {
    // One poll of the toggle as this machine makes it: the port cycle and the loop's work.
    const uint64_t p0 = rig.machine().clock().now_ns();
    for (int i = 0; i < 100; ++i) sample_refresh();
    const double poll_ns = double(rig.machine().clock().now_ns() - p0) / 100;
    ASSERT_GE(poll_ns, double(sim::PORT_ACCESS_NS));
    ASSERT_LT(poll_ns, kPeriodNs / 4);
    for (int i = 0; i < 20; ++i) {
      const uint8_t s = sample_refresh();
      ASSERT_TRUE(s == 0x00 || s == 0x10);
      const uint64_t t0 = rig.machine().clock().now_ns();
      wait_refresh_change(s);
      const uint64_t t1 = rig.machine().clock().now_ns();
      EXPECT_LE(double(t1 - t0), kPeriodNs + 2 * poll_ns);
      EXPECT_NE(sample_refresh(), s);
      wait_refresh_match(s);
      const uint64_t t2 = rig.machine().clock().now_ns();
      EXPECT_NEAR(double(t2 - t1), kPeriodNs, 3.0 * poll_ns);
      rig.machine().clock().advance(1700 * (i + 1));  // another phase
    }
  }));
}

}  // namespace

namespace {

TEST(RefreshWaits, AToggleThatStopsEndsEachWaitAtItsBoundAndIsRemembered) {
  sim::BoardProfile p = sim::profile_for(sim::Family::Standard);
  p.faults.refresh_stuck_at_s = 0.001;
  Rig rig(p);
  int16_t before = -1, change = -1, match = -1, lost = -1, check = -1;
  int16_t lost_before = -1;
  size_t change_reads = 0;
  ASSERT_TRUE(rig.run([&] {
    before = check_refresh_toggle();  // still running
    lost_before = refresh_lost();
    rig.machine().clock().advance(2000000);
    const uint8_t s = sample_refresh();
    rig.record(flashtest::is_port_or_pause);
    change = wait_refresh_change(s);
    rig.machine().trace().stop();
    change_reads = rig.events().size();
    match = wait_refresh_match(uint8_t(s ^ 0x10));
    lost = refresh_lost();
    check = check_refresh_toggle();
  }));
  EXPECT_EQ(before, 0);
  EXPECT_EQ(lost_before, 0);
  EXPECT_EQ(change, 1);
  EXPECT_EQ(match, 1);
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(check, 1);
  // The wait gave up after its bound of toggle reads, whatever time they took.
  EXPECT_EQ(change_reads, size_t(REFRESH_PASS_LIMIT));
}

}  // namespace
