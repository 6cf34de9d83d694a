// The block-erase method on the chipset board's boot-block flash: the write path, the erase
// rows with their blank checks and attempts, the boot block and /B, the program rows with
// their comparison, the status time-out, and a whole update written byte for byte.
#include <gtest/gtest.h>

#include <algorithm>

#include "flash/block.h"
#include "board/write_paths.h"
#include "flash/timing.h"
#include "platform/platform.h"
#include "tests/flash/flash_rig.h"
#include "tests/support/constants.h"
#include "tests/support/scenario.h"

namespace {

using flashtest::Rig;
using flashtest::RigOptions;
using sim::BlockFlashChip;
using sim::TraceEvent;
using sim::TraceKind;
using Report = BlockFlashChip::FaultReport;

using testkit::BOOT_BLOCK;  // chip address of the boot block

struct BlockRun {
  int16_t erase = -1;
  int16_t program = -1;
};

// The reprogramming run's order: adapters off, enable, erase, program if erased, disable.
BlockRun update(Rig& rig, bool program = true) {
  BlockRun r;
  EXPECT_TRUE(rig.run([&] {
    flashtest::open_rom_writing(sim::Family::ChipsetBlock);
    r.erase = block_flash_erase(rig.boot_block());
    if (program && r.erase == 0) r.program = block_flash_program(rig.boot_block());
    block_flash_disable();
  }));
  return r;
}

TEST(BlockFlashEnable, OpensAndClosesTheChipsetPathInOrderWithAPauseAfterEveryAccess) {
  for (bool interrupts : {false, true}) {
    SCOPED_TRACE(interrupts);
    Rig rig(sim::Family::ChipsetBlock);
    std::vector<std::string> enable, disable;
    bool open = false, writable = false, vpp = false, closed = true, flags_kept = false;
    uint32_t base = 0;
    ASSERT_TRUE(rig.run([&] {
      if (interrupts) interrupts_on();
      rig.record(flashtest::is_port_or_pause);
      block_flash_enable();
      enable = testkit::port_log(rig.events());
      open = rig.board().flash_window_open();
      base = rig.board().flash_window_base();
      writable = rig.board().flash_writes_reach_chip();
      vpp = rig.board().flash_vpp_on();
      rig.machine().trace().clear();
      block_flash_disable();
      disable = testkit::port_log(rig.events());
      closed = !rig.board().flash_window_open() && !rig.board().flash_writes_reach_chip();
      flags_kept = rig.machine().interrupts_enabled() == interrupts;
    }));
    // Detection left register 80h at 01h (bit 4 cleared).
    const std::vector<std::string> expected_enable = {
        "out 22 81", "pause", "out 23 08", "pause", "out 22 82", "pause", "out 23 24", "pause",
        "out 22 80", "pause", "in 23 01",  "pause", "out 22 80", "pause", "out 23 11", "pause",
        "in 96 00",  "pause", "out 96 00", "pause", "in 94 ff",  "pause", "out 94 7f", "pause",
        "out 24 01", "pause"};
    const std::vector<std::string> expected_disable = {"in 94 7f",  "pause", "out 94 ff", "pause", "out 22 80",
                                                       "pause",     "in 23 11", "pause", "out 22 80", "pause",
                                                       "out 23 01", "pause"};
    EXPECT_EQ(enable, expected_enable);
    EXPECT_EQ(disable, expected_disable);
    EXPECT_TRUE(open && writable && vpp);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(flags_kept);
    EXPECT_EQ(base, 0xC0000u);
  }
}

TEST(BlockUpdate, WritesTheImageByteForByteAndTheBootBlockOnlyWithTheSwitch) {
  for (bool boot : {false, true}) {
    SCOPED_TRACE(boot);
    RigOptions o;
    o.boot_block_switch = boot;
    Rig rig(sim::Family::ChipsetBlock, o);
    rig.with_update_images();
    // Every cycle in the boot block's range.
    rig.record([](const TraceEvent& e) { return flashtest::is_flash_cycle(e) && e.address >= 0xDE000 && e.address < 0xE0000; });
    const BlockRun r = update(rig);
    EXPECT_EQ(r.erase, 0);
    EXPECT_EQ(r.program, 0);
    const std::vector<uint8_t> chip = rig.chip();
    const std::vector<uint8_t> old_bios = flashtest::make_image(1);
    EXPECT_TRUE(std::equal(chip.begin(), chip.begin() + BOOT_BLOCK, rig.image().begin()));
    const std::vector<uint8_t>& boot_expected = boot ? rig.image() : old_bios;
    EXPECT_TRUE(std::equal(chip.begin() + BOOT_BLOCK, chip.end(), boot_expected.begin() + BOOT_BLOCK));
    EXPECT_EQ(rig.block_chip().erase_count(BlockFlashChip::BLOCK_BOOT), boot ? 1u : 0u);
    EXPECT_EQ(rig.block_chip().erase_count(BlockFlashChip::BLOCK_MAIN), 1u);
    EXPECT_EQ(rig.block_chip().sequence_errors(), 0u);
    if (boot) EXPECT_FALSE(rig.events().empty());
    else EXPECT_TRUE(rig.events().empty()) << "the boot block was touched without /B";
    EXPECT_FALSE(rig.machine().interrupts_enabled());
  }
}

TEST(BlockErase, ANonBlankRowOneIsCheckedThreeTimesWithoutAnEraseCommand) {
  Rig rig(sim::Family::ChipsetBlock);
  rig.with_update_images();
  // The main block reports a good erase but keeps one byte in its D0000h-DBFFFh part.
  rig.block_chip().fail_erase(BlockFlashChip::BLOCK_MAIN, Report::SILENT, 0x15000);
  rig.record([](const TraceEvent& e) {
    return e.kind == TraceKind::MemWrite || (e.kind == TraceKind::MemRead && (e.address == 0xD5000 || e.address == 0xD5001));
  });
  const BlockRun r = update(rig, false);
  EXPECT_EQ(r.erase, 1);
  EXPECT_EQ(flashtest::count_writes(rig.events(), 0xC0000, 0x20), 1);
  EXPECT_EQ(flashtest::count_writes(rig.events(), 0xC0000, 0xD0), 1);
  EXPECT_EQ(flashtest::count_writes(rig.events(), 0xD0000, 0x20), 0);
  const auto reads_at = [&](uint32_t a) {
    return std::count_if(rig.events().begin(), rig.events().end(),
                         [&](const TraceEvent& e) { return e.kind == TraceKind::MemRead && e.address == a; });
  };
  EXPECT_EQ(reads_at(0xD5000), 3);  // each scan stops at the first byte that is not FFh
  EXPECT_EQ(reads_at(0xD5001), 0);
  EXPECT_EQ(rig.block_chip().erase_count(BlockFlashChip::BLOCK_MAIN), 1u);
  EXPECT_EQ(rig.block_chip().erase_count(BlockFlashChip::BLOCK_PARAM1), 0u);
}

TEST(BlockErase, AFailingRowZeroEndsTheEraseBeforeRowOne) {
  sim::BoardProfile p = sim::profile_for(sim::Family::ChipsetBlock);
  p.faults.unerasable_blocks = {BlockFlashChip::BLOCK_MAIN};
  Rig rig(p);
  rig.with_update_images();
  rig.record([](const TraceEvent& e) { return flashtest::is_flash_cycle(e) && e.address >= 0xD0000 && e.address < 0xE0000; });
  const BlockRun r = update(rig, false);
  EXPECT_EQ(r.erase, 1);
  EXPECT_EQ(rig.block_chip().erase_count(BlockFlashChip::BLOCK_MAIN), 3u);
  EXPECT_EQ(rig.block_chip().erase_count(BlockFlashChip::BLOCK_PARAM1), 0u);
  EXPECT_TRUE(rig.events().empty()) << "rows 1 to 4 were looked at";
}

TEST(BlockErase, ABootBlockThatWillNotEraseIsIgnoredWithTheSwitch) {
  for (Report report : {Report::STATUS_ERROR, Report::SILENT}) {
    RigOptions o;
    o.boot_block_switch = true;
    Rig rig(sim::Family::ChipsetBlock, o);
    rig.with_update_images();
    rig.block_chip().fail_erase(BlockFlashChip::BLOCK_BOOT, report);
    const BlockRun r = update(rig, false);
    EXPECT_EQ(r.erase, 0);
    EXPECT_EQ(rig.block_chip().erase_count(BlockFlashChip::BLOCK_BOOT), 3u);
  }
}

TEST(BlockProgram, ARowThatFailsIsProgrammedAgainFromItsFirstByteThreeTimesInAll) {
  for (Report report : {Report::SILENT, Report::STATUS_ERROR}) {
    SCOPED_TRACE(report == Report::SILENT ? "comparison differs" : "status error");
    Rig rig(sim::Family::ChipsetBlock);
    rig.with_update_images();
    std::vector<uint8_t> image = flashtest::make_image(2);
    image[0x3000] = 0x00;  // row 1 (piece 1 at C2000h), a byte the fault keeps at FFh
    rig.set_image(image);
    rig.block_chip().fail_program(0x3000, report);
    const BlockRun r = update(rig);
    EXPECT_EQ(r.erase, 0);
    EXPECT_EQ(r.program, 1);
    const BlockFlashChip& chip = rig.block_chip();
    EXPECT_EQ(chip.program_count_at(0x0000), 1u);  // row 0 passed
    EXPECT_EQ(chip.program_count_at(0x1FFF), 1u);
    EXPECT_EQ(chip.program_count_at(0x2000), 3u);  // row 1 from its first byte, three times
    EXPECT_EQ(chip.program_count_at(0x3000), 3u);
    // All bytes report success when the fault is silent; a status error stops the attempt.
    EXPECT_EQ(chip.program_count_at(0x3001), report == Report::SILENT ? 3u : 0u);
    EXPECT_EQ(chip.program_count_at(0x10000), 0u);  // later rows are not processed
  }
}

TEST(BlockStatus, AWaitStartedAt55TimesOutWhenTheClockShows05) {
  sim::BoardProfile p = sim::profile_for(sim::Family::ChipsetBlock);
  p.faults.status_never_ready = true;
  Rig rig(p);
  rig.with_update_images();
  uint64_t t0 = 0;
  int16_t erase = -1;
  ASSERT_TRUE(rig.run([&] {
    flashtest::open_rom_writing(sim::Family::ChipsetBlock);
    rig.board().rtc().set_time(12, 0, 55);  // 55h, at the start of the second
    t0 = rig.machine().clock().now_ns();
    rig.record([](const TraceEvent& e) { return e.kind == TraceKind::MemWrite && e.value == 0xFF; });
    erase = block_flash_erase(rig.boot_block());
  }));
  EXPECT_EQ(erase, 1);
  // Three attempts on row 0, each ending when the seconds reach their deadline: 05, 15, 25.
  ASSERT_EQ(rig.events().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const double at = double(rig.events()[i].time_ns - t0) / 1e9;
    EXPECT_GE(at, 10.0 * double(i + 1));
    EXPECT_LT(at, 10.0 * double(i + 1) + 0.001);
    EXPECT_EQ(rig.events()[i].address, 0xC0000u);
  }
}

TEST(BlockStatus, AStoppedClockEndsABusyWaitAtThePollBound) {
  sim::BoardProfile p = sim::profile_for(sim::Family::ChipsetBlock);
  p.faults.status_never_ready = true;
  p.faults.rtc_stopped = true;
  Rig rig(p);
  int16_t failed = -1;
  double waited_s = 0;
  ASSERT_TRUE(rig.run([&] {
    flashtest::open_rom_writing(sim::Family::ChipsetBlock);
    const uint8_t deadline = status_deadline(read_rtc_seconds());
    mem_write(0xC000, 0, 0x20);
    mem_write(0xC000, 0, 0xD0);
    const uint64_t t0 = rig.machine().clock().now_ns();
    rig.record([](const TraceEvent& e) { return e.kind == TraceKind::MemWrite; });
    failed = wait_block_status(0x28, deadline);
    waited_s = double(rig.machine().clock().now_ns() - t0) / 1e9;
  }));
  EXPECT_EQ(failed, 1);
  EXPECT_GT(waited_s, 10.0);  // beyond a running clock's deadline
  EXPECT_LT(waited_s, 45.0);  // a 33 MHz 386DX polls in some 15 us
  ASSERT_FALSE(rig.events().empty());
  EXPECT_EQ(rig.events().back().value, 0xFF);  // read array, as after every wait
  EXPECT_EQ(size_t(std::count_if(rig.events().begin(), rig.events().end(),
                                 [](const TraceEvent& e) { return e.value == 0x70; })),
            size_t(STATUS_POLL_LIMIT));
}

TEST(BlockErase, WithoutProgrammingVoltageEveryAttemptReportsAnError) {
  sim::BoardProfile p = sim::profile_for(sim::Family::ChipsetBlock);
  p.faults.vpp_missing = true;
  Rig rig(p);
  rig.with_update_images();
  const BlockRun r = update(rig);
  EXPECT_EQ(r.erase, 1);
  EXPECT_EQ(r.program, -1);  // not called after a failed erase
  EXPECT_EQ(rig.block_chip().rejected_operations(), 3u);
  EXPECT_EQ(rig.chip(), flashtest::make_image(1));
}

}  // namespace
