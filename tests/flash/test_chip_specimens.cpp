// The programming methods against chip specimens from fast to slow: a clean update on every
// family and specimen of the set; the erase walk without its pre-programming, or with every
// erase verify written at offset 0, leaves no specimen clean; the retry brings back an
// over-erased chip; a boot-block specimen slower than the status time-out takes the
// time-out path.
#include <gtest/gtest.h>

#include <string>

#include "flash/block.h"
#include "flash/pulse.h"
#include "flash/timing.h"
#include "platform/platform.h"
#include "tests/flash/flash_rig.h"

namespace {

using flashtest::Rig;
using sim::Family;

const Family kPulseFamilies[] = {Family::Standard, Family::Pos72, Family::PosE0, Family::ChipsetPulse};
// Pulse chips: typical (1), fast (2, 6), typical with a fast byte 0 (13), slow (17, 7: 6.4 s and
// 9.1 s of erase).
const uint64_t kPulseSeeds[] = {1, 2, 6, 13, 17, 7};
// Boot-block chips whose main block erases within the status time-out: typical (1, 4) to
// slow (3, 19, 5: 5.0, 8.1 and 8.9 s).
const uint64_t kBlockSeeds[] = {1, 4, 3, 19, 5};

std::string name(Family f, uint64_t seed) { return std::string(sim::family_name(f)) + " seed " + std::to_string(seed); }

struct Attempt {
  int16_t erase = -1, program = -1;
};

// The first attempt verified, and the chip holds the image with every cell at margin.
void expect_clean(Rig& rig, const Attempt& a) {
  EXPECT_EQ(a.erase, 0);
  EXPECT_EQ(a.program, 0);
  EXPECT_TRUE(rig.chip() == rig.image()) << "the chip does not hold the image";
  EXPECT_EQ(rig.pulse_chip().depleted_cells(), 0u);
  EXPECT_EQ(rig.pulse_chip().partial_cells(), 0u);
}
bool clean(Rig& rig, const Attempt& a) {
  return a.erase == 0 && a.program == 0 && rig.chip() == rig.image() && rig.pulse_chip().depleted_cells() == 0 &&
         rig.pulse_chip().partial_cells() == 0;
}

// The program's erase, or the same walk with one of its safeguards taken out: the
// pre-programming to 00h, or the erase-verify command at the address under verification
// (written at command_segment:0000 instead, as an early version did).
using Erase = int16_t (*)(uint16_t delay, const PulseWindow& window);
const Erase kProgramErase = pulse_flash_erase<true, true>;
const Erase kWithoutPreprogramming = pulse_flash_erase<false, true>;
const Erase kVerifyAtOffsetZero = pulse_flash_erase<true, false>;

Attempt first_attempt(Rig& rig, Family f, Erase erase) {
  Attempt a;
  EXPECT_TRUE(rig.run([&] {
    flashtest::open_rom_writing(f);
    a.erase = erase(delay_10ms_count, flashtest::window());
    if (a.erase == 0) a.program = pulse_flash_program(PROGRAM_IMAGE, flashtest::window());
  }));
  return a;
}

TEST(ChipSpecimens, TheSeedSetHasFastAndSlowChipsWhoseFirstBytesAreNotTheSlowest) {
  sim::Clock c;
  uint64_t fastest = ~0ull, slowest = 0;
  for (uint64_t seed : kPulseSeeds) {
    SCOPED_TRACE(seed);
    const sim::PulseFlashChip chip(c, seed);
    const uint64_t t = chip.chip_erase_time_ns();
    fastest = std::min(fastest, t);
    slowest = std::max(slowest, t);
    // Byte 0 and byte 10000h (where an offset-0 verify looks) erase well before the chip.
    EXPECT_LT(chip.erase_time_needed_ns(0x00000), t - 50000000);
    EXPECT_LT(chip.erase_time_needed_ns(0x10000), t - 50000000);
  }
  EXPECT_LT(fastest, 600000000u);
  EXPECT_GT(slowest, 5000000000u);
  for (uint64_t seed : kBlockSeeds)
    EXPECT_LT(sim::BlockFlashChip(c, seed).erase_time_ns(sim::BlockFlashChip::BLOCK_MAIN), 9000000000u) << seed;
}

TEST(ChipSpecimens, EveryPulseFamilyUpdatesCleanlyOnEverySpecimen) {
  for (Family f : kPulseFamilies) {
    for (uint64_t seed : kPulseSeeds) {
      SCOPED_TRACE(name(f, seed));
      Rig rig(f, {600.0, false, seed});
      rig.with_update_images();
      expect_clean(rig, first_attempt(rig, f, kProgramErase));
      EXPECT_EQ(rig.pulse_chip().erase_sequences(), 1u);
      // The walk pulses only for the slowest cells: the chip's erase time in 10 ms pulses.
      EXPECT_LE(rig.pulse_chip().erase_pulses(), rig.pulse_chip().chip_erase_time_ns() / 10000000 + 1);
    }
  }
}

TEST(ChipSpecimens, WithoutPreprogrammingOrWithTheVerifyAtOffsetZeroNoSpecimenUpdatesCleanly) {
  struct Case {
    const char* name;
    Erase erase;
  };
  const Case cases[] = {{"no pre-programming", kWithoutPreprogramming}, {"verify at offset 0", kVerifyAtOffsetZero}};
  for (const Case& c : cases) {
    for (Family f : kPulseFamilies) {
      for (uint64_t seed : kPulseSeeds) {
        SCOPED_TRACE(std::string(c.name) + ", " + name(f, seed));
        Rig rig(f, {600.0, false, seed});
        rig.with_update_images();
        const Attempt a = first_attempt(rig, f, c.erase);
        EXPECT_FALSE(clean(rig, a)) << "erase " << a.erase << " program " << a.program;
      }
    }
  }
}

TEST(ChipSpecimens, TheRetryBringsBackAnOverErasedChip) {
  for (Family f : {Family::Standard, Family::ChipsetPulse}) {
    for (uint64_t seed : {uint64_t(1), uint64_t(6)}) {
      SCOPED_TRACE(name(f, seed));
      Rig rig(f, {900.0, false, seed});
      rig.with_update_images();
      // An erase without the pre-programming over-erases the cells that held 1s; then the
      // retry as the reprogramming run makes it: every byte forced to 00h, erase, program.
      Attempt first, retry;
      unsigned depleted = 0;
      ASSERT_TRUE(rig.run([&] {
        flashtest::open_rom_writing(f);
        first.erase = kWithoutPreprogramming(delay_10ms_count, flashtest::window());
        if (first.erase == 0) first.program = pulse_flash_program(PROGRAM_IMAGE, flashtest::window());
        depleted = rig.pulse_chip().depleted_cells();
        (void)pulse_flash_program(FORCE_ZERO, flashtest::window());
        retry.erase = kProgramErase(delay_10ms_count, flashtest::window());
        if (retry.erase == 0) retry.program = pulse_flash_program(PROGRAM_IMAGE, flashtest::window());
      }));
      EXPECT_GT(depleted, 0u);
      EXPECT_FALSE(first.erase == 0 && first.program == 0);
      expect_clean(rig, retry);
    }
  }
}

TEST(ChipSpecimens, TheBlockFamilyUpdatesOnEverySpecimenWithinTheStatusTimeOut) {
  for (uint64_t seed : kBlockSeeds) {
    SCOPED_TRACE(seed);
    Rig rig(Family::ChipsetBlock, {600.0, false, seed});
    rig.with_update_images();
    int16_t erase = -1, program = -1;
    ASSERT_TRUE(rig.run([&] {
      flashtest::open_rom_writing(Family::ChipsetBlock);
      erase = block_flash_erase(rig.boot_block());
      if (erase == 0) program = block_flash_program(rig.boot_block());
      flashtest::close_rom_writing(Family::ChipsetBlock);
    }));
    EXPECT_EQ(erase, 0);
    EXPECT_EQ(program, 0);
    const std::vector<uint8_t> chip = rig.chip();
    EXPECT_TRUE(std::equal(chip.begin(), chip.begin() + 0x1E000, rig.image().begin()));
    EXPECT_EQ(rig.block_chip().erase_count(sim::BlockFlashChip::BLOCK_MAIN), 1u);
    EXPECT_EQ(rig.block_chip().writes_while_busy(), 0u);
  }
}

TEST(ChipSpecimens, ABlockSpecimenSlowerThanTheTimeOutTakesTheTimeOutPath) {
  const uint64_t seed = 2;  // main block: 11.7 s
  Rig rig(Family::ChipsetBlock, {600.0, false, seed});
  ASSERT_GT(rig.block_chip().erase_time_ns(sim::BlockFlashChip::BLOCK_MAIN), 10000000000u);
  rig.with_update_images();
  int16_t erase = -1;
  ASSERT_TRUE(rig.run([&] {
    flashtest::open_rom_writing(Family::ChipsetBlock);
    erase = block_flash_erase(rig.boot_block());
    flashtest::close_rom_writing(Family::ChipsetBlock);
  }));
  // The first status wait gave up while the chip was still erasing: its read-array command
  // and the second attempt's commands met a busy chip. That attempt's status wait then saw
  // the erase the first one started come to its end, and the blank check passed.
  EXPECT_GT(rig.block_chip().writes_while_busy(), 0u);
  EXPECT_EQ(rig.block_chip().erase_count(sim::BlockFlashChip::BLOCK_MAIN), 1u);
  EXPECT_EQ(erase, 0);
  const std::vector<uint8_t> chip = rig.chip();
  EXPECT_TRUE(std::all_of(chip.begin(), chip.begin() + 0x1C000, [](uint8_t b) { return b == 0xFF; }));
}

}  // namespace
