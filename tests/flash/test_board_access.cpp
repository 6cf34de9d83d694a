// The board sequences: adapters saved, disabled and restored; the ROM write paths of the POS
// and standard boards in exact order with their pauses; the processor cache through the BIOS
// or the cache control register.
#include <gtest/gtest.h>

#include "board/write_paths.h"
#include "flash/timing.h"
#include "platform/platform.h"
#include "tests/flash/flash_rig.h"
#include "tests/support/scenario.h"

namespace {

using flashtest::Rig;
using sim::Family;

std::vector<std::string> ports_of(Rig& rig) {
  std::vector<std::string> log = testkit::port_log(rig.events());
  rig.machine().trace().clear();
  return log;
}

TEST(Adapters, EachOfTheFiveSlotsIsSavedDisabledAndRestoredInTurn) {
  Rig rig(Family::ChipsetPulse);
  std::vector<std::string> save, restore;
  std::vector<uint16_t> saved;
  std::vector<uint8_t> disabled;
  ASSERT_TRUE(rig.run([&] {
    rig.record(flashtest::is_port_or_pause);
    save_and_disable_adapters();
    save = ports_of(rig);
    saved.assign(saved_adapter_pos, saved_adapter_pos + ADAPTER_SLOT_COUNT);
    for (int s = 0; s < 5; ++s) disabled.push_back(rig.board().adapter_pos2(s));
    restore_adapters();
    restore = ports_of(rig);
  }));
  // Slot 3 holds a card that is installed but disabled: 00h is saved and written back.
  const std::vector<std::string> expected_save = {
      "out 96 08", "in 102 01", "out 102 00", "out 96 00", "out 96 09", "in 102 03", "out 102 02", "out 96 00",
      "out 96 0a", "in 102 00", "out 102 00", "out 96 00", "out 96 0b", "in 102 07", "out 102 06", "out 96 00",
      "out 96 0c", "in 102 09", "out 102 08", "out 96 00"};
  const std::vector<std::string> expected_restore = {
      "out 96 08", "out 102 01", "out 96 00", "out 96 09", "out 102 03", "out 96 00", "out 96 0a", "out 102 00",
      "out 96 00", "out 96 0b", "out 102 07", "out 96 00", "out 96 0c", "out 102 09", "out 96 00"};
  EXPECT_EQ(save, expected_save);
  EXPECT_EQ(restore, expected_restore);
  EXPECT_EQ(saved, (std::vector<uint16_t>{0x01, 0x03, 0x00, 0x07, 0x09}));
  EXPECT_EQ(disabled, (std::vector<uint8_t>{0x00, 0x02, 0x00, 0x06, 0x08}));
  for (int s = 0; s < 5; ++s) EXPECT_EQ(rig.board().adapter_pos2(s), rig.board().profile().adapter_pos2_reset[s]);
}

TEST(Adapters, ARestoreWithoutASaveWritesZeroToEverySlot) {
  Rig rig(Family::ChipsetBlock);
  ASSERT_TRUE(rig.run([] { restore_adapters(); }));
  for (int s = 0; s < 5; ++s) EXPECT_EQ(rig.board().adapter_pos2(s), 0x00) << s;
}

TEST(PosRomWrite, EnableAndDisablePauseAfterEveryAccessButTheLastAndKeepTheFlags) {
  for (bool interrupts : {false, true}) {
    SCOPED_TRACE(interrupts);
    Rig rig(Family::PosE0);
    std::vector<std::string> enable, disable;
    bool open = false, closed = false, flags_kept = false;
    ASSERT_TRUE(rig.run([&] {
      if (interrupts) interrupts_on();
      rig.record(flashtest::is_port_or_pause);
      pos_rom_write_enable();
      enable = ports_of(rig);
      open = rig.board().flash_window_open() && rig.board().flash_writes_reach_chip() && rig.board().flash_vpp_on();
      pos_rom_write_disable();
      disable = ports_of(rig);
      closed = !rig.board().flash_window_open() && !rig.board().flash_writes_reach_chip() && !rig.board().flash_vpp_on();
      flags_kept = rig.machine().interrupts_enabled() == interrupts;
    }));
    const std::vector<std::string> expected_enable = {"in e3 00", "pause", "out e3 04", "pause", "out 94 f9",
                                                      "pause",    "in 102 01", "pause", "out 102 31"};
    // Bits 2 to 5 of port 102h cleared; port E3h bits 7 and 2 set.
    const std::vector<std::string> expected_disable = {"in 102 31", "pause", "out 102 01", "pause", "out 94 ff",
                                                       "pause",     "in e3 04", "pause", "out e3 84"};
    EXPECT_EQ(enable, expected_enable);
    EXPECT_EQ(disable, expected_disable);
    EXPECT_TRUE(open);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(flags_kept);
  }
}

TEST(StandardRomWrite, WritesTheGuardedRegisterTwiceThenWaitsTenMillisecondsBeforeTheWriteTiming) {
  Rig rig(Family::Standard);
  std::vector<std::string> log;
  bool writes = false, vpp_at_return = true, vpp_later = false;
  ASSERT_TRUE(rig.run([&] {
    delay_10ms_count = 2;
    rig.record(flashtest::is_port_or_pause);
    standard_rom_write_enable();
    log = ports_of(rig);
    writes = rig.board().flash_writes_reach_chip();
    vpp_at_return = rig.board().flash_vpp_on();
    cmos_delay(4001);  // the 10 ms that delay_10ms_count would have given
    vpp_later = rig.board().flash_vpp_on();
  }));
  for (std::string& s : log)
    if (s.rfind("in 71 ", 0) == 0) s = "in 71";
  const std::vector<std::string> expected = {
      "out 54 9e", "pause",     "pause", "out 55 01", "pause", "pause", "out 54 9e", "pause", "pause",
      "out 55 01", "out e1 6e", "out 70 00", "pause", "in 71", "pause", "out 70 00", "pause", "in 71",
      "pause",     "out e0 bb", "pause", "pause", "out e4 54"};
  EXPECT_EQ(log, expected);
  EXPECT_TRUE(writes);
  // The board's 12 V converter is still rising after 5 us; it is up within the 10 ms wait.
  EXPECT_FALSE(vpp_at_return);
  EXPECT_TRUE(vpp_later);
  EXPECT_EQ(rig.board().aux_register(0x9E), 0x01);
}

TEST(DisableCpuCache, UsesTheBiosOrTheCacheControlRegisterByProcessorType) {
  struct Case {
    bool bios_serves;
    uint8_t type_code;
    bool msr_write;
  };
  const Case cases[] = {{true, 0x80, false},  {false, 0x80, true},  {false, 0x88, true}, {false, 0xA0, true},
                        {false, 0xA8, true},  {false, 0x90, false}, {false, 0xC0, false}, {false, 0x30, false}};
  constexpr uint64_t kMsrBefore = 0xAB00000000001285ull;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.type_code) << (c.bios_serves ? " bios" : ""));
    sim::BoardProfile p = sim::profile_for(Family::PosE0);
    p.cache_service_supported = c.bios_serves;
    p.cpu_type_code = c.type_code;
    Rig rig(p);
    rig.machine().msr_write(0x1000, kMsrBefore);
    bool interrupts_after = true;
    ASSERT_TRUE(rig.run([&] {
      rig.record([](const sim::TraceEvent& e) { return e.kind == sim::TraceKind::Interrupt; });
      disable_cpu_cache();
      rig.machine().trace().stop();
      interrupts_after = rig.machine().interrupts_enabled();
    }));
    std::vector<std::string> calls;
    for (const sim::TraceEvent& e : rig.events()) {
      char buf[24];
      std::snprintf(buf, sizeof buf, "int %02x %02x %02x", unsigned(e.address), e.value, e.extra);
      calls.push_back(buf);
    }
    if (c.bios_serves) {
      EXPECT_EQ(calls, (std::vector<std::string>{"int 15 c8 00"}));
    } else {
      // AL is not set again: it holds what the refused call left there.
      EXPECT_EQ(calls, (std::vector<std::string>{"int 15 c8 00", "int 15 c9 00"}));
    }
    EXPECT_EQ(rig.machine().msr_read(0x1000), c.msr_write ? kMsrBefore & ~0x80ull : kMsrBefore);
    EXPECT_EQ(rig.machine().cache_invalidations(), c.msr_write ? 1u : 0u);
    EXPECT_EQ(!rig.machine().cache_enabled(), c.bios_serves || c.msr_write);
    EXPECT_FALSE(interrupts_after);
  }
}

}  // namespace
