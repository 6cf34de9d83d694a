// The pulse chip's over-erase law is bounded by two datasheet facts, not fixed by them: laws
// from across the bounds, each first checked against both facts on every specimen of the seed
// set, then the program's erase (its single-pulse pre-programming to 00h, the erase walk, the
// image programmed) run against each. The table printed is the record of what each law does;
// the program keeps its pre-programming as long as some law within the bounds, the model's
// own among them, leaves every specimen clean.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "flash/pulse.h"
#include "flash/timing.h"
#include "sim/pulse_flash_chip.h"
#include "tests/flash/flash_rig.h"
#include "tests/support/constants.h"

namespace {

using sim::PulseFlashChip;
using Law = PulseFlashChip::DepletionLaw;

using testkit::MS;
using testkit::US;
const uint64_t kSeeds[] = {1, 2, 6, 13, 17, 7};

// The chip driven directly, as the datasheet's flowcharts drive it.
struct Chip {
  sim::Clock clock;
  PulseFlashChip chip;
  Chip(uint64_t seed, Law law) : chip(clock, seed) {
    chip.set_vpp(true);
    chip.set_depletion_law(law);
  }
  void load_old_bios() {
    std::vector<uint8_t> bytes = flashtest::make_image(1);
    chip.load(bytes.data(), bytes.size());
  }
  bool pulse(uint32_t addr, uint8_t data) {
    chip.write(0, 0x40);
    chip.write(addr, data);
    clock.advance(10 * US);
    chip.write(0, 0xC0);
    clock.advance(6 * US);
    return chip.read(0) == data;
  }
  // Erase pulses with each address verified by its own command until it reads FFh.
  void erase_walk() {
    unsigned pulses = 0;
    for (uint32_t a = 0; a < PulseFlashChip::SIZE; ++a) {
      for (;;) {
        chip.write(a, 0xA0);
        clock.advance(6 * US);
        if (chip.read(a) == 0xFF || pulses >= 1000) break;
        chip.write(0, 0x20);
        chip.write(0, 0x20);
        clock.advance(10 * MS);
        ++pulses;
      }
    }
  }
};

// The datasheet's quick erase: every byte programmed to 00h until it verifies, then the walk.
unsigned depleted_by_datasheet_erase(uint64_t seed, Law law) {
  Chip c(seed, law);
  c.load_old_bios();
  for (uint32_t a = 0; a < PulseFlashChip::SIZE; ++a)
    for (int n = 0; n < 25 && !c.pulse(a, 0x00); ++n) {
    }
  c.erase_walk();
  return c.chip.depleted_cells();
}
// The walk without pre-programming.
unsigned depleted_without_preprogramming(uint64_t seed, Law law) {
  Chip c(seed, law);
  c.load_old_bios();
  c.erase_walk();
  return c.chip.depleted_cells();
}

struct Outcome {
  unsigned depleted_after_erase = 0;
  bool clean = false;          // the first attempt verified and every cell is at margin
  bool retried = false;        // the first attempt failed and the run's retry followed
  bool retry_clean = false;    // else: the run's retry (forced zeroing, erase, program) did
};

// The program's erase and programming; with `retry`, a first attempt that fails is followed in
// the same run by the run's retry (forced zeroing, erase, program), as the reprogramming run
// does.
Outcome program_erase(uint64_t seed, Law law, bool retry) {
  flashtest::Rig rig(sim::Family::Standard, {900.0, false, seed});
  rig.with_update_images();
  rig.pulse_chip().set_depletion_law(law);
  Outcome o;
  auto at_margin = [&] {
    return rig.chip() == rig.image() && rig.pulse_chip().depleted_cells() == 0 && rig.pulse_chip().partial_cells() == 0;
  };
  int16_t erase2 = -1, program2 = -1;
  EXPECT_TRUE(rig.run([&] {
    flashtest::open_rom_writing(sim::Family::Standard);
    const int16_t erase = pulse_flash_erase(delay_10ms_count, flashtest::window());
    o.depleted_after_erase = rig.pulse_chip().depleted_cells();
    int16_t program = -1;
    if (erase == 0) program = pulse_flash_program(PROGRAM_IMAGE, flashtest::window());
    o.clean = erase == 0 && program == 0 && at_margin();
    if ((erase == 0 && program == 0) || !retry) return;
    o.retried = true;
    (void)pulse_flash_program(FORCE_ZERO, flashtest::window());
    erase2 = pulse_flash_erase(delay_10ms_count, flashtest::window());
    if (erase2 == 0) program2 = pulse_flash_program(PROGRAM_IMAGE, flashtest::window());
  }));
  o.retry_clean = o.clean || (erase2 == 0 && program2 == 0 && at_margin());
  return o;
}

TEST(DepletionLaws, TheProgramsPreprogrammingAgainstLawsAcrossTheDatasheetBounds) {
  struct Row {
    const char* where;
    Law law;
  };
  const Row laws[] = {
      {"T0 near the lower bound", {0.0, 0.85}},
      {"T0 middle", {0.0, 0.95}},
      {"the model's law", PulseFlashChip::DEFAULT_DEPLETION_LAW},
      {"T0 near the upper bound", {0.0, 0.995}},
      {"own share high, T0 high", {0.2, 0.79}},
  };
  std::printf("%-26s %-11s %-40s %s\n", "law", "own/chip", "depleted after the program's erase, per seed",
              "clean: first attempt, then after the retry (tried once a law; - clean, . not tried)");
  bool some_law_clean_everywhere = false, default_clean_everywhere = false;
  for (const Row& r : laws) {
    SCOPED_TRACE(r.where);
    std::string depleted, clean;
    bool all_clean = true, retried = false;
    for (uint64_t seed : kSeeds) {
      SCOPED_TRACE(seed);
      // Within the bounds on this specimen: the datasheet's erase never over-erases, the walk
      // without pre-programming does.
      EXPECT_EQ(depleted_by_datasheet_erase(seed, r.law), 0u) << "law outside the bounds";
      EXPECT_GT(depleted_without_preprogramming(seed, r.law), 0u) << "law outside the bounds";
      // The run's retry, once a law (on its first specimen that is not clean): does the forced
      // zeroing bring the chip back?
      const Outcome o = program_erase(seed, r.law, !retried);
      bool tried = false;
      if (!o.clean && !retried) {
        retried = tried = true;
        EXPECT_TRUE(o.retried) << "the first attempt reported success over cells not at margin";
        EXPECT_TRUE(o.retry_clean) << "the retry leaves cells it cannot recover";
      }
      depleted += std::to_string(o.depleted_after_erase) + " ";
      clean += std::string(o.clean ? "y" : "n") + (o.clean ? "- " : !tried ? ". " : o.retry_clean ? "y " : "n ");
      all_clean = all_clean && o.clean;
    }
    std::printf("%-26s %.3f/%.3f %-40s %s\n", r.where, r.law.own_share, r.law.chip_share, depleted.c_str(), clean.c_str());
    some_law_clean_everywhere = some_law_clean_everywhere || all_clean;
    if (r.law.own_share == PulseFlashChip::DEFAULT_DEPLETION_LAW.own_share &&
        r.law.chip_share == PulseFlashChip::DEFAULT_DEPLETION_LAW.chip_share)
      default_clean_everywhere = all_clean;
  }
  // Were every law within the bounds to leave depleted cells on some specimen, the single
  // pulse per byte would be unsound and the pre-programming would have to verify each byte.
  EXPECT_TRUE(some_law_clean_everywhere);
  EXPECT_TRUE(default_clean_everywhere);
}

}  // namespace
