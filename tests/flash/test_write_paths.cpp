// Each family's ROM write path, step by step: the whole sequence lets the flash be written
// and read back, and leaving out any one of its steps makes the programming fail on the
// board instead of passing silently.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "flash/block.h"
#include "board/write_paths.h"
#include "flash/pulse.h"
#include "flash/timing.h"
#include "platform/platform.h"
#include "tests/flash/flash_rig.h"

namespace {

using flashtest::Rig;
using sim::Family;

struct Step {
  std::string name;
  std::function<void()> act;
};

void chipset_write(uint8_t index, uint8_t value) {
  port_write(0x22, index);
  port_write(0x23, value);
}

void modify(uint16_t port, uint8_t and_mask, uint8_t or_mask) {
  port_write(port, uint8_t((port_read(port) & and_mask) | or_mask));
}

void aux_pair() {
  port_write(0x54, 0x9E);
  port_write(0x55, 0x01);
}

// The steps of each family's write path, as the reprogramming run and the operations it calls
// perform them (pauses and reads that only feed a write left out).
std::vector<Step> write_path(Family f) {
  switch (f) {
    case Family::ChipsetBlock:
      return {{"adapters saved and disabled", [] { save_and_disable_adapters(); }},
              {"register 81h <- 08h", [] { chipset_write(0x81, 0x08); }},
              {"register 82h <- 24h", [] { chipset_write(0x82, 0x24); }},
              {"register 80h |= 10h",
               [] {
                 port_write(0x22, 0x80);
                 const uint8_t v = port_read(0x23);
                 chipset_write(0x80, uint8_t(v | 0x10));
               }},
              {"port 96h &= F7h", [] { modify(0x96, 0xF7, 0x00); }},
              {"port 94h &= 7Fh", [] { modify(0x94, 0x7F, 0x00); }},
              {"port 24h <- 01h", [] { port_write(0x24, 0x01); }}};
    case Family::ChipsetPulse:
      return {{"adapters saved and disabled", [] { save_and_disable_adapters(); }},
              {"port 96h <- 0Ch", [] { port_write(0x96, 0x0C); }},
              {"port 102h |= 30h", [] { modify(0x102, 0xFF, 0x30); }}};
    case Family::PosE0:
      return {{"port E3h |= 04h", [] { modify(0xE3, 0xFF, 0x04); }},
              {"port 94h <- F9h", [] { port_write(0x94, 0xF9); }},
              {"port 102h |= 30h", [] { modify(0x102, 0xFF, 0x30); }}};
    case Family::Pos72:
    case Family::Standard: {
      std::vector<Step> steps;
      if (f == Family::Pos72) {
        steps.push_back({"port 94h <- F9h", [] { port_write(0x94, 0xF9); }});
        steps.push_back({"port 102h <- 00h", [] { port_write(0x102, 0x00); }});
      }
      steps.push_back({"first 9Eh <- 01h", aux_pair});
      steps.push_back({"second 9Eh <- 01h", aux_pair});
      steps.push_back({"port E1h <- 6Eh", [] { port_write(0xE1, 0x6E); }});
      steps.push_back({"10 ms wait", [] { cmos_delay(delay_10ms_count); }});
      steps.push_back({"register BBh <- 54h", [] {
                         port_write(0xE0, 0xBB);
                         port_write(0xE4, 0x54);
                       }});
      if (f == Family::Pos72) steps.push_back({"port 94h <- FFh (ends setup; not needed)", [] { port_write(0x94, 0xFF); }});
      return steps;
    }
  }
  return {};
}

// Leaving out `skip` (or nothing, for -1): does the programming still work?
struct PathOutcome {
  bool programmed = false;  // the operations reported success and the chip holds the image
  bool refused = false;     // pos-72: port E1h bit 5 read 0
};

PathOutcome program_with_path(Family f, int skip, bool adapter_left_in_setup = false) {
  Rig rig(f);
  const bool block = f == Family::ChipsetBlock;
  rig.with_update_images(!block);
  const std::vector<Step> steps = write_path(f);
  PathOutcome out;
  int16_t failed = 1;
  EXPECT_TRUE(rig.run([&] {
    if (!block) calibrate_delay();
    if (adapter_left_in_setup) port_write(0x96, 0x0C);
    for (int i = 0; i < int(steps.size()); ++i)
      if (i != skip) steps[i].act();
    if (f == Family::Pos72) out.refused = (port_read(0xE1) & 0x20) == 0;
    if (block) {
      failed = block_flash_erase(rig.boot_block());
      if (!failed) failed = block_flash_program(rig.boot_block());
    } else {
      failed = pulse_flash_program(PROGRAM_IMAGE, flashtest::window());
    }
  }));
  std::vector<uint8_t> chip = rig.chip();
  std::vector<uint8_t> expected = rig.image();
  if (block) std::copy(chip.begin() + 0x1E000, chip.end(), expected.begin() + 0x1E000);  // no /B
  out.programmed = failed == 0 && chip == expected;
  return out;
}

TEST(WritePath, EveryFamilyProgramsWithItsWholeSequenceAndFailsWithoutAnyOneStep) {
  for (Family f : sim::ALL_FAMILIES) {
    SCOPED_TRACE(sim::family_name(f));
    EXPECT_TRUE(program_with_path(f, -1).programmed) << "the whole sequence";
    const std::vector<Step> steps = write_path(f);
    for (int i = 0; i < int(steps.size()); ++i) {
      SCOPED_TRACE(steps[i].name);
      const bool needed = steps[i].name.find("not needed") == std::string::npos;
      // Port 96h is already 00h after the adapters' setup; that step is shown below.
      if (steps[i].name == "port 96h &= F7h") continue;
      const PathOutcome o = program_with_path(f, i);
      EXPECT_EQ(o.programmed, !needed);
      if (f == Family::Pos72 && (steps[i].name == "port 102h <- 00h" || steps[i].name == "port 94h <- F9h")) {
        EXPECT_TRUE(o.refused) << "the ROM write protect still set must show in port E1h bit 5";
      }
    }
  }
}

TEST(WritePath, BlockEnableTakesAnAdapterOutOfSetupSoThatTheWindowAppears) {
  const std::vector<Step> steps = write_path(Family::ChipsetBlock);
  int step_96 = -1;
  for (int i = 0; i < int(steps.size()); ++i)
    if (steps[i].name == "port 96h &= F7h") step_96 = i;
  ASSERT_GE(step_96, 0);
  // Adapter slot 5 still in setup after the adapters were handled.
  const auto with_adapter_in_setup = [&](int skip) {
    Rig rig(Family::ChipsetBlock);
    rig.with_update_images();
    int16_t erase = -1;
    EXPECT_TRUE(rig.run([&] {
      steps[0].act();
      port_write(0x96, 0x0C);
      for (int i = 1; i < int(steps.size()); ++i)
        if (i != skip) steps[i].act();
      erase = block_flash_erase(rig.boot_block());
    }));
    return erase;
  };
  EXPECT_EQ(with_adapter_in_setup(-1), 0);
  EXPECT_EQ(with_adapter_in_setup(step_96), 1);
}

TEST(WritePath, APos72BoardThatRefusesRomWritingShowsItInPortE1hAndIsNotWritten) {
  sim::BoardProfile p = sim::profile_for(Family::Pos72);
  p.faults.rom_write_refused = true;
  Rig rig(p);
  rig.with_update_images(true);
  uint8_t e1 = 0;
  int16_t failed = 0;
  ASSERT_TRUE(rig.run([&] {
    flashtest::open_rom_writing(Family::Pos72);
    e1 = port_read(0xE1);
    failed = pulse_flash_program(PROGRAM_IMAGE, flashtest::window());
  }));
  EXPECT_EQ(e1 & 0x20, 0);
  EXPECT_EQ(e1, 0x6E & ~0x20);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(rig.pulse_chip().program_pulses(), 0u) << "no write reached the chip";
}

TEST(WritePath, WithoutProgrammingVoltageNoPulseReachesThePulseChip) {
  sim::BoardProfile p = sim::profile_for(Family::ChipsetPulse);
  p.faults.vpp_missing = true;
  Rig rig(p);
  rig.with_update_images(true);
  int16_t failed = 0;
  ASSERT_TRUE(rig.run([&] {
    flashtest::open_rom_writing(Family::ChipsetPulse);
    failed = pulse_flash_program(PROGRAM_IMAGE, flashtest::window());
  }));
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(rig.pulse_chip().program_pulses(), 0u);
  EXPECT_GT(rig.pulse_chip().ignored_writes(), 0u);
}

}  // namespace
